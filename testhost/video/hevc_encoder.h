#pragma once
// The test host's HEVC encoder: libx265 through libavcodec, tuned the way a
// game-streaming host runs it (ultrafast, zero latency, no B-frames, one
// access unit out per picture, parameter sets before every keyframe, an
// access unit delimiter at the start of each).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testhost/pattern/test_pattern.h"

namespace lumivar::testhost::video {

struct EncoderSettings {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::uint32_t keyint = 60;  // pictures between periodic keyframes
};

struct AccessUnit {
  std::vector<std::uint8_t> data;  // Annex B
  bool keyframe = false;
};

class HevcEncoder {
 public:
  static std::expected<HevcEncoder, std::string> open(const EncoderSettings& settings);

  HevcEncoder(HevcEncoder&&) noexcept;
  HevcEncoder& operator=(HevcEncoder&&) noexcept;
  ~HevcEncoder();

  // One picture of the encoder's size; an IDR when `idr`, else as the
  // keyframe interval has it.
  std::expected<AccessUnit, std::string> encode(const pattern::Yuv420& picture, bool idr);

  const EncoderSettings& settings() const;

 private:
  struct Impl;
  explicit HevcEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::testhost::video
