/*
 * Checks logging in three stages: which events a filter text lets through, what an event holds
 * when a capture callback receives it, and the exact line written to standard output. The filter
 * tests work on values of their own. The others change the logger's shared filter, colour setting
 * or capture callback, so they put back the info default without colour when done.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/log.h"

namespace lumivar::log {
namespace {

TEST(LogFilter, DirectivesSelectByTargetPrefix) {
  // The more specific directive decides, whatever its position: with "lumivar_client = warn ,
  // error " a warning from lumivar_client::app passes although the general level is error. A
  // target covers itself and what follows it after "::", and a target without a level lets
  // everything through down to trace.
  const struct {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "lumivar_core::quic", true},
      {"info", Level::Debug, "lumivar_core::quic", false},
      {"lumivar_core=debug", Level::Debug, "lumivar_core::client", true},
      {"lumivar_core=debug", Level::Debug, "lumivar_core", true},
      {"lumivar_core=debug", Level::Error, "lumivar_client::session", false},  // no directive matches
      {"lumivar_core=debug", Level::Debug, "lumivar_core_extra", false},      // not below it
      {"warn,lumivar_core::transport=trace", Level::Trace, "lumivar_core::transport::qos", true},
      {"warn,lumivar_core::transport=trace", Level::Info, "lumivar_core::session", false},
      {"warn,lumivar_core::transport=trace", Level::Warn, "lumivar_core::session", true},
      {"lumivar_core=trace,lumivar_core::quic=off", Level::Error, "lumivar_core::quic", false},
      {"lumivar_core=trace,lumivar_core::quic=off", Level::Trace, "lumivar_core::client", true},
      {"DEBUG", Level::Debug, "x", true},
      {" lumivar_client = warn , error ", Level::Warn, "lumivar_client::app", true},
      {" lumivar_client = warn , error ", Level::Warn, "gtk", false},
      {"lumivar_core", Level::Trace, "lumivar_core::fec", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, UnparsableTextIsRefused) {
  // In order: an unknown level, a span selector, a missing target, two equals signs and a space
  // inside a target.
  for (const char* bad : {"lumivar_core=loud", "a[span]=debug", "=info", "x=y=z", "tar get=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, EmptyListMeansInfo) {
  const auto f = Filter::parse("");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Info, "a"));
  EXPECT_FALSE(f->enabled(Level::Debug, "a"));
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds this, so it must not outlive the fixture; TearDown replaces it with an
    // empty one.
    set_capture([this](const Event& e) {
      std::string line = std::string(level_name(e.level)) + " " + std::string(e.target) + ": " + std::string(e.message);
      for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
      lines.push_back(line);
    });
  }
  void TearDown() override {
    set_capture({});
    configure(Filter::info_default(), false);
  }
  std::vector<std::string> lines;
};

TEST_F(LogCapture, FieldsAreFormattedAndFilteredEventsSkipped) {
  configure(*Filter::parse("lumivar_core=debug"), false);
  debug("lumivar_core::session", "frame done", field("total_frames", 12), field("keyframe", true),
        field("mode", std::string("m")));
  // Info would pass the level given above, but no directive covers this target, so the event is
  // skipped.
  info("lumivar_client::session", "not shown", field("fps", 60));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG lumivar_core::session: frame done total_frames=12 keyframe=true mode=m");
}

}  // namespace
}  // namespace lumivar::log

#include <fcntl.h>
#include <unistd.h>


namespace lumivar::log {
namespace {

// Runs `body` with standard output sent to a temporary file and returns what it wrote.
template <typename F>
std::string capture_stdout(F body) {
  // A writable array, because mkstemp replaces the X's with the name it chose.
  char path[] = "/tmp/lumivar-log-XXXXXX";
  const int fd = mkstemp(path);
  // Keeps the real standard output reachable while descriptor 1 points to the file.
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  // What body wrote must have reached the descriptor by now; text still in a stdio buffer would
  // end up in the real output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // Descriptor 1 shared its file offset with fd, so the offset is at the end of the written text
  // and has to be rewound.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(LogOutput, OneLineWithStampLevelTargetMessageFields) {
  configure(Filter::info_default(), false);
  const std::string out = capture_stdout([] { info("lumivar_core::client", "clock offset", field("rtt_us", 120)); });
  // 2026-12-21T13:39:13.123456Z, then the level padded to five characters.
  const std::string stamp_shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // An assertion that ends the test, since the loop below indexes out up to the length of the
  // stamp.
  ASSERT_GT(out.size(), stamp_shape.size()) << out;
  for (std::size_t i = 0; i < stamp_shape.size(); ++i) {
    if (stamp_shape[i] == 'd') {
      EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
    } else {
      EXPECT_EQ(out[i], stamp_shape[i]) << out;
    }
  }
  // Two spaces: one separates the stamp, the other pads INFO to five characters.
  EXPECT_EQ(out.substr(stamp_shape.size()), "  INFO lumivar_core::client: clock offset rtt_us=120\n");

  configure(Filter::info_default(), true);
  const std::string colored = capture_stdout([] { warn("t", "m"); });
  // Only the level name is wrapped in the colour codes; its padding stays outside them.
  EXPECT_NE(colored.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << colored;
  configure(Filter::info_default(), false);
}

}  // namespace
}  // namespace lumivar::log
