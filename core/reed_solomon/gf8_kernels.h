#pragma once
// The GF(2^8) multiply and multiply-accumulate routines, one family per
// instruction set, and the choice of the fastest family this processor runs.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/reed_solomon/gf8_kernel_family.h"

namespace lumivar::core::reed_solomon {

class Gf8Kernels {
 public:
  Gf8Kernels(std::string_view name, const Gf8KernelPair& pair) : name_(name), pair_(&pair) {}

  std::string_view name() const { return name_; }

  // out[i] := c * in[i]; over the shorter of the two slices.
  void mul(std::uint8_t c, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    pair_->mul(c, in.data(), out.data(), std::min(in.size(), out.size()));
  }
  // out[i] ^= c * in[i]; over the shorter of the two slices.
  void mul_xor(std::uint8_t c, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    pair_->mul_xor(c, in.data(), out.data(), std::min(in.size(), out.size()));
  }

  const Gf8KernelPair& pair() const { return *pair_; }

 private:
  std::string_view name_;
  const Gf8KernelPair* pair_;
};

// One family of kernels and whether this processor can run it.
struct Gf8KernelFamily {
  std::string_view name;
  bool (*cpu_has)();
  const Gf8KernelPair* pair;

  Gf8Kernels kernels() const { return Gf8Kernels(name, *pair); }
};

// Every family built in, fastest first; the last (scalar) runs anywhere.
// Tests and benchmarks run each family the processor has.
std::span<const Gf8KernelFamily> gf8_kernel_families();

// The first family of gf8_kernel_families() that this processor runs, found
// once per process.
const Gf8Kernels& select_gf8_kernels();

}  // namespace lumivar::core::reed_solomon
