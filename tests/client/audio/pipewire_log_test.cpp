#include "client/audio/pipewire_runtime.h"

#include <pipewire/pipewire.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/testkit/log_capture.h"

namespace lumivar::client::audio {
namespace {

// PipeWire's own messages come out of the program's log under their own
// target, at their own level, filtered like any other target.
TEST(PipeWireLog, LibraryMessagesUseThePipewireTarget) {
  testkit::LogCapture logs("info,pipewire=warn");
  init_pipewire_once();
  init_pipewire_once();  // once per process, however often asked
  pw_log_warn("the graph ran late by %d us", 1234);
  pw_log_error("a node failed");
  pw_log_info("below the target's level");

  std::vector<testkit::LoggedEvent> from_pipewire;
  for (const auto& e : logs.events())
    if (e.target == "pipewire") from_pipewire.push_back(e);
  ASSERT_EQ(from_pipewire.size(), 2u);
  EXPECT_EQ(from_pipewire[0].level, log::Level::Warn);
  EXPECT_NE(from_pipewire[0].message.find("the graph ran late by 1234 us"), std::string::npos) << from_pipewire[0].message;
  EXPECT_EQ(from_pipewire[1].level, log::Level::Error);
  EXPECT_NE(from_pipewire[1].message.find("a node failed"), std::string::npos);
  EXPECT_TRUE(from_pipewire[0].fields.empty());
}

}  // namespace
}  // namespace lumivar::client::audio
