/*
 * Table tests for the choices made when a session starts (mode, compositor code, pad code) and for
 * the statistics line shown while it runs. The monitor and the active pad are passed in as
 * callbacks, so the tests can also count whether they were asked. No window, monitor or pad is
 * needed.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/stream/session_choices.h"
#include "client/stream/stats_text.h"

namespace lumivar::client::stream {
namespace {

// A width of 0 takes the monitor's size times its scale, so 1280 x 800 at scale 2 gives 2560 x
// 1600. A refresh of 0 takes the monitor's, given in mHz: 143856 becomes 144, and 29400 is raised
// to 30. Without a monitor the fallbacks are 1920 x 1080 and 60.
TEST(ChooseMode, FromTheSettingsOrTheMonitor) {
  const std::optional<MonitorInfo> none;
  const struct {
    const char* what;
    std::uint32_t width, height, refresh;
    std::optional<MonitorInfo> monitor;
    core::Mode mode;
    bool asks_monitor;
  } cases[] = {
      {"all set: the monitor is not asked", 2560, 1440, 120, MonitorInfo{1280, 800, 1, 60000}, {2560, 1440, 120}, false},
      {"size and refresh from a scaled monitor", 0, 0, 0, MonitorInfo{1280, 800, 2, 59940}, {2560, 1600, 60}, true},
      {"scale 1 counts as 1", 0, 0, 0, MonitorInfo{1920, 1200, 1, 60000}, {1920, 1200, 60}, true},
      {"scale below 1 counts as 1", 0, 0, 0, MonitorInfo{1920, 1200, 0, 60000}, {1920, 1200, 60}, true},
      {"scale 3", 0, 0, 0, MonitorInfo{1000, 600, 3, 60000}, {3000, 1800, 60}, true},
      {"width 0 ignores the stored height", 0, 720, 60, MonitorInfo{1600, 900, 1, 75000}, {1600, 900, 60}, true},
      {"set size keeps it and takes the monitor's refresh", 1920, 1080, 0, MonitorInfo{2560, 1440, 1, 143856},
       {1920, 1080, 144}, true},
      {"refresh rounds to nearest", 1920, 1080, 0, MonitorInfo{1, 1, 1, 59499}, {1920, 1080, 59}, true},
      {"refresh below 30 Hz is raised", 1920, 1080, 0, MonitorInfo{1, 1, 1, 29400}, {1920, 1080, 30}, true},
      {"a monitor reporting 0 mHz gives 30", 1920, 1080, 0, MonitorInfo{1, 1, 1, 0}, {1920, 1080, 30}, true},
      {"no monitor, refresh set", 0, 0, 144, none, {1920, 1080, 144}, true},
      {"no monitor, nothing set", 0, 0, 0, none, {1920, 1080, 60}, true},
      {"no monitor, size set", 1280, 720, 0, none, {1280, 720, 60}, true},
      {"no monitor, width 0 replaces the height too", 0, 500, 0, none, {1920, 1080, 60}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.refresh_hz = c.refresh;
    int asked = 0;
    const core::Mode mode = choose_mode(settings, [&] {
      ++asked;
      return c.monitor;
    });
    EXPECT_EQ(mode, c.mode);
    // One call must serve both size and refresh, so a count of 2 fails as well.
    EXPECT_EQ(asked, c.asks_monitor ? 1 : 0);
  }
}

TEST(PreferenceCodes, CompositorWordsAndThePadPreference) {
  EXPECT_EQ(compositor_code("auto"), 0);
  EXPECT_EQ(compositor_code("sway"), 2);
  EXPECT_EQ(compositor_code("gnome"), 3);
  // An unknown or empty word gives the same code as "auto".
  EXPECT_EQ(compositor_code("no such compositor"), 0);
  EXPECT_EQ(compositor_code(""), 0);

  // With "auto" or an unknown word, the code 2 must come from this pad; a known word wins over it
  // without asking.
  const gamepad::PadInfo dualsense{"DualSense", 7, 2};
  const struct {
    const char* word;
    std::optional<gamepad::PadInfo> active;
    std::uint8_t code;
    bool asks_pad;
  } cases[] = {
      {"auto", dualsense, 2, true},
      {"auto", std::nullopt, 0, true},
      {"something else", dualsense, 2, true},
      {"xbox360", dualsense, 1, false},
      {"dualshock4", std::nullopt, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    int asked = 0;
    EXPECT_EQ(gamepad_code(c.word,
                           [&] {
                             ++asked;
                             return c.active;
                           }),
              c.code);
    EXPECT_EQ(asked, c.asks_pad ? 1 : 0);
  }
}

// Exact halves go to the even digit: 150.25 is exact in a float and prints as 150.2. The float
// nearest 0.05 lies slightly above it and prints as 0.1.
TEST(StatsText, EachValueRoundedToItsShownDecimals) {
  const struct {
    session::Stats stats;
    const char* text;
  } cases[] = {
      {{59.6f, 24.96f, 3.04f, 11.96f}, "60 fps \u00b7 25.0 Mbit/s \u00b7 dec 3.0 ms \u00b7 lat 12.0 ms"},
      {{0, 0, 0, 0}, "0 fps \u00b7 0.0 Mbit/s \u00b7 dec 0.0 ms \u00b7 lat 0.0 ms"},
      {{144.4f, 150.25f, 12.34f, 0.05f}, "144 fps \u00b7 150.2 Mbit/s \u00b7 dec 12.3 ms \u00b7 lat 0.1 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_text(c.stats), c.text);
}

}  // namespace
}  // namespace lumivar::client::stream
