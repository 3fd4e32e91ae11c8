#pragma once
// Small helpers for byte-exact expectations in the control-plane tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/hex.h"

namespace lumivar::core::client::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return out;
}

template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
  return core::to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// "LMVc" followed by the given bytes.
inline std::vector<std::uint8_t> control(std::string_view hex_after_magic) {
  std::vector<std::uint8_t> out = {'L', 'M', 'V', 'c'};
  const auto rest = from_hex(hex_after_magic);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace lumivar::core::client::testing
