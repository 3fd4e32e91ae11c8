// The VAAPI path's pieces that run without a GPU: format negotiation, the
// surface format's fourcc, the walk over a DRM PRIME descriptor, the
// once-per-process layout event, and who frees a mapped frame.

#include <sys/stat.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext_drm.h>
}

#include "client/video/mapped_frame.h"
#include "client/video/vaapi_decoder.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::client::video {
namespace {

// These codes come back in the layout checks further down, where the layers text prints them in
// decimal.
constexpr std::uint32_t kDrmNv12 = 0x3231564E;  // DRM_FORMAT_NV12
constexpr std::uint32_t kDrmR8 = 0x20203852;    // DRM_FORMAT_R8
constexpr std::uint32_t kDrmGr88 = 0x38385247;  // DRM_FORMAT_GR88

// The function has the shape of libavcodec's get_format callback. Returning AV_PIX_FMT_NONE
// refuses the offer, so a stream without VAAPI does not slip into a software format on this path.
TEST(VaapiFormat, SelectsVaapiOnlyWhenOffered) {
  const std::vector<std::vector<AVPixelFormat>> offers = {
      {AV_PIX_FMT_VAAPI},
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VAAPI},
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12},
      {},
  };
  const AVPixelFormat expected[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE};
  for (std::size_t i = 0; i < offers.size(); ++i) {
    auto list = offers[i];
    // The callback receives no length; the list has to end with AV_PIX_FMT_NONE, which also makes
    // the empty offer valid.
    list.push_back(AV_PIX_FMT_NONE);
    EXPECT_EQ(select_vaapi_format(nullptr, list.data()), expected[i]) << i;
  }
}

// An unknown surface format is an error that names the format, not a guessed fourcc.
TEST(VaapiFormat, SurfaceFormatChoosesTheFourcc) {
  EXPECT_EQ(vaapi_fourcc(AV_PIX_FMT_NV12), kFourccNv12);
  EXPECT_EQ(vaapi_fourcc(AV_PIX_FMT_P010LE), kFourccP010);
  const auto other = vaapi_fourcc(AV_PIX_FMT_YUV420P);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "unsupported VAAPI output format AV_PIX_FMT_YUV420P");
}

// One object with one layer of two planes, luma at 0 and chroma after 1088 rows of 2048 bytes, at
// 2228224. The fd is just a number for the walk to carry over.
AVDRMFrameDescriptor nv12_descriptor() {
  AVDRMFrameDescriptor d{};
  d.nb_objects = 1;
  d.objects[0] = {.fd = 41, .size = 1 << 21, .format_modifier = 0x0100000000000002};
  d.nb_layers = 1;
  d.layers[0].format = kDrmNv12;
  d.layers[0].nb_planes = 2;
  d.layers[0].planes[0] = {.object_index = 0, .offset = 0, .pitch = 2048};
  d.layers[0].planes[1] = {.object_index = 0, .offset = 2048 * 1088, .pitch = 2048};
  return d;
}

// Two layers of one plane each, in objects of their own.
AVDRMFrameDescriptor two_layer_descriptor() {
  AVDRMFrameDescriptor d{};
  d.nb_objects = 2;
  // The two objects have different modifiers, 7 and 9, so a test can tell which one was taken.
  d.objects[0] = {.fd = 50, .size = 4096, .format_modifier = 7};
  d.objects[1] = {.fd = 51, .size = 4096, .format_modifier = 9};
  d.nb_layers = 2;
  d.layers[0] = {.format = kDrmR8, .nb_planes = 1, .planes = {{.object_index = 0, .offset = 0, .pitch = 1280}}};
  d.layers[1] = {.format = kDrmGr88, .nb_planes = 1, .planes = {{.object_index = 1, .offset = 64, .pitch = 1280}}};
  return d;
}

// The walk replaces each plane's object index by that object's fd, giving {fd, offset, pitch}. The
// result has a single modifier for all planes.
TEST(DrmPlaneWalk, PlanesInLayerThenPlaneOrderWithTheFirstObjectsModifier) {
  auto nv12 = walk_drm_planes(nv12_descriptor());
  ASSERT_TRUE(nv12.has_value());
  EXPECT_EQ(nv12->planes, (std::vector<DmabufPlane>{{41, 0, 2048}, {41, 2048 * 1088, 2048}}));
  EXPECT_EQ(nv12->modifier, 0x0100000000000002u);

  auto split = walk_drm_planes(two_layer_descriptor());
  ASSERT_TRUE(split.has_value());
  // The second plane lies in the object with modifier 9, yet the result below reports 7, from
  // object 0.
  EXPECT_EQ(split->planes, (std::vector<DmabufPlane>{{50, 0, 1280}, {51, 64, 1280}}));
  EXPECT_EQ(split->modifier, 7u);

  // Planes that all name the second object still take the first's modifier.
  auto d = two_layer_descriptor();
  d.layers[0].planes[0].object_index = 1;
  EXPECT_EQ(walk_drm_planes(d)->modifier, 7u);
}

// FFmpeg's offset and pitch are wider than the 32-bit fields they are copied to. The high part is
// dropped without an error: 0x100000010 becomes 0x10 and 0x200000800 becomes 0x800.
TEST(DrmPlaneWalk, OffsetAndPitchKeepTheirLow32Bits) {
  auto d = nv12_descriptor();
  d.layers[0].planes[1].offset = 0x100000010;
  d.layers[0].planes[1].pitch = 0x200000800;
  auto walk = walk_drm_planes(d);
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->planes[1], (DmabufPlane{41, 0x10, 0x800}));
}

TEST(DrmPlaneWalk, TheDescriptorsFixedArraysBoundTheWalk) {
  // Four layers of four planes at most, whatever the counts claim.
  AVDRMFrameDescriptor d{};
  // The counts of 9 layers and 7 planes exceed the arrays on purpose. Following them would read
  // past the descriptor, so the walk must stop at 4 by 4, or 16 planes.
  d.nb_objects = 4;
  for (int o = 0; o < 4; ++o) d.objects[o].fd = 60 + o;
  d.nb_layers = 9;
  for (int l = 0; l < 4; ++l) {
    d.layers[l].nb_planes = 7;
    for (int p = 0; p < 4; ++p) d.layers[l].planes[p] = {.object_index = p, .offset = l * 10 + p, .pitch = 64};
  }
  auto walk = walk_drm_planes(d);
  ASSERT_TRUE(walk.has_value());
  ASSERT_EQ(walk->planes.size(), 16u);
  // The last plane is plane 3 of layer 3: object 3 has fd 63, and the offset is 3 * 10 + 3 = 33.
  EXPECT_EQ(walk->planes[15], (DmabufPlane{63, 33, 64}));

  // An object count above four still reads only the four objects there are.
  d.nb_objects = 12;
  EXPECT_EQ(walk_drm_planes(d)->planes.size(), 16u);

  // A plane naming an object beyond the array, or beyond the count, is refused.
  for (const int index : {4, 2, -1}) {
    // This descriptor has one object. Index 4 lies outside the array, 2 lies inside it but beyond
    // the count, and -1 comes before it.
    auto bad = nv12_descriptor();
    bad.layers[0].planes[1].object_index = index;
    const auto refused = walk_drm_planes(bad);
    ASSERT_FALSE(refused.has_value()) << index;
    EXPECT_EQ(refused.error().message(), "DRM descriptor plane names a missing object");
  }
}

// A DRM PRIME frame around a descriptor the test owns, with a buffer whose
// release is counted (the descriptor itself is not FFmpeg's to free).
struct CountedFrame {
  // Matches the free callback of av_buffer_create. It counts and frees nothing, because the
  // descriptor is a local of the test.
  static void count(void* opaque, std::uint8_t*) { ++*static_cast<std::atomic<int>*>(opaque); }

  // The buffer keeps the address of freed and the frame points at the descriptor, so both this
  // object and the descriptor must outlive the frame.
  FramePtr make(AVDRMFrameDescriptor& descriptor) {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_DRM_PRIME;
    // A DRM PRIME frame carries its descriptor in data[0]; the reference in buf[0] is what
    // triggers the count when the frame is freed.
    frame->data[0] = reinterpret_cast<std::uint8_t*>(&descriptor);
    frame->buf[0] = av_buffer_create(reinterpret_cast<std::uint8_t*>(&descriptor), sizeof descriptor, count,
                                     &freed, AV_BUFFER_FLAG_READONLY);
    return frame;
  }
  std::atomic<int> freed{0};
};

// Each round zeroes one of the two counts and leaves the other at 1, so each must be refused by
// itself.
TEST(DmabufPicture, ADescriptorWithoutLayersOrObjectsIsRefusedAndFreed) {
  for (const bool no_layers : {true, false}) {
    auto d = nv12_descriptor();
    (no_layers ? d.nb_layers : d.nb_objects) = 0;
    CountedFrame counted;
    const auto picture = dmabuf_picture(counted.make(d), 1920, 1080, kFourccNv12, AV_PIX_FMT_NV12);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(picture.error().message(), "DRM descriptor without layers/objects");
    // dmabuf_picture takes the frame over even when it fails: the count is already 1 while the
    // error result is still alive.
    EXPECT_EQ(counted.freed.load(), 1);
  }
}

// Because the layout is logged once per process, this must be the first test in the process that
// builds a picture successfully. A test that does so earlier would use up the event.
TEST(DmabufPicture, ThePictureOwnsItsMappedFrameAndTheLayoutIsLoggedOncePerProcess) {
  testkit::LogCapture logs;
  auto nv12 = nv12_descriptor();
  auto split = two_layer_descriptor();
  // Declared outside the inner block so that the counters can be read after the pictures are gone.
  CountedFrame first, second;
  {
    auto a = dmabuf_picture(first.make(nv12), 1920, 1080, kFourccNv12, AV_PIX_FMT_NV12);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->width, 1920u);
    EXPECT_EQ(a->height, 1080u);
    EXPECT_EQ(a->fourcc, kFourccNv12);
    EXPECT_EQ(a->modifier, 0x0100000000000002u);
    EXPECT_EQ(a->planes.size(), 2u);
    auto b = dmabuf_picture(second.make(split), 1280, 720, kFourccP010, AV_PIX_FMT_P010LE);
    ASSERT_TRUE(b.has_value());
    // While the pictures live, their frames stay mapped; leaving the block frees one frame each.
    EXPECT_EQ(first.freed.load(), 0);
  }
  EXPECT_EQ(first.freed.load(), 1);
  EXPECT_EQ(second.freed.load(), 1);

  const auto layout = logs.find("VAAPI dmabuf descriptor layout (first frame)");
  // The second picture has another format and layout but adds no event, so the fields below
  // describe the first.
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].target, "lumivar_client::video");
  EXPECT_EQ(layout[0].field("sw_format"), "AV_PIX_FMT_NV12");
  EXPECT_EQ(layout[0].field("chosen_fourcc"), "0x3231564e");
  EXPECT_EQ(layout[0].field("nb_objects"), "1");
  EXPECT_EQ(layout[0].field("nb_layers"), "1");
  // Each pair is a layer's format in decimal and its number of planes: 842094158 is 0x3231564e,
  // the same value as the chosen fourcc.
  EXPECT_EQ(layout[0].field("layers"), "[(842094158, 2)]");
  EXPECT_EQ(layout[0].field("modifier"), "0x0100000000000002");
  // The two-layer descriptor never reached the log, so its text is checked through the function
  // directly.
  EXPECT_EQ(describe_drm_layers(split), "[(538982482, 1), (943215175, 1)]");
}

// Follows ownership through the three ways a mapped frame can leave its holder: going out of
// scope, being detached into a raw pointer, and being moved.
TEST(MappedFrame, IsFreedExactlyOnceWhicheverWayItGoes) {
  auto d = nv12_descriptor();
  {
    CountedFrame dropped;
    { MappedFrame owner = make_mapped_frame(dropped.make(d)); }
    EXPECT_EQ(dropped.freed.load(), 1);
  }
  {
    // Handed to a C destroy notify, as a texture's release callback takes it.
    CountedFrame detached;
    MappedFrame owner = make_mapped_frame(detached.make(d));
    // From here the token is the sole owner. The emptied MappedFrame tests false and frees
    // nothing, so the frame would leak if release were never called with the token.
    void* token = std::move(owner).detach();
    EXPECT_FALSE(owner);
    EXPECT_EQ(detached.freed.load(), 0);
    void (*destroy_notify)(void*) = &MappedFrame::release;
    destroy_notify(token);
    EXPECT_EQ(detached.freed.load(), 1);
    // A null token is accepted and does nothing.
    MappedFrame::release(nullptr);
  }
  {
    CountedFrame moved;
    MappedFrame a = make_mapped_frame(moved.make(d));
    MappedFrame b = std::move(a);
    MappedFrame c;
    c = std::move(b);
    EXPECT_EQ(moved.freed.load(), 0);
    // Assigning an empty frame releases the one held before. The moves before it must not free
    // anything, and a, b and the new c have nothing left to free afterwards.
    c = MappedFrame();
    EXPECT_EQ(moved.freed.load(), 1);
  }
}

TEST(VaapiDevice, WithoutAGpuTheDeviceCannotBeCreated) {
  struct stat st{};
  // With a DRM device present, opening might succeed, so the expected failure can be tested just
  // on machines without one.
  if (::stat("/dev/dri", &st) == 0) GTEST_SKIP() << "this machine has a DRM device";
  const auto opened = open_vaapi_decoder();
  ASSERT_FALSE(opened.has_value());
  // The text in brackets is FFmpeg's own description of the error code, appended to the decoder's
  // message.
  EXPECT_EQ(opened.error().message(), "no VAAPI device (Generic error in an external library)");
}

}  // namespace
}  // namespace lumivar::client::video
