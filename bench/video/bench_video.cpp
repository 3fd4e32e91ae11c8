// Video benchmarks on the test host's own HEVC stream (the moving pattern
// from libx265, ultrafast, zero latency), printed as a table:
//   - software decode + RGBA conversion per frame (p50/p99/mean) at 720p,
//     1080p and 2160p, side by side in the same run with FFmpeg's command
//     line decoding the same file with the same thread settings into rgba
//     (`ffmpeg -benchmark ... -f null`), and the speed ratio;
//   - at 1080p60 through a whole session on loopback, the time from a
//     frame's last datagram leaving the host to its picture being taken
//     from the session's picture queue.
//
//   bench_video [FRAMES]   (default 240 per size, 120 at 2160p; the streams
//                           are encoded first)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "client/session/run_session.h"
#include "client/video/software_decoder.h"
#include "core/client/client_identity.h"
#include "core/support/log.h"
#include "testhost/pattern/test_pattern.h"
#include "testhost/video/access_units.h"
#include "testhost/video/hevc_encoder.h"
#include "testhost/video/video_stream.h"
#include "bench/support/spread.h"

namespace {

using namespace std::chrono_literals;
using namespace lumivar;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

using lumivar::bench::Spread;
using lumivar::bench::spread;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_video: %s\n", what.c_str());
  std::exit(1);
}

std::string encode_stream(const std::filesystem::path& dir, std::uint32_t width, std::uint32_t height,
                          std::uint32_t kbps, std::uint32_t frames) {
  auto encoder = testhost::video::HevcEncoder::open(
      {.width = width, .height = height, .fps = 60, .bitrate_kbps = kbps, .keyint = 60});
  if (!encoder) fail(encoder.error());
  std::vector<testhost::video::Bytes> units;
  for (std::uint32_t n = 0; n < frames; ++n) {
    auto unit = encoder->encode(testhost::pattern::to_yuv420(testhost::pattern::render(n, width, height)), false);
    if (!unit) fail(unit.error());
    units.push_back(std::move(unit->data));
  }
  const auto path = (dir / (std::to_string(height) + "p.h265")).string();
  if (!testhost::video::write_access_units(path, units)) fail("cannot write " + path);
  return path;
}

// Our seam: each frame's decode() call, conversion included.
Spread decode_with_seam(const std::vector<testhost::video::Bytes>& units) {
  auto decoder = client::video::SoftwareDecoder::open();
  if (!decoder) fail(decoder.error().chain_text());
  std::vector<double> ms;
  for (const auto& unit : units) {
    const auto t0 = Clock::now();
    auto picture = (*decoder)->decode(unit);
    const auto t1 = Clock::now();
    if (!picture || !*picture) fail("a frame did not decode");
    ms.push_back(Ms(t1 - t0).count());
  }
  return spread(ms);
}

// The peer inside the process: FFmpeg's API called directly with the same
// settings, converting into one buffer it keeps (the least a decode loop
// can do); what our seam adds shows as the difference.
Spread decode_with_libav(const std::vector<testhost::video::Bytes>& units) {
  AVCodecContext* codec = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC));
  codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->thread_count = 0;
  codec->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(codec, nullptr, nullptr) < 0) fail("avcodec_open2");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;
  std::vector<std::uint8_t> rgba;
  std::vector<double> ms;
  for (const auto& unit : units) {
    const auto t0 = Clock::now();
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(codec, frame) >= 0) {
      if (scaler == nullptr) {
        scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(scaler, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
        rgba.resize(static_cast<std::size_t>(frame->width) * 4 * static_cast<std::size_t>(frame->height));
      }
      std::uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
      const int strides[4] = {frame->width * 4, 0, 0, 0};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      av_frame_unref(frame);
    }
    ms.push_back(Ms(Clock::now() - t0).count());
  }
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  return spread(ms);
}

// FFmpeg's command line on the same file: its wall time ("rtime") for the
// first `frames` frames, converted to rgba or left as decoded.
double ffmpeg_rtime(const std::string& path, std::size_t frames, bool rgba) {
  const std::string command = "ffmpeg -hide_banner -nostdin -benchmark -threads 0 -thread_type slice -flags low_delay -i '" +
                              path + "' -frames:v " + std::to_string(frames) +
                              (rgba ? " -sws_flags neighbor -pix_fmt rgba" : "") + " -f null - 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) fail("cannot run ffmpeg");
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  if (::pclose(out) != 0) fail("ffmpeg failed:\n" + text);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("rtime=([0-9.]+)s"))) fail("no rtime in ffmpeg's output:\n" + text);
  return std::stod(m[1]) * 1000;
}

// Per frame, without its start-up: the difference of a long and a short run.
double ffmpeg_per_frame_ms(const std::string& path, std::size_t frames, bool rgba) {
  const std::size_t head = 10;
  return (ffmpeg_rtime(path, frames, rgba) - ffmpeg_rtime(path, head, rgba)) / static_cast<double>(frames - head);
}

// 1080p60 through a whole session: the host replays the stream at 60 fps;
// a consumer waiting on the picture queue notes when each picture arrives.
Spread shard_to_picture(const std::string& path, std::size_t frames) {
  testhost::HostOptions options;
  options.welcome.mode = core::Mode{1920, 1080, 60};
  testhost::TestHost host(options);
  auto identity = core::client::generate_client_identity();
  if (!identity) fail(identity.error());
  client::session::SessionRequest request;
  request.addr = "127.0.0.1";
  request.port = host.port();
  request.cert_pem = identity->cert_pem;
  request.key_pem = identity->key_pem;
  request.mode = core::Mode{1920, 1080, 60};
  auto [ui_tx, ui_rx] = core::make_unbounded_queue<client::session::SessionMsg>();
  auto [frame_tx, frame_rx] = core::make_bounded_queue<client::video::DecodedFrame>(client::session::kDecodedFrameQueueCapacity);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread session([&, request = std::move(request), ui_tx = std::move(ui_tx), frame_tx = std::move(frame_tx)]() mutable {
    client::session::run_session(std::move(request), std::move(ui_tx), std::move(frame_tx), stop);
  });
  auto connected = ui_rx.recv_for(10s);
  if (!connected || !std::holds_alternative<client::session::Connected>(*connected)) fail("no session");
  connected = {};

  std::vector<std::optional<Clock::time_point>> arrived(frames);
  std::thread consumer([&] {
    while (auto picture = frame_rx.recv()) {
      const auto at = Clock::now();
      const auto& p = std::get<client::video::Rgba>(*picture);
      const auto n = testhost::pattern::read_frame_number(p.data, p.stride, p.width, p.height);
      if (n && *n < frames) arrived[*n] = at;
    }
  });
  std::vector<testhost::Clock::time_point> sent;
  testhost::video::VideoStreamOptions stream;
  stream.file = path;
  stream.frames = frames;
  stream.fps = 60;
  if (!testhost::video::stream_video(host, stream, {}, &sent).ok) fail("the host could not stream");
  std::this_thread::sleep_for(300ms);
  stop->store(true);
  session.join();
  consumer.join();
  std::vector<double> ms;
  for (std::size_t n = 0; n < frames; ++n) {
    if (arrived[n]) ms.push_back(Ms(*arrived[n] - sent[n]).count());
  }
  std::printf("  pictures taken: %zu of %zu\n", ms.size(), frames);
  return spread(ms);
}

}  // namespace

int main(int argc, char** argv) {
  log::configure(*log::Filter::parse("warn,ffmpeg=off"), false);
  const std::uint32_t frames = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 240;
  constexpr int kRounds = 5;
  const auto dir = std::filesystem::temp_directory_path() / ("lumivar-bench-video-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  struct Size {
    std::uint32_t width, height, kbps;
  };
  const Size sizes[] = {{1280, 720, 10'000}, {1920, 1080, 20'000}, {3840, 2160, 50'000}};
  std::string stream_1080p;
  std::printf("software decode + RGBA per frame (ms), threads 0 (auto), slice threading, low delay;\n"
              "best of %d rounds, each round: our seam, FFmpeg's API in a plain loop, the ffmpeg command line\n"
              "(rgba, and for reference left as decoded yuv), all on the same file\n", kRounds);
  std::printf("%-10s %4s | %-22s | %-22s | %-13s | %s\n", "", "", "our seam", "libav loop", "ffmpeg CLI", "speed");
  std::printf("%-10s %4s | %6s %6s %8s | %6s %6s %8s | %6s %6s | %s\n", "stream", "n", "p50", "p99", "mean", "p50", "p99",
              "mean", "rgba", "yuv", "vs loop, vs CLI");
  for (const Size& s : sizes) {
    const std::uint32_t n = s.height > 1080 ? std::max(20u, frames / 2) : frames;
    const auto path = encode_stream(dir, s.width, s.height, s.kbps, n);
    if (s.height == 1080) stream_1080p = path;
    auto units = testhost::video::read_access_units(path);
    if (!units) fail(units.error());
    (void)decode_with_seam(*units);  // warm-up
    Spread ours{1e18, 1e18, 1e18}, loop{1e18, 1e18, 1e18};
    double cli = 1e18, cli_yuv = 1e18;
    for (int round = 0; round < kRounds; ++round) {
      const Spread seam_run = decode_with_seam(*units);
      if (seam_run.mean < ours.mean) ours = seam_run;
      const Spread loop_run = decode_with_libav(*units);
      if (loop_run.mean < loop.mean) loop = loop_run;
      cli = std::min(cli, ffmpeg_per_frame_ms(path, n, true));
      cli_yuv = std::min(cli_yuv, ffmpeg_per_frame_ms(path, n, false));
    }
    std::printf("%4ux%-5u %4u | %6.2f %6.2f %8.2f | %6.2f %6.2f %8.2f | %6.2f %6.2f | %.2fx, %.2fx\n", s.width, s.height, n,
                ours.p50, ours.p99, ours.mean, loop.p50, loop.p99, loop.mean, cli, cli_yuv, loop.mean / ours.mean,
                cli / ours.mean);
  }
  std::printf("\nlast datagram sent -> picture taken from the queue, 1080p60 (ms)\n");
  const Spread latency = shard_to_picture(stream_1080p, frames);
  std::printf("  p50 %.2f  p99 %.2f  mean %.2f\n", latency.p50, latency.p99, latency.mean);
  std::filesystem::remove_all(dir);
  return 0;
}
