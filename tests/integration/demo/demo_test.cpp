// tools/demo as a newcomer runs it without a display: it builds what it
// needs, streams the test host's pattern into the window on a private X
// display, and leaves a screenshot of the stream page. The screenshot must
// show the host's picture, letterboxed at the stream's shape, and be the
// frame the host encoded under the frame number it carries.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/testkit/child_process.h"
#include "tests/testkit/stream_shot.h"
#include "tests/testkit/video_testkit.h"
#include "testhost/pattern/test_pattern.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testhost::pattern::Picture;

// The demo's stream mode.
constexpr std::uint32_t kWidth = 1280, kHeight = 720;

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(Demo, HeadlessRunLeavesAScreenshotOfTheStreamingPattern) {
  const fs::path dir = fs::path(testing::TempDir()) / "demo-shot";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path shot = dir / "stream.png";
  const auto done = testkit::run({LUMIVAR_SOURCE_DIR "/tools/demo", "--headless"},
                                 {{"LUMIVAR_BUILD_DIR", LUMIVAR_BINARY_DIR},
                                  {"LUMIVAR_DEMO_SHOT", shot.string()},
                                  {"LUMIVAR_DEMO_SECONDS", "3"},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}},
                                 240s);
  ASSERT_FALSE(done.timed_out) << done.out << done.err;
  ASSERT_EQ(done.exit_status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("stream page shown"), std::string::npos) << done.out;
  // The path is the last thing it says, for a person to open.
  ASSERT_EQ(last_line(done.out), shot.string()) << done.out;

  const auto picture = testkit::load_png(shot);
  ASSERT_TRUE(picture) << "no PNG at " << shot;
  const auto rect = testkit::find_letterboxed_picture(*picture);
  ASSERT_TRUE(rect) << "no letterboxed picture in the " << picture->width << "x" << picture->height << " shot";
  // Letterboxed at the stream's shape: no stretching beyond a pixel's rounding.
  const double aspect = static_cast<double>(rect->width) / rect->height;
  EXPECT_NEAR(aspect, static_cast<double>(kWidth) / kHeight, 2.0 / rect->height)
      << rect->width << "x" << rect->height << " at " << rect->x << "," << rect->y;

  const Picture shown = testkit::scaled_crop(*picture, *rect, kWidth, kHeight);
  const auto frame = testhost::pattern::read_frame_number(shown.rgba, std::size_t{kWidth} * 4, kWidth, kHeight);
  ASSERT_TRUE(frame) << "the picture carries no readable frame number";
  const double db = testkit::psnr(testhost::pattern::render(*frame, kWidth, kHeight), shown.rgba,
                                  std::size_t{kWidth} * 4);
  EXPECT_GE(db, 25.0) << "frame " << *frame;
  RecordProperty("psnr_db", std::to_string(db));
  std::printf("frame %u shown at %ux%u+%u+%u, %.1f dB against the host's source picture\n", *frame, rect->width,
              rect->height, rect->x, rect->y, db);
}

// The finder on drawn shots: a light page with no bars (the hosts page, a
// blank window) has no picture; bars above and below or at the sides frame it.
TEST(Demo, LetterboxFinderOnDrawnShots) {
  const auto shot = [](std::uint32_t w, std::uint32_t h, testkit::PictureRect black_area, testkit::PictureRect inner) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 235)};
    const auto fill = [&](testkit::PictureRect r, std::uint8_t v) {
      for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
        for (std::uint32_t x = r.x; x < r.x + r.width; ++x)
          for (int k = 0; k < 3; ++k) p.rgba[(std::size_t{y} * w + x) * 4 + static_cast<std::size_t>(k)] = v;
    };
    fill(black_area, 0);
    fill(inner, 128);
    return p;
  };
  struct Case {
    const char* name;
    Picture picture;
    std::optional<testkit::PictureRect> want;
  };
  const Case cases[] = {
      {"no bars", shot(200, 150, {0, 0, 0, 0}, {20, 40, 160, 90}), std::nullopt},
      {"bars above and below", shot(200, 150, {2, 20, 196, 126}, {2, 28, 196, 110}), testkit::PictureRect{2, 28, 196, 110}},
      {"bars at the sides", shot(300, 150, {2, 20, 296, 126}, {20, 20, 260, 126}), testkit::PictureRect{20, 20, 260, 126}},
      {"a thin dark line is no bar", shot(200, 150, {0, 30, 200, 2}, {0, 0, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = testkit::find_letterboxed_picture(c.picture);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->x, c.want->x) << c.name;
    EXPECT_EQ(got->y, c.want->y) << c.name;
    EXPECT_EQ(got->width, c.want->width) << c.name;
    EXPECT_EQ(got->height, c.want->height) << c.name;
  }
}

}  // namespace
}  // namespace lumivar
