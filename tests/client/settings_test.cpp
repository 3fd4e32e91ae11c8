#include <string>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/settings.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsParse, KeysOptionalValuesTakenAsTheyStand) {
  const struct {
    const char* what;
    std::string text;
    Settings settings;
  } cases[] = {
      {"empty object", "{}", Settings{}},
      {"one key", R"({"mic_enabled":true})", with([](Settings& s) { s.mic_enabled = true; })},
      {"unknown keys skipped", R"({"theme":"dark","theme":[1,{"x":null}],"width":1280})",
       with([](Settings& s) { s.width = 1280; })},
      {"every key",
       R"({"width":1920,"height":1080,"refresh_hz":60,"bitrate_kbps":20000,"gamepad":"dualsense",)"
       R"("compositor":"kwin","inhibit_shortcuts":false,"mic_enabled":true,"audio_channels":6})",
       with([](Settings& s) {
         s.width = 1920;
         s.height = 1080;
         s.refresh_hz = 60;
         s.bitrate_kbps = 20000;
         s.gamepad = "dualsense";
         s.compositor = "kwin";
         s.inhibit_shortcuts = false;
         s.mic_enabled = true;
         s.audio_channels = 6;
       })},
      {"values unknown to later parsers", R"({"audio_channels":4,"gamepad":"n64","compositor":""})",
       with([](Settings& s) {
         s.audio_channels = 4;
         s.gamepad = "n64";
         s.compositor = "";
       })},
      {"type maxima", R"({"width":4294967295,"audio_channels":255})", with([](Settings& s) {
         s.width = 4294967295u;
         s.audio_channels = 255;
       })},
      {"positional, short", "[800,600]", with([](Settings& s) {
         s.width = 800;
         s.height = 600;
       })},
      {"positional, empty", "[]", Settings{}},
      {"positional, all nine", R"([1,2,3,4,"xbox360","gamescope",false,true,8])", with([](Settings& s) {
         s.width = 1;
         s.height = 2;
         s.refresh_hz = 3;
         s.bitrate_kbps = 4;
         s.gamepad = "xbox360";
         s.compositor = "gamescope";
         s.inhibit_shortcuts = false;
         s.mic_enabled = true;
         s.audio_channels = 8;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.settings) << c.what;
}

TEST(SettingsParse, AnyFaultGivesAllDefaults) {
  // Every case also sets mic_enabled so that a partial result would show.
  const char* cases[] = {
      R"({"mic_enabled":true,"width":-1})",
      R"({"mic_enabled":true,"width":-0})",
      R"({"mic_enabled":true,"width":1.0})",
      R"({"mic_enabled":true,"width":1e3})",
      R"({"mic_enabled":true,"width":4294967296})",
      R"({"mic_enabled":true,"audio_channels":256})",
      R"({"mic_enabled":true,"audio_channels":"2"})",
      R"({"mic_enabled":true,"gamepad":null})",
      R"({"mic_enabled":true,"inhibit_shortcuts":0})",
      R"({"mic_enabled":true,"mic_enabled":true})",
      R"({"mic_enabled":true} x)",
      R"({"mic_enabled":true}{})",
      R"([0,0,0,0,"auto","auto",true,true,2,null])",  // ten values
      R"([0,0,0,0,"auto","auto",true,"true"])",
      R"("mic_enabled")",
      R"({"mic_enabled":true)",
      "",
  };
  for (const char* text : cases) EXPECT_EQ(parse_settings(text), Settings{}) << text;
}

TEST(SettingsWrite, ExactLayoutAndRoundTrip) {
  EXPECT_EQ(settings_json(Settings{}).value(),
            "{\n"
            "  \"width\": 0,\n"
            "  \"height\": 0,\n"
            "  \"refresh_hz\": 0,\n"
            "  \"bitrate_kbps\": 0,\n"
            "  \"gamepad\": \"auto\",\n"
            "  \"compositor\": \"auto\",\n"
            "  \"inhibit_shortcuts\": true,\n"
            "  \"mic_enabled\": false,\n"
            "  \"audio_channels\": 2\n"
            "}");
  const Settings s = with([](Settings& x) {
    x.width = 4294967295u;
    x.gamepad = "du\"al";
    x.audio_channels = 255;
  });
  EXPECT_EQ(parse_settings(settings_json(s).value()), s);
}

using SettingsFile = testing::TempHome;

TEST_F(SettingsFile, SaveThenLoadAndFailuresAreSilent) {
  EXPECT_EQ(load_settings(), Settings{});
  const Settings s = with([](Settings& x) { x.bitrate_kbps = 30000; });
  save_settings(s);
  EXPECT_EQ(load_settings(), s);
  EXPECT_EQ(read_file(dir() / "client-gtk-settings.json").value(), settings_json(s).value());

  // A directory where the file belongs: nothing happens, nothing throws.
  std::filesystem::remove(dir() / "client-gtk-settings.json");
  std::filesystem::create_directories(dir() / "client-gtk-settings.json");
  save_settings(s);
  EXPECT_EQ(load_settings(), Settings{});

  ::unsetenv("HOME");
  save_settings(s);
  EXPECT_EQ(load_settings(), Settings{});
}

}  // namespace
}  // namespace lumivar::client
