/*
 * Checks that hex text and bytes convert both ways: reading takes either case and refuses signs,
 * spaces and prefixes, while writing gives lower case.
 */
#include "core/support/hex.h"

#include <gtest/gtest.h>

namespace lumivar::core {
namespace {

TEST(Hex, ReadsTwoDigitsAByteInEitherCaseAndNothingElse) {
  using Bytes = std::vector<std::uint8_t>;
  // Empty text is valid and gives no bytes, which differs from the nullopt of refused text.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00ff7f80", Bytes{0x00, 0xff, 0x7f, 0x80}},
      {"ABcdEf", Bytes{0xab, 0xcd, 0xef}},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},
      {"+1", std::nullopt},
      {" 01", std::nullopt},
      {"0x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
  const Bytes all = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(to_hex(all), "0123456789abcdef");
  EXPECT_EQ(from_hex(to_hex(all)), all);
}

}  // namespace
}  // namespace lumivar::core
