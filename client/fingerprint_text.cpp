#include "client/fingerprint_text.h"

#include "core/support/hex.h"

namespace lumivar::client {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Fingerprint> parse_fp_hex(std::string_view text) {
  Fingerprint fp{};
  if (text.size() != fp.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < fp.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    fp[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return fp;
}

std::string fp_to_hex(const Fingerprint& fp) { return core::to_hex(fp); }

}  // namespace lumivar::client
