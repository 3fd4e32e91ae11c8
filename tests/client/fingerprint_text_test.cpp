/*
 * Pins the text form of a certificate fingerprint: fp_to_hex writes 32 bytes as 64 lower-case hex
 * digits, and parse_fp_hex reads them back or returns nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/fingerprint_text.h"

namespace lumivar::client {
namespace {

// The step of 9 makes all 32 bytes differ, so swapped bytes show up. Byte 0 is 0x0F, which needs
// its leading zero, and from byte 27 on the cast wraps: 27 * 9 + 15 = 258 becomes 2.
Fingerprint counting_bytes() {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(i * 9 + 0x0F);
  return fp;
}

TEST(FingerprintText, WritesTwoLowerCaseDigitsPerByteInOrder) {
  EXPECT_EQ(fp_to_hex(Fingerprint{}), std::string(64, '0'));
  Fingerprint fp{};
  fp[0] = 0x01;
  fp[1] = 0xAB;
  fp[31] = 0xF0;
  EXPECT_EQ(fp_to_hex(fp), "01ab" + std::string(58, '0') + "f0");
  EXPECT_EQ(parse_fp_hex(fp_to_hex(counting_bytes())), counting_bytes());
}

TEST(FingerprintText, ParseTakesExactly64HexDigitsOfEitherCase) {
  const std::string lower = fp_to_hex(counting_bytes());
  std::string upper = lower;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_fp_hex(upper), counting_bytes());

  // Some rows have the right length but a wrong character. The one ending in two non-ASCII bytes
  // is 64 bytes long, so a length check alone would accept it.
  const std::string refused[] = {
      "",
      lower.substr(0, 63),
      lower + "0",
      "0x" + lower.substr(2),
      " " + lower.substr(1),
      "+" + lower.substr(1),
      lower.substr(0, 62) + "g0",
      lower.substr(0, 62) + "\xC3\xA9",  // two bytes of a non-ASCII character
      lower.substr(0, 63) + "\xEF\xBC\x91",  // fullwidth digit
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_fp_hex(text).has_value()) << text;
}

}  // namespace
}  // namespace lumivar::client
