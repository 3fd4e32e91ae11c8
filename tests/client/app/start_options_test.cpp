/*
 * Checks the decisions made from arguments and environment before a window exists: kiosk mode, the
 * host to connect to at start, and the screenshot scene. The tests are tables of inputs and
 * expected results, and no display is needed. Kiosk mode is tested with a lookup over a given set
 * of names and again with the process's real environment. Tests that set real variables clear them
 * afterwards, since the process keeps them.
 */
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/start_options.h"

namespace lumivar::client::app {
namespace {

TEST(StartOptions, KioskPolicy) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::set<std::string> env;
    bool kiosk;
  } cases[] = {
      {"nothing", {"lumivar"}, {}, false},
      {"--fullscreen", {"lumivar", "--fullscreen"}, {}, true},
      {"--fullscreen anywhere, also as a value", {"lumivar", "--connect", "--fullscreen"}, {}, true},
      {"--fullscreen=1 is not the option", {"lumivar", "--fullscreen=1"}, {}, false},
      {"--Fullscreen is not the option", {"lumivar", "--Fullscreen"}, {}, false},
      {"SteamDeck set (even empty)", {"lumivar"}, {"SteamDeck"}, true},
      {"GAMESCOPE_WAYLAND_DISPLAY set", {"lumivar"}, {"GAMESCOPE_WAYLAND_DISPLAY"}, true},
      {"other variables", {"lumivar"}, {"STEAMDECK", "GAMESCOPE"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup answers only whether a name is present, so a variable's value cannot matter.
    // Names match by exact case: STEAMDECK does not count as SteamDeck.
    EXPECT_EQ(kiosk_policy(c.args, [&](const char* name) { return c.env.contains(name); }), c.kiosk);
  }
}

TEST(StartOptions, EmptySteamDeckCountsInTheRealEnvironment) {
  ::setenv("SteamDeck", "", 1);
  EXPECT_TRUE(kiosk_policy(std::vector<std::string>{"lumivar"}));
  ::unsetenv("SteamDeck");
  ::unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
  EXPECT_FALSE(kiosk_policy(std::vector<std::string>{"lumivar"}));
}

// The host text fills both of the first two fields, since a command line gives no separate name.
HostTarget target(std::string host, std::uint16_t port) { return {host, host, std::nullopt, port, false}; }

TEST(StartOptions, ConnectParsing) {
  const struct {
    std::vector<std::string> args;
    std::optional<HostTarget> target;
  } cases[] = {
      {{"lumivar"}, std::nullopt},
      {{"lumivar", "--connect"}, std::nullopt},
      {{"lumivar", "--connect", "10.0.0.2"}, target("10.0.0.2", 9777)},
      {{"lumivar", "--connect", "10.0.0.2:8000"}, target("10.0.0.2", 8000)},
      {{"lumivar", "--connect", "10.0.0.2:+8000"}, target("10.0.0.2", 8000)},
      {{"lumivar", "--connect", "10.0.0.2:0"}, target("10.0.0.2", 0)},
      {{"lumivar", "--connect", "10.0.0.2:"}, std::nullopt},
      {{"lumivar", "--connect", "10.0.0.2:65536"}, std::nullopt},
      {{"lumivar", "--connect", "10.0.0.2:-1"}, std::nullopt},
      {{"lumivar", "--connect", "10.0.0.2:x"}, std::nullopt},
      {{"lumivar", "--connect", "10.0.0.2:1:2"}, std::nullopt},
      {{"lumivar", "--connect", ":9000"}, target("", 9000)},
      // Unlike the option reader of pairing, the next argument is taken whatever it starts with.
      {{"lumivar", "--connect", "--fullscreen"}, target("--fullscreen", 9777)},
      {{"lumivar", "--connect", "a", "--connect", "b"}, target("a", 9777)},
      {{"lumivar", "--connect=10.0.0.2"}, std::nullopt},
      {{"--connect", "10.0.0.2"}, target("10.0.0.2", 9777)},  // the program path is scanned too
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments, so that a failure names its case.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(auto_connect_target(c.args), c.target);
  }
}

// An unset variable, an empty one and one that is not UTF-8 all mean no scene. Other text is
// passed on unchanged, with its case kept and no check against known names.
TEST(StartOptions, RequestedScene) {
  const struct {
    const char* value;
    std::optional<std::string> scene;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {"\xff", std::nullopt}, {"02-hosts", "02-hosts"}, {"Pair", "Pair"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("LUMIVAR_SHOT_SCENE");
    } else {
      ::setenv("LUMIVAR_SHOT_SCENE", c.value, 1);
    }
    EXPECT_EQ(requested_scene(), c.scene) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("LUMIVAR_SHOT_SCENE");
}

}  // namespace
}  // namespace lumivar::client::app
