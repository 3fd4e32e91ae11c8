#include <string>

#include <gtest/gtest.h>

#include "client/utf8.h"

namespace lumivar::client {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedRanges) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", true},
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong three-byte form
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},                  // cut short
      {"\x80", false},                  // stray continuation
      {"\xEF\xBF\xBF", true},           // U+FFFF is a character
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one subpart, one replacement.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // A byte that cannot start a sequence, then a good one.
      {"\xC0\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"1234", "1234"},
      {"  1234\t\n", "1234"},
      {"\xC2\xA0" "1234" "\xE3\x80\x80", "1234"},  // no-break space, ideographic space
      {"\xE2\x80\xA8\r\x0B" "12 34" "\xC2\x85", "12 34"},
      {"   ", ""},
      {"\xE2\x80\x8B" "1234", "\xE2\x80\x8B" "1234"},  // zero-width space is not white space
      {"1234\xC3\xA9", "1234\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace lumivar::client
