/*
 * Table tests that pin how the client reads its command line. process_args copies argv into a list
 * of valid UTF-8 strings, arg_value finds the value that follows a flag in such a list, and
 * parse_connect_target splits one value into host and port. Each is tested on its own, with exact
 * expected results. Bad input is not an error here: a flag without a usable value gives nullopt,
 * and a port that cannot be used becomes 9777.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/command_line.h"

namespace lumivar::client {
namespace {

// The first exact match of the flag decides alone. Its value is the next argument, unless there is
// none or it starts with two dashes; the search does not then move on to a later copy of the flag.
TEST(ArgValue, FirstOccurrenceAndTheDoubleDashRule) {
  const struct {
    std::vector<std::string> args;
    const char* flag;
    std::optional<std::string> value;
  } cases[] = {
      {{"lumivar", "--pair", "1234"}, "--pair", "1234"},
      {{"lumivar", "--pair"}, "--pair", std::nullopt},                          // last argument
      {{"lumivar"}, "--pair", std::nullopt},
      {{"lumivar", "--pair", "--connect", "x"}, "--pair", std::nullopt},        // next starts with --
      {{"lumivar", "--pair", "--"}, "--pair", std::nullopt},
      {{"lumivar", "--pair", "-"}, "--pair", "-"},                               // single dash is a value
      {{"lumivar", "--pair", "-x"}, "--pair", "-x"},
      {{"lumivar", "--pair", " 1234 "}, "--pair", " 1234 "},                     // unchanged here
      {{"lumivar", "--pair", ""}, "--pair", ""},
      {{"lumivar", "--pair", "1111", "--pair", "2222"}, "--pair", "1111"},       // later ones ignored
      {{"lumivar", "--pair", "--x", "--pair", "2222"}, "--pair", std::nullopt},  // only the first counts
      {{"lumivar", "--pair=1234"}, "--pair", std::nullopt},                      // joined form unknown
      {{"lumivar", "--PAIR", "1234"}, "--pair", std::nullopt},                   // case-sensitive
      {{"--pair", "1234"}, "--pair", "1234"},                                    // program path is scanned
      {{"lumivar", "--name", "--pair", "9"}, "--name", std::nullopt},
      {{"lumivar", "--name", "--pair", "9"}, "--pair", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arg_value(c.args, c.flag), c.value) << ::testing::PrintToString(c.args) << " " << c.flag;
  }
}

// A port is plain decimal from 0 to 65535, with at most one leading plus and no spaces; leading
// zeros are fine. The bracketed IPv6 row shows the cost of splitting at the first colon: the host
// is just "[" and the port text ":1]:9000" is no number, so 9777 is used.
TEST(ConnectTarget, SplitsAtTheFirstColonWithPortFallback) {
  const struct {
    const char* value;
    ConnectTarget target;
  } cases[] = {
      {"127.0.0.1:9000", {"127.0.0.1", 9000}},
      {"127.0.0.1", {"127.0.0.1", 9777}},
      {"127.0.0.1:", {"127.0.0.1", 9777}},
      {"127.0.0.1:abc", {"127.0.0.1", 9777}},
      {"127.0.0.1:65535", {"127.0.0.1", 65535}},
      {"127.0.0.1:65536", {"127.0.0.1", 9777}},
      {"127.0.0.1:99999999999999999999", {"127.0.0.1", 9777}},
      {"127.0.0.1:0", {"127.0.0.1", 0}},
      {"127.0.0.1:+9000", {"127.0.0.1", 9000}},
      {"127.0.0.1:++9000", {"127.0.0.1", 9777}},
      {"127.0.0.1:+", {"127.0.0.1", 9777}},
      {"127.0.0.1:-1", {"127.0.0.1", 9777}},
      {"127.0.0.1:-0", {"127.0.0.1", 9777}},
      {"127.0.0.1: 9000", {"127.0.0.1", 9777}},
      {"127.0.0.1:9000 ", {"127.0.0.1", 9777}},
      {"127.0.0.1:0009000", {"127.0.0.1", 9000}},
      {"127.0.0.1:1:2", {"127.0.0.1", 9777}},  // the port part holds a colon
      {":9000", {"", 9000}},
      {"", {"", 9777}},
      {"[::1]:9000", {"[", 9777}},
      {"host.example:9000", {"host.example", 9000}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_target(c.value), c.target) << c.value;
}

TEST(ProcessArgs, KeepsOrderAndMakesTextValid) {
  char a0[] = "lumivar";
  char a1[] = "--host-label";
  // The byte 0xFF cannot occur in UTF-8, so this argument has to be repaired.
  char a2[] = "den\xFF";
  // Like main's argv, the array ends in a null pointer that the count of 3 leaves out.
  char* argv[] = {a0, a1, a2, nullptr};
  const auto args = process_args(3, argv);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "lumivar");
  // The bad byte became U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(args[2], "den\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lumivar::client
