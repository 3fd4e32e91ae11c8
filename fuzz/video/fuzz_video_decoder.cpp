// Feeds access units to the software decoder seam, as the session does, and
// checks every picture it hands out: its size fits its bytes, and its bytes
// stay readable after it was displaced from the picture queue, and after
// the decoder that made it is gone (AddressSanitizer reports a picture that
// outlives its memory).
//
// Input: records of a 16-bit little-endian length and that many bytes (the
// last record takes what is left).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "client/video/ffmpeg_log.h"
#include "client/video/software_decoder.h"
#include "core/support/log.h"
#include "core/support/queue.h"

namespace {

using lumivar::client::video::DecodedFrame;
using lumivar::client::video::Rgba;

// Mutated sizes could ask for gigabytes; real streams stay far below this.
constexpr std::int64_t kMaxPixels = 1024 * 1024;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_video_decoder: %s\n", what);
    std::abort();
  }
}

// Reads every byte, so that freed or short memory is caught here.
void inspect(const DecodedFrame& frame) {
  const Rgba* p = std::get_if<Rgba>(&frame);
  check(p != nullptr, "the software decoder made a dmabuf picture");
  check(p->width > 0 && p->height > 0, "empty picture");
  check(p->stride >= p->width * 4 && p->stride % 64 == 0, "stride");
  check(p->data.size() == std::size_t{p->stride} * p->height, "picture bytes do not match its size");
  volatile std::uint8_t sink = 0;
  std::uint8_t sum = 0;
  for (const std::uint8_t b : p->data) sum = static_cast<std::uint8_t>(sum + b);
  sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    lumivar::log::configure(*lumivar::log::Filter::parse("off"), false);
    lumivar::client::video::route_ffmpeg_log();
    return true;
  }();
  (void)quiet;

  auto [frame_tx, frame_rx] = lumivar::core::make_bounded_queue<DecodedFrame>(2);
  {
    auto decoder = lumivar::client::video::SoftwareDecoder::open(kMaxPixels);
    check(decoder.has_value(), "the software decoder does not open");
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
      std::size_t n = rest.size() >= 2 ? std::size_t{rest[0]} | std::size_t{rest[1]} << 8 : 0;
      rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
      n = std::min(n, rest.size());
      auto decoded = (*decoder)->decode(rest.first(n));
      rest = rest.subspan(n);
      if (!decoded || !*decoded) continue;
      inspect(**decoded);
      if (auto displaced = frame_tx.force_send(std::move(**decoded))) inspect(*displaced);
    }
  }
  // The decoder is gone; the pictures it handed over stay whole.
  while (auto picture = frame_rx.try_recv()) inspect(*picture);
  return 0;
}
