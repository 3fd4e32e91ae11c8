#pragma once
// Little-endian integers in wire messages, read from and written to byte
// spans. Every codec uses these; offsets are the caller's to check.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace lumivar::core::bytes {

template <typename T>
  requires std::is_integral_v<T>
T read_le(std::span<const std::uint8_t> in, std::size_t at) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(in[at + i]) << (8 * i));
  return static_cast<T>(bits);
}

template <typename T>
  requires std::is_integral_v<T>
void write_le(std::span<std::uint8_t> out, std::size_t at, T value) {
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <typename T>
  requires std::is_integral_v<T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// True when `in` begins with the bytes of `magic`.
template <typename Magic>
bool starts_with(std::span<const std::uint8_t> in, const Magic& magic) {
  if (in.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (in[i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

}  // namespace lumivar::core::bytes
