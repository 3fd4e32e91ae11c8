#include "client/utf8.h"

#include <cstddef>
#include <cstdint>

namespace lumivar::client {
namespace {

struct Decoded {
  bool ok;
  std::size_t length;       // bytes of the sequence, or of its maximal ill-formed subpart
  std::uint32_t codepoint;  // when ok
};

// One sequence at the start of `s` (non-empty), after the well-formed byte
// ranges of the Unicode standard.
Decoded decode_one(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return {false, i, 0};
    const std::uint8_t b = byte(i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {false, i, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, need, cp};
}

bool is_white_space(std::uint32_t cp) {
  // The Unicode White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Byte length of the white-space character ending at `end`, or 0.
std::size_t trailing_space_length(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Step back over continuation bytes to the lead byte (at most 3).
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  const Decoded d = decode_one(s.substr(start, end - start));
  if (d.ok && d.length == end - start && is_white_space(d.codepoint)) return d.length;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (!d.ok) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.ok) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.ok || !is_white_space(d.codepoint)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_space_length(text, text.size());
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace lumivar::client
