#include "testhost/video/video_stream.h"

#include <optional>
#include <random>
#include <thread>

#include "testhost/pattern/test_pattern.h"
#include "testhost/video/access_units.h"
#include "testhost/video/hevc_encoder.h"

namespace lumivar::testhost::video {
namespace {

// Where each frame's pictures come from: the encoder, or a stored stream.
class Source {
 public:
  Source(SessionHost& host, const VideoStreamOptions& options) : host_(host), options_(options) {}

  std::optional<std::string> open() {
    if (options_.file.empty()) return std::nullopt;
    auto units = read_access_units(options_.file);
    if (!units) return units.error();
    replay_ = std::move(*units);
    return std::nullopt;
  }

  // Frame n's access unit; `on_request` is set when it is an IDR that
  // answers a keyframe request.
  std::expected<Bytes, std::string> next(std::uint32_t n, bool& on_request) {
    on_request = false;
    if (!replay_.empty()) return replay_[n % replay_.size()];
    const core::Mode mode = host_.current_mode();
    if (!encoder_ || encoder_->settings().width != mode.width || encoder_->settings().height != mode.height) {
      auto opened = HevcEncoder::open({.width = mode.width, .height = mode.height, .fps = options_.fps,
                                       .bitrate_kbps = options_.bitrate_kbps, .keyint = options_.keyint});
      if (!opened) return std::unexpected(opened.error());
      encoder_.emplace(std::move(*opened));
    }
    const auto picture = pattern::to_yuv420(pattern::render(n, mode.width, mode.height));
    // Requests that came while the last picture was out are all answered by one IDR.
    const std::size_t requests = host_.keyframe_requests();
    on_request = requests > answered_;
    answered_ = requests;
    auto unit = encoder_->encode(picture, on_request);
    if (!unit) return std::unexpected(unit.error());
    return std::move(unit->data);
  }

 private:
  SessionHost& host_;
  const VideoStreamOptions& options_;
  std::vector<Bytes> replay_;
  std::optional<HevcEncoder> encoder_;
  std::size_t answered_ = 0;
};

}  // namespace

Bytes spoil_access_unit(Bytes unit, Damage damage, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  switch (damage) {
    case Damage::Corrupt:
      // Past the delimiter and the parameter sets' first bytes, so that the
      // slices themselves are hit.
      for (std::size_t i = unit.size() / 8; i < unit.size(); i += 61) unit[i] ^= static_cast<std::uint8_t>(rng() | 1);
      break;
    case Damage::Truncate: unit.resize(unit.size() / 3); break;
    case Damage::Random:
      for (auto& b : unit) b = static_cast<std::uint8_t>(rng());
      break;
  }
  return unit;
}

VideoStreamReport stream_video(SessionHost& host, const VideoStreamOptions& options, const Faults& faults,
                               std::vector<Clock::time_point>* last_sent) {
  VideoStreamReport report;
  Source source(host, options);
  if (auto failed = source.open()) {
    report.error = *failed;
    return report;
  }
  const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1u, options.fps);
  const auto start = Clock::now();
  for (std::uint32_t n = 0; n < options.frames; ++n) {
    std::this_thread::sleep_until(start + gap * n);
    SentFrame frame;
    frame.frame_index = n;
    // Captured now: before encoding, as a host captures and then encodes.
    frame.capture_time_ns = host.host_clock_ns();
    bool on_request = false;
    auto unit = source.next(n, on_request);
    if (!unit) {
      report.error = unit.error();
      return report;
    }
    frame.data = std::move(*unit);
    if (on_request) report.keyframes_on_request.push_back(n);
    if (const auto d = options.damage.find(n); d != options.damage.end()) {
      frame.data = spoil_access_unit(std::move(frame.data), d->second, faults.seed ^ n);
    }
    // Each frame draws its own losses from the one seed.
    Faults frame_faults = faults;
    frame_faults.seed = faults.seed * 1'000'003 + n;
    if (!host.send_frames(std::span(&frame, 1), frame_faults, std::chrono::microseconds{0}, last_sent)) {
      report.error = "data-plane send failed";
      return report;
    }
    ++report.frames_sent;
  }
  report.ok = true;
  return report;
}

}  // namespace lumivar::testhost::video
