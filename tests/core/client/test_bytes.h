#pragma once
// Small helpers for byte-exact expectations in the control-plane tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/hex.h"

namespace lumivar::core::client::testing {

// Hex digits, spaces between them allowed for readability; a malformed
// string is a broken test.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  return core::from_hex(digits).value();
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
