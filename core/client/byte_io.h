/*
 * Converts integers to and from little-endian bytes by shifting, so the machine's own byte order
 * plays no part, and tests a message for its leading magic.
 */
#pragma once
// Little-endian reads and writes for the control-message codecs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivar::core::client::detail {

template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The caller must have checked that offset + sizeof(T) fits in `bytes`, since span indexing is
  // unchecked. Bytes 34 12 read as 0x1234.
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
  return value;
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename Magic>
bool starts_with(std::span<const std::uint8_t> bytes, const Magic& magic) {
  if (bytes.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (bytes[i] != magic[i]) return false;
  return true;
}

}  // namespace lumivar::core::client::detail
