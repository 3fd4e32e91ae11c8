// Pictures onto a real GtkPicture: memory textures from RGBA bytes, dmabuf
// textures from NV12 memfd buffers (GDK imports the linear modifier without
// a GPU), import failures, and the presenter's end.

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/gtk/signal.h"
#include "client/stream/present_frames.h"
#include "tests/client/stream/dmabuf_frames.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::client::stream {
namespace {

using namespace std::chrono_literals;
using testing::kLinearModifier;
using testing::memfd_nv12;
using RgbaPixel = std::array<std::uint8_t, 4>;

// Both sides are even, as the chroma fill of memfd_nv12 needs.
constexpr std::uint32_t kWidth = 64, kHeight = 36;

// The stride is 64 * 4 + 16 = 272 bytes, 9792 for the picture. Pixels are placed by stride, and
// the 16 bytes at the end of each row are not written.
video::Rgba solid_rgba(RgbaPixel colour) {
  video::Rgba p;
  p.width = kWidth;
  p.height = kHeight;
  p.stride = kWidth * 4 + 16;  // rows wider than the picture, as swscale may make them
  p.data = video::PictureBytes(std::size_t{p.stride} * kHeight);
  for (std::uint32_t row = 0; row < kHeight; ++row)
    for (std::uint32_t col = 0; col < kWidth; ++col)
      std::copy(colour.begin(), colour.end(), p.data.data() + row * p.stride + col * 4);
  return p;
}

// The centre pixel of a texture as straight RGBA.
RgbaPixel centre_pixel(GdkTexture* texture) {
  // The downloader converts to the requested format, so memory and dmabuf textures can be compared
  // through the same four bytes.
  GdkTextureDownloader* downloader = gdk_texture_downloader_new(texture);
  gdk_texture_downloader_set_format(downloader, GDK_MEMORY_R8G8B8A8);
  gsize stride = 0;
  GBytes* bytes = gdk_texture_downloader_download_bytes(downloader, &stride);
  gdk_texture_downloader_free(downloader);
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, nullptr));
  const auto half = [](int v) { return static_cast<std::size_t>(v / 2); };
  // Rows are found by the stride the downloader reports. For 64 x 36 this is row 18, column 32.
  const std::size_t at = half(gdk_texture_get_height(texture)) * stride + half(gdk_texture_get_width(texture)) * 4;
  const RgbaPixel pixel{data[at], data[at + 1], data[at + 2], data[at + 3]};
  // The pixel is copied out first, because data points into these bytes.
  g_bytes_unref(bytes);
  return pixel;
}

// Tests put pictures into tx_, start() hands the other end to the presenter, and the paintable's
// change signal records what reached the widget. Because shown_ is filled from the signal, it also
// keeps a picture that a newer one replaced before the test looked.
class PresentFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two slots let two pictures wait before start() without one pushing the other out.
    auto [tx, rx] = core::make_bounded_queue<video::DecodedFrame>(2);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    window_ = GTK_WINDOW(gtk_window_new());
    picture_ = GTK_PICTURE(gtk_picture_new());
    gtk_window_set_child(window_, GTK_WIDGET(picture_));
    gtk::connect(picture_, "notify::paintable", [this](GObject*, GParamSpec*) {
      GdkPaintable* p = gtk_picture_get_paintable(picture_);
      // The property also changes when the paintable is cleared, and then there is no texture to
      // read.
      if (p != nullptr) shown_.push_back(centre_pixel(GDK_TEXTURE(p)));
    });
    gtk_window_present(window_);
  }
  void TearDown() override {
    // Tests that destroy the window themselves leave null here, so it is not destroyed twice.
    if (window_ != nullptr) gtk_window_destroy(window_);
    testkit::run_pending();
  }
  // Moves rx_ away, so call it once per test. The presenter gets a weak pointer and does not keep
  // the picture widget alive.
  void start() { task_ = spawn_present_frames(std::move(rx_), gtk::WeakPtr<GtkPicture>(picture_), nullptr); }
  GdkPaintable* paintable() { return gtk_picture_get_paintable(picture_); }

  core::Sender<video::DecodedFrame> tx_;
  core::Receiver<video::DecodedFrame> rx_;
  GtkWindow* window_ = nullptr;
  GtkPicture* picture_ = nullptr;
  gtk::TaskHandle task_;
  std::vector<RgbaPixel> shown_;
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PresentFrames, TwoWaitingPicturesAreShownInTurnAndTheNewerStays) {
  tx_.force_send(solid_rgba({255, 0, 0, 255}));
  tx_.force_send(solid_rgba({0, 0, 255, 255}));
  start();
  // Both pictures were queued before the presenter started, so a count of 2 shows that it did not
  // skip to the newest.
  ASSERT_TRUE(testkit::run_until([&] { return shown_.size() == 2; }));
  EXPECT_EQ(shown_[0], (RgbaPixel{255, 0, 0, 255}));
  EXPECT_EQ(shown_[1], (RgbaPixel{0, 0, 255, 255}));
  ASSERT_TRUE(GDK_IS_MEMORY_TEXTURE(paintable()));
  EXPECT_EQ(gdk_texture_get_width(GDK_TEXTURE(paintable())), static_cast<int>(kWidth));
  EXPECT_EQ(gdk_texture_get_height(GDK_TEXTURE(paintable())), static_cast<int>(kHeight));
}

TEST_F(PresentFrames, DmabufPicturesAreShownAndEachMappedFrameIsReleasedOnce) {
  start();
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    const bool white = i % 2 == 0;
    tx_.force_send(memfd_nv12(kWidth, kHeight, {.y = static_cast<std::uint8_t>(white ? 235 : 16)}, kLinearModifier,
                              released_));
    ASSERT_TRUE(testkit::run_until([&] { return shown_.size() == static_cast<std::size_t>(i + 1); })) << i;
    ASSERT_TRUE(GDK_IS_DMABUF_TEXTURE(paintable()));
    // Without a colour state GTK 4.18 reads the levels as full range (16
    // is dark grey, 235 light grey); either way each picture shows its own.
    const RgbaPixel pixel = shown_.back();
    // Chroma stays at the neutral 128, so the pixel is grey and one channel is enough. The bounds
    // hold for both readings of the levels: 235 shows as 235 or 255, 16 as 16 or 0.
    if (white) {
      EXPECT_GE(pixel[0], 225) << i;
    } else {
      EXPECT_LE(pixel[0], 30) << i;
    }
    // With i + 1 pictures sent, a count of i + 1 would mean that the buffer on screen had been
    // freed too.
    EXPECT_LT(released_->load(), i + 1) << "the shown picture is still held";
  }
  // The window goes and its picture with it: every texture is let go.
  gtk_window_destroy(std::exchange(window_, nullptr));
  ASSERT_TRUE(testkit::run_until([&] { return released_->load() == kFrames; }, 5s));
  // A second release of the same frame would come after the count was reached, so pending work
  // runs before the count is checked again.
  testkit::run_pending();
  EXPECT_EQ(released_->load(), kFrames) << "no mapped frame released twice";
}

TEST_F(PresentFrames, AnUnsupportedModifierWarnsPerFrameFreesItAtOnceAndKeepsThePicture) {
  testkit::LogCapture logs;
  start();
  tx_.force_send(memfd_nv12(kWidth, kHeight, {.y = 235}, kLinearModifier, released_));
  ASSERT_TRUE(testkit::run_until([&] { return shown_.size() == 1; }));
  // Kept for comparing pointers: after a failed import the widget must still hold this very
  // texture.
  GdkPaintable* good = paintable();

  constexpr std::uint64_t kTiled = 0x0100000000000001;  // a vendor tiling GDK cannot read here
  for (int i = 1; i <= 3; ++i) {
    tx_.force_send(memfd_nv12(kWidth, kHeight, {.y = 16}, kTiled, released_));
    // The good picture stays on screen and is not counted, so the count equals the number of
    // failed imports.
    ASSERT_TRUE(testkit::run_until([&] { return released_->load() == i; })) << "freed at once, frame " << i;
    EXPECT_EQ(paintable(), good);
    const auto warnings = logs.find("dmabuf texture import failed");
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(i));
    EXPECT_EQ(warnings.back().level, log::Level::Warn);
    EXPECT_EQ(warnings.back().target, "lumivar_client::ui_stream");
    // The error text comes from the import, so the test asks for some text and not for its
    // wording.
    EXPECT_FALSE(warnings.back().field("error").value_or("").empty());
  }
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(PresentFrames, APictureAfterThePageIsGoneIsFreedAndEndsThePresenter) {
  start();
  // Lets the presenter start and wait on the queue before the window goes.
  testkit::run_pending();
  gtk_window_destroy(std::exchange(window_, nullptr));
  testkit::run_pending();
  // The picture is sent after the widget is gone, so the presenter has to free it without showing
  // it.
  tx_.force_send(memfd_nv12(kWidth, kHeight, {}, kLinearModifier, released_));
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  EXPECT_EQ(released_->load(), 1);
  EXPECT_FALSE(tx_.receiver_alive()) << "the session's pictures are refused from now on";
}

TEST_F(PresentFrames, EndsWhenTheSessionClosesTheQueue) {
  tx_.force_send(solid_rgba({1, 2, 3, 255}));
  start();
  // Drops the sending end, which closes the queue while one picture still waits in it.
  tx_ = {};
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  EXPECT_EQ(shown_.size(), 1u) << "what was queued is still shown";
}

TEST(DmabufColorState, TheNarrowRangeStateThatThisGtkRefusesMeansNone) {
  const ColorStatePtr state = make_dmabuf_color_state();
  // These calls give the version of the GTK library loaded at run time, not that of the headers.
  if (gtk_get_major_version() == 4 && gtk_get_minor_version() <= 18) {
    EXPECT_EQ(state, nullptr);
  } else {
    ASSERT_NE(state, nullptr);
    GdkCicpParams* params = gdk_color_state_create_cicp_params(state.get());
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(gdk_cicp_params_get_range(params), GDK_CICP_RANGE_NARROW);
    // gdk_color_state_create_cicp_params returns a new reference that the caller must drop.
    g_object_unref(params);
  }
}

}  // namespace
}  // namespace lumivar::client::stream
