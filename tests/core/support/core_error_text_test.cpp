// The text forms of errors and modes are what users read in toasts and on
// standard error, so every form is pinned here.
#include <cerrno>
#include <format>

#include <gtest/gtest.h>

#include "core/support/core_error.h"
#include "core/support/mode.h"

namespace lumivar::core {
namespace {

using fec::FecError;

// One error with its two text forms: plain is a single line, pretty puts each nested value on its
// own line, indented by four spaces a level and ended with a comma.
struct TextCase {
  const char* name;
  CoreError error;
  const char* plain;
  const char* pretty;
};

TEST(CoreErrorText, PlainAndPrettyForms) {
  // Errors without a payload read the same in both forms. In the last row, code 111 and its
  // message are those Linux gives for ECONNREFUSED.
  const TextCase cases[] = {
      {"invalid arg", CoreError::invalid_arg("host:port"), R"(InvalidArg("host:port"))",
       "InvalidArg(\n    \"host:port\",\n)"},
      {"closed", CoreError::closed(), "Closed", "Closed"},
      {"crypto", CoreError::crypto(), "Crypto", "Crypto"},
      {"bad packet", CoreError::bad_packet(), "BadPacket", "BadPacket"},
      {"no frame", CoreError::no_frame(), "NoFrame", "NoFrame"},
      {"timeout", CoreError::timeout(), "Timeout", "Timeout"},
      {"unsupported", CoreError::unsupported("gso"), R"(Unsupported("gso"))", "Unsupported(\n    \"gso\",\n)"},
      {"fec too few", CoreError::fec(FecError::too_few_shards(3, 4)), "Fec(TooFewShards { have: 3, need: 4 })",
       "Fec(\n    TooFewShards {\n        have: 3,\n        need: 4,\n    },\n)"},
      {"fec config", CoreError::fec(FecError::config("no data shards")), R"(Fec(Config("no data shards")))",
       "Fec(\n    Config(\n        \"no data shards\",\n    ),\n)"},
      {"fec backend", CoreError::fec(FecError::backend("gf16 decode")), R"(Fec(Backend("gf16 decode")))",
       "Fec(\n    Backend(\n        \"gf16 decode\",\n    ),\n)"},
      {"io other", CoreError::io(IoError::other("handshake timed out")),
       R"(Io(Custom { kind: Other, error: "handshake timed out" }))",
       "Io(\n    Custom {\n        kind: Other,\n        error: \"handshake timed out\",\n    },\n)"},
      {"io os", CoreError::io(IoError::os(ECONNREFUSED)),
       R"(Io(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))",
       "Io(\n    Os {\n        code: 111,\n        kind: ConnectionRefused,\n        message: \"Connection refused\",\n    },\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.plain) << c.name;
    // debug() and the default format have to agree, as callers may use either.
    EXPECT_EQ(std::format("{}", c.error), c.plain) << c.name;
    EXPECT_EQ(std::format("{:#}", c.error), c.pretty) << c.name;
  }
}

TEST(CoreErrorText, QuotedTextEscapes) {
  // The input is a string_view because one case contains a NUL, which would end a C string early;
  // that case passes its length of 5 explicitly.
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\t", R"("line\nfeed\r\t")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""},
  };
  // Newline, carriage return, tab and NUL have short escapes; other control characters appear as
  // their code point in hex without padding. The text is read as UTF-8: the bytes C2 85 are the
  // single control character U+0085, while the printable C3 A9 passes through unchanged. Single
  // quotes are not escaped.
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(CoreErrorText, OsErrorKindsFollowErrno) {
  // Several codes may share a kind, as EPERM and EACCES do, and ENOTSOCK shows the fallback for a
  // code without a kind of its own.
  const struct {
    int code;
    const char* kind;
  } cases[] = {
      {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}, {ENOENT, "NotFound"},
      {EAGAIN, "WouldBlock"},      {EINVAL, "InvalidInput"},     {EADDRINUSE, "AddrInUse"},
      {ECONNRESET, "ConnectionReset"}, {ENAMETOOLONG, "InvalidFilename"}, {EDQUOT, "FilesystemQuotaExceeded"},
      {ENOTSOCK, "Uncategorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(IoError::os(c.code).kind_name(), c.kind) << c.code;
  EXPECT_EQ(IoError::other("x").kind_name(), "Other");
}

TEST(ModeText, FieldsInOrder) {
  // Three different values, so that swapped fields would be noticed.
  const Mode m{1920, 1080, 60};
  EXPECT_EQ(std::format("{}", m), "Mode { width: 1920, height: 1080, refresh_hz: 60 }");
  EXPECT_EQ(std::format("{:#}", m), "Mode {\n    width: 1920,\n    height: 1080,\n    refresh_hz: 60,\n}");
  // A default Mode is all zeros and still prints each field.
  const Mode zero{};
  EXPECT_EQ(zero.debug(), "Mode { width: 0, height: 0, refresh_hz: 0 }");
}

TEST(CoreErrorEquality, ComparesPayloads) {
  EXPECT_EQ(CoreError::invalid_arg("connect"), CoreError::invalid_arg("connect"));
  EXPECT_NE(CoreError::invalid_arg("connect"), CoreError::invalid_arg("host:port"));
  EXPECT_NE(CoreError::crypto(), CoreError::closed());
  EXPECT_EQ(CoreError::fec(FecError::too_few_shards(1, 2)), CoreError::fec(FecError::too_few_shards(1, 2)));
  // EPIPE has the message "Broken pipe" on Linux, yet an OS error never equals a custom one with
  // the same words, since the source of the error counts too.
  EXPECT_NE(CoreError::io(IoError::os(EPIPE)), CoreError::io(IoError::other("Broken pipe")));
}

}  // namespace
}  // namespace lumivar::core
