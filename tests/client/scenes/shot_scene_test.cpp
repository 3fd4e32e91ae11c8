#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/fingerprint_text.h"
#include "client/scenes/shot_scene.h"
#include "tests/client/trust/trust_window.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::client::scenes {
namespace {

using namespace std::chrono_literals;

TEST(ShotScene, NamesAreExact) {
  const struct {
    const char* name;
    std::optional<Scene> scene;
  } cases[] = {
      {"hosts", Scene::Hosts},       {"02-hosts", Scene::Hosts}, {"settings", Scene::Settings},
      {"03-settings", Scene::Settings}, {"trust", Scene::Trust}, {"04-trust", Scene::Trust},
      {"pair", Scene::Pair},         {"05-pair", Scene::Pair},   {"Pair", std::nullopt},
      {"04-Trust", std::nullopt},    {"pair ", std::nullopt},    {"02-pair", std::nullopt},
      {"05", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_named(c.name), c.scene) << '"' << c.name << '"';
}

TEST(ShotScene, SettleDelay) {
  const struct {
    std::optional<std::string_view> value;
    std::uint64_t ms;
  } cases[] = {
      {std::nullopt, 900},
      {"", 900},
      {"0", 0},
      {"250", 250},
      {"+250", 250},
      {"007", 7},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", 900},
      {"++1", 900},
      {"+", 900},
      {"-5", 900},
      {"-0", 900},
      {" 5", 900},
      {"5 ", 900},
      {"5ms", 900},
      {"1e3", 900},
      {"\u0661", 900},  // a digit of another script
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_delay(c.value).count(), c.ms) << (c.value ? std::string(*c.value) : std::string("(unset)"));
  }
}

TEST(ShotScene, DemoHost) {
  const HostTarget demo = demo_host();
  EXPECT_EQ(demo.name, "Living Room PC");
  EXPECT_EQ(demo.addr, "192.168.1.42");
  EXPECT_EQ(demo.port, 9777);
  EXPECT_TRUE(demo.pairing_optional);
  ASSERT_TRUE(demo.fp_hex.has_value());
  ASSERT_TRUE(parse_fp_hex(*demo.fp_hex).has_value());
  EXPECT_EQ(fp_to_hex(*parse_fp_hex(*demo.fp_hex)), *demo.fp_hex) << "64 lower-case digits";
  EXPECT_EQ(demo_host(), demo);
}

class Scenes : public testing::TrustWindow {
 protected:
  void SetUp() override {
    TrustWindow::SetUp();
    ::setenv("LUMIVAR_SHOT_SETTLE_MS", "0", 1);
  }
  void TearDown() override {
    ::unsetenv("LUMIVAR_SHOT_SETTLE_MS");
    TrustWindow::TearDown();
  }
  AdwDialog* shown() {
    testkit::run_until([&] { return adw_application_window_get_visible_dialog(state_->window.get()) != nullptr; },
                       2s);
    return adw_application_window_get_visible_dialog(state_->window.get());
  }
};

TEST_F(Scenes, EachOpensWhatItNames) {
  const std::string demo_body = "Living Room PC at 192.168.1.42:9777\n\nCertificate fingerprint:\n" +
                                *demo_host().fp_hex +
                                "\n\nPairing with a PIN verifies it; trusting accepts it as-is.";
  for (const char* name : {"trust", "04-trust"}) {
    run_shot_scene(state_, name);
    AdwDialog* d = shown();
    ASSERT_TRUE(d != nullptr && ADW_IS_ALERT_DIALOG(d)) << name;
    EXPECT_EQ(testkit::view_alert(ADW_ALERT_DIALOG(d)).heading, "New Host");
    EXPECT_EQ(testkit::view_alert(ADW_ALERT_DIALOG(d)).body, demo_body);
    adw_dialog_force_close(d);
  }
  for (const char* name : {"pair", "05-pair"}) {
    run_shot_scene(state_, name);
    AdwDialog* d = shown();
    ASSERT_TRUE(d != nullptr && ADW_IS_ALERT_DIALOG(d)) << name;
    EXPECT_EQ(testkit::view_alert(ADW_ALERT_DIALOG(d)).body,
              "Arm pairing on Living Room PC (console or web UI), then enter the PIN it displays.");
    adw_dialog_force_close(d);
  }
  for (const char* name : {"settings", "03-settings"}) {
    run_shot_scene(state_, name);
    AdwDialog* d = shown();
    EXPECT_TRUE(d != nullptr && ADW_IS_PREFERENCES_DIALOG(d)) << name;
    if (d != nullptr) adw_dialog_force_close(d);
  }
  for (const char* name : {"hosts", "02-hosts"}) {
    run_shot_scene(state_, name);
    EXPECT_EQ(shown(), nullptr) << name;
  }
  EXPECT_TRUE(starts().empty()) << "a scene only shows; it starts nothing";
}

TEST_F(Scenes, UnknownNameWarnsWithTheValueQuoted) {
  testkit::LogCapture log;
  for (const char* name : {"Pair", "a\"b\\c\nd\x01"}) run_shot_scene(state_, name);
  const auto warnings = log.events();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "lumivar_client::app");
  EXPECT_EQ(warnings[0].message, "unknown LUMIVAR_SHOT_SCENE=\"Pair\"; showing hosts only");
  EXPECT_EQ(warnings[1].message, "unknown LUMIVAR_SHOT_SCENE=\"a\\\"b\\\\c\\nd\\u{1}\"; showing hosts only");
  EXPECT_EQ(shown(), nullptr) << "the hosts page stays as it is";
}

// The ready line goes to standard output: read here through a pipe.
class ReadyLine : public Scenes {
 protected:
  void SetUp() override {
    Scenes::SetUp();
    std::fflush(stdout);
    ASSERT_EQ(::pipe(pipe_), 0);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(pipe_[1], STDOUT_FILENO);
  }
  void TearDown() override {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    for (int fd : {pipe_[0], pipe_[1], saved_stdout_}) ::close(fd);
    Scenes::TearDown();
  }
  std::string written() {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  int pipe_[2] = {-1, -1};
  int saved_stdout_ = -1;
};

TEST_F(ReadyLine, ComesOnceAfterTheSettleDelayForAnyName) {
  ::setenv("LUMIVAR_SHOT_SETTLE_MS", "300", 1);
  testkit::LogCapture quiet("off");  // log lines share standard output
  const auto began = std::chrono::steady_clock::now();
  run_shot_scene(state_, "Pair");
  std::string out;
  ASSERT_TRUE(testkit::run_until([&] { return !(out += written()).empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(out, "LV_SHOT_READY scene=Pair\n");
  testkit::run_until([] { return false; }, 500ms);
  EXPECT_EQ(written(), "") << "printed once only";
}

}  // namespace
}  // namespace lumivar::client::scenes
