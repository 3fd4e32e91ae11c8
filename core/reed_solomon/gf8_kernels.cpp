/*
 * Probes the processor and settles which multiply routines the coder runs. Each table entry ties a
 * family's routines to a probe; selection walks from the front and keeps the first entry whose
 * probe passes. The scalar probe passes everywhere, so a family is found on every processor.
 */
#include "core/reed_solomon/gf8_kernels.h"

#include <array>

namespace lumivar::core::reed_solomon {
namespace {

// __builtin_cpu_supports also checks that the operating system saves the
// wider registers, so a family is only offered where it can run.
bool has_gfni_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
bool has_gfni_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool has_gfni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("gfni");
}
bool has_ssse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
bool has_scalar() { return true; }

// The order is the preference: with GFNI and AVX2 but no AVX-512, the walk stops at gfni-avx2 and
// does not reach avx2.
const std::array<Gf8KernelFamily, 6> kFamilies{{
    {"gfni-avx512", has_gfni_avx512, &kGf8KernelsGfniAvx512},
    {"gfni-avx2", has_gfni_avx2, &kGf8KernelsGfniAvx2},
    {"avx2", has_avx2, &kGf8KernelsAvx2},
    {"gfni", has_gfni, &kGf8KernelsGfni},
    {"ssse3", has_ssse3, &kGf8KernelsSsse3},
    {"scalar", has_scalar, &kGf8KernelsScalar},
}};

}  // namespace

std::span<const Gf8KernelFamily> gf8_kernel_families() { return kFamilies; }

const Gf8Kernels& select_gf8_kernels() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static const Gf8Kernels selected = [] {
    for (const auto& family : kFamilies) {
      if (family.cpu_has()) return family.kernels();
    }
    return kFamilies.back().kernels();
  }();
  return selected;
}

}  // namespace lumivar::core::reed_solomon
