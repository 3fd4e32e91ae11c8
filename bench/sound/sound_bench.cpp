// Sound playback on a real PipeWire daemon (a private one, with a null
// sink), at the client's 240-frame node latency:
//   - latency from a sound datagram leaving the (loopback) host to its
//     first sound reaching the sink, p50/p99 over 40 tone onsets, for the
//     client (run_session's loop, Opus decoding, PCM queue, jitter buffer,
//     playback stream) and for pw-play fed the same packets, decoded as
//     they arrive (in passes like the session loop's), on its standard
//     input;
//   - CPU per second of stereo playback: the client's playback thread and
//     its session loop (4 ms passes and decoding), against pw-play's whole
//     process; and Opus decoding alone.
// The sink is read by a real-time capture stream on its monitor, stamped
// with the monotonic clock the host's send times use.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/audio/sound_decoder.h"
#include "client/audio/sound_layout.h"
#include "core/client/client_session.h"
#include "core/support/log.h"
#include "testhost/sound/sound_stream.h"
#include "tests/integration/sound/sound_rig.h"
#include "tests/testkit/pipewire_sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumivar::testhost::PlannedPacket;

// Packets last 20 ms, so 25 of them span 500 ms and 1,000 packets hold 40 tones. gated_plan() and
// latency_of() must use the same period, or send times of silent packets would be matched with
// onsets.
constexpr std::size_t kGate = 25;       // a tone packet every 500 ms
constexpr std::size_t kPackets = 1'000;  // 20 s

// Onsets of sound on the sink's monitor, from a real-time capture stream.
class MonitorOnsets {
 public:
  // The loop thread is already running when the connection is made, so the PipeWire calls after
  // that hold the loop's lock. The stream keeps `this` as callback data, so the object must stay
  // at one address for its whole life.
  MonitorOnsets() {
    loop_ = pw_thread_loop_new("bench-monitor", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_TARGET_OBJECT, lumivar::testkit::kTestSink, PW_KEY_STREAM_CAPTURE_SINK,
                                             "true", PW_KEY_NODE_LATENCY, "128/48000", nullptr);
    stream_ = pw_stream_new(core_, "bench-monitor", props);
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = &MonitorOnsets::on_process;
    pw_stream_add_listener(stream_, &hook_, &events_, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.rate = 48'000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    // The format pod is built inside this buffer and `params` points into it, so both must live
    // until pw_stream_connect() returns.
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // With RT_PROCESS, on_process() runs on PipeWire's real-time data thread rather than the loop
    // thread, so the loop's lock does not guard what it touches; onsets_ has its own mutex for
    // that.
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~MonitorOnsets() {
    // The hook goes first so that destroying the stream calls nothing back. The lock is released
    // before the loop is stopped, because stopping waits for the loop thread, which may need that
    // lock.
    pw_thread_loop_lock(loop_);
    spa_hook_remove(&hook_);
    pw_stream_destroy(stream_);
    pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  std::vector<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(onsets_, {});
  }

 private:
  // An onset is the first left-channel sample above 0.05 while loud_ is false. Detection re-arms
  // after more than 4,800 quiet frames in a row, 100 ms, which fits in the 480 ms of silence
  // between tone packets. The state carries over from buffer to buffer, and each dequeued buffer
  // is queued back.
  static void on_process(void* data) {
    auto* self = static_cast<MonitorOnsets*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    const auto now = Clock::now();
    const spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
      const auto* samples = static_cast<const float*>(d.data) + d.chunk->offset / sizeof(float);
      // A stereo frame is two 4-byte floats, so 8 bytes, as fixed by the format set in the
      // constructor.
      const std::size_t frames = d.chunk->size / 8;
      for (std::size_t i = 0; i < frames; ++i) {
        const float x = std::fabs(samples[2 * i]);
        if (!self->loud_ && x > 0.05f) {
          self->loud_ = true;
          // The buffer's end is taken as `now` and frames are dated back from it: in a 128-frame
          // buffer, frame 0 lies 128 * 1,000,000 / 48,000 = 2,666 us earlier and frame 127 lies 20
          // us earlier.
          const auto at = now - std::chrono::microseconds((frames - i) * 1'000'000 / 48'000);
          std::lock_guard lock(self->mutex_);
          self->onsets_.push_back(at);
        } else if (self->loud_) {
          // A sine falls below 0.01 around its zero crossings, so one quiet sample proves nothing.
          // A sample of 0.01 or more starts the count over.
          self->quiet_ = x < 0.01f ? self->quiet_ + 1 : 0;
          if (self->quiet_ > 4'800) {
            self->loud_ = false;
            self->quiet_ = 0;
          }
        }
      }
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_stream_events events_{};
  spa_hook hook_{};
  // loud_ and quiet_ are touched by on_process() alone and need no lock; onsets_ is shared with
  // take(), under mutex_.
  bool loud_ = false;
  std::size_t quiet_ = 0;
  std::mutex mutex_;
  std::vector<Clock::time_point> onsets_;
};

// CPU time of threads, from the scheduler's own accounting.
std::uint64_t cpu_ns_of(const std::string& task_dir) {
  // The first field of schedstat is the time spent on a CPU, in nanoseconds. If the file cannot be
  // opened, for instance because the thread has just ended, the result is 0.
  std::ifstream in(task_dir + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// Adds up the threads of one process whose name matches, or all of them for an empty name. Threads
// that have ended are no longer listed, so the difference of two readings holds for threads that
// live through both.
std::uint64_t cpu_ns_of_threads(const std::string& proc, const std::string& name) {
  std::uint64_t sum = 0;
  DIR* dir = ::opendir((proc + "/task").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = proc + "/task/" + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string n;
    // getline drops the newline that ends comm, so the names compare equal. The kernel keeps 15
    // characters of a thread name, which "lumivar-session" just fits.
    std::getline(comm, n);
    if (name.empty() || n == name) sum += cpu_ns_of(task);
  }
  ::closedir(dir);
  return sum;
}

std::vector<PlannedPacket> gated_plan() {
  lumivar::testhost::SoundStreamOptions o;
  o.tone = {.frequency_hz = 1000.0, .amplitude = 0.5f};
  o.packets = kPackets;
  o.gate_period = kGate;
  o.gate_on = 1;
  return lumivar::testhost::plan_sound(o);
}

struct Latency {
  double p50_ms = 0, p99_ms = 0, min_ms = 0;
  std::size_t onsets = 0;
};

// Matches each tone packet's send time with the first onset after it.
Latency latency_of(const std::vector<Clock::time_point>& left, std::vector<Clock::time_point> onsets) {
  std::vector<double> ms;
  std::size_t o = 0;
  for (std::size_t k = 0; k < left.size(); k += kGate) {
    while (o < onsets.size() && onsets[o] < left[k]) ++o;
    if (o == onsets.size()) break;
    const double d = std::chrono::duration<double, std::milli>(onsets[o] - left[k]).count();
    // If a tone was never heard, the search lands on the next tone's onset, more than 500 ms away;
    // dropping it keeps a lost tone from counting as a slow one.
    if (d < 480.0) ms.push_back(d);  // an onset before the next tone packet
  }
  Latency l;
  l.onsets = ms.size();
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  // With 40 onsets, p50 is element 20 and p99 is element 40 * 99 / 100 = 39, the last. Up to 100
  // samples, p99 is therefore the maximum.
  l.p50_ms = ms[ms.size() / 2];
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.min_ms = ms.front();
  return l;
}

struct Run {
  Latency latency;
  double playback_cpu_ms_per_s = 0;
  // Stays 0 for pw-play, whose packets are decoded in the bench process; print() then leaves the
  // column out.
  double decode_cpu_ms_per_s = 0;
};

Run run_client() {
  // The whole session as the window runs it.
  lumivar::test::SoundSession session(2, false);
  if (!session.ready()) std::abort();
  MonitorOnsets monitor;
  std::this_thread::sleep_for(500ms);
  const auto self = std::string("/proc/") + std::to_string(::getpid());
  // The counters are cumulative, so they are read once the session has settled and subtracted from
  // a second reading after playback.
  const std::uint64_t audio0 = cpu_ns_of_threads(self, "lumivar-audio");
  const std::uint64_t session0 = cpu_ns_of_threads(self, "lumivar-session");
  const auto t0 = Clock::now();
  lumivar::testhost::SoundSender sender(session.host(), gated_plan(), 0);
  sender.wait(60s);
  // Sound still in the buffers plays out here. The pause lies inside both the CPU reading and
  // `seconds`, so the rate stays consistent.
  std::this_thread::sleep_for(300ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Run r;
  r.playback_cpu_ms_per_s = static_cast<double>(cpu_ns_of_threads(self, "lumivar-audio") - audio0) / 1e6 / seconds;
  r.decode_cpu_ms_per_s = static_cast<double>(cpu_ns_of_threads(self, "lumivar-session") - session0) / 1e6 / seconds;
  r.latency = latency_of(sender.report().left, monitor.take());
  (void)session.finish();
  return r;
}

struct Hosted {
  // Declared before the session so that it is destroyed after it: members go in reverse order.
  std::unique_ptr<lumivar::testhost::TestHost> host;
  std::shared_ptr<lumivar::core::client::ClientSession> session;
};

Hosted connect_hosted() {
  Hosted h;
  h.host = std::make_unique<lumivar::testhost::TestHost>(lumivar::testhost::HostOptions{});
  lumivar::core::client::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = h.host->port();
  params.mode = lumivar::core::Mode{1280, 720, 60};
  auto s = lumivar::core::client::ClientSession::connect(std::move(params), 10s);
  if (!s || !h.host->wait_running(5000ms)) std::abort();
  h.session = std::move(*s);
  return h;
}

Run run_pw_play(lumivar::testkit::PipeWireSandbox& pw) {
  Hosted hosted = connect_hosted();
  Hosted* h = &hosted;
  MonitorOnsets monitor;
  // The raw format given here must match what the feeder writes: interleaved 32-bit floats, two
  // channels. The latency of 240 frames is 5 ms at 48 kHz.
  lumivar::testkit::Background player(
      {"/usr/bin/pw-play", "--raw", "--format", "f32", "--rate", "48000", "--channels", "2", "--latency", "240", "-"},
      pw.env(), lumivar::testkit::Background::Input::Pipe);
  pw.wait_process_node_running(player.pid(), 5s);
  auto decoder = lumivar::client::audio::SoundDecoder::create(2);
  std::vector<float> scratch(2 * lumivar::client::audio::kMaxFrameSamples);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // The same passes as the session loop: a 4 ms wait, then every packet.
    while (!stop.load()) {
      (void)h->session->recv_video(4ms);
      while (auto packet = h->session->recv_audio(0ms)) {
        auto n = decoder->decode(packet->opus, scratch);
        // A packet that fails to decode is skipped, and nothing is written in its place.
        if (!n) continue;
        // `*n` counts samples per channel: a 20 ms packet gives 960, so 960 * 2 * 4 = 7,680 bytes.
        player.write(std::span(reinterpret_cast<const std::uint8_t*>(scratch.data()), *n * 2 * sizeof(float)));
      }
    }
  });
  const auto proc = std::string("/proc/") + std::to_string(player.pid());
  std::this_thread::sleep_for(500ms);
  const std::uint64_t cpu0 = cpu_ns_of_threads(proc, "");
  const auto t0 = Clock::now();
  lumivar::testhost::SoundSender sender(*h->host, gated_plan(), 0);
  sender.wait(60s);
  std::this_thread::sleep_for(300ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Run r;
  r.playback_cpu_ms_per_s = static_cast<double>(cpu_ns_of_threads(proc, "") - cpu0) / 1e6 / seconds;
  r.latency = latency_of(sender.report().left, monitor.take());
  // The feeder uses the decoder, scratch buffer and player by reference, so it must be joined
  // before they go out of scope.
  stop.store(true);
  feeder.join();
  return r;
}

// Opus decoding alone: CPU per second of stereo sound, over the same packets.
double decode_cpu_ms_per_s() {
  lumivar::testhost::SoundStreamOptions o;
  o.tone = {.frequency_hz = 1000.0, .amplitude = 0.5f};
  o.packets = 500;
  const auto plan = lumivar::testhost::plan_sound(o);
  auto decoder = lumivar::client::audio::SoundDecoder::create(2);
  std::vector<float> scratch(2 * lumivar::client::audio::kMaxFrameSamples);
  // The thread's CPU clock leaves out time spent preempted or waiting.
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (int round = 0; round < 4; ++round)
    for (const auto& p : plan) (void)decoder->decode(p.opus, scratch);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double ns = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  // 500 packets of 20 ms are 10 s of sound, decoded four times, hence the division by 40 s.
  return ns / 1e6 / (4 * 10.0);
}

void print(const char* who, const Run& r) {
  std::printf("%-28s onsets %2zu  latency p50 %6.1f ms  p99 %6.1f ms  min %6.1f ms  playback CPU %5.2f ms/s",
              who, r.latency.onsets, r.latency.p50_ms, r.latency.p99_ms, r.latency.min_ms, r.playback_cpu_ms_per_s);
  if (r.decode_cpu_ms_per_s > 0) std::printf("  session (decode) CPU %5.2f ms/s", r.decode_cpu_ms_per_s);
  std::printf("\n");
}

}  // namespace

int main() {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  auto pw = lumivar::testkit::PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = false});
  if (!pw) {
    std::fprintf(stderr, "bench_sound: %s\n", pw.error().c_str());
    return 1;
  }
  (*pw)->use_in_this_process();
  // The sandbox's environment is applied before this, so the contexts made later connect to the
  // private daemon.
  pw_init(nullptr, nullptr);
  std::printf("stereo, 20 ms Opus packets over loopback QUIC, node latency 240/48000, 20 s each\n");
  const Run client = run_client();
  print("client (lumivar-audio)", client);
  const Run peer = run_pw_play(**pw);
  print("pw-play, decoded on arrival", peer);
  std::printf("Opus decoding alone: %.2f ms of CPU per second of stereo sound\n", decode_cpu_ms_per_s());
  // A p50 of 0 means that no onset was matched, which leaves nothing to compare with.
  if (peer.latency.p50_ms > 0)
    std::printf("client added latency over pw-play: p50 %+.1f ms, p99 %+.1f ms; playback CPU ratio %.2f\n",
                client.latency.p50_ms - peer.latency.p50_ms, client.latency.p99_ms - peer.latency.p99_ms,
                peer.playback_cpu_ms_per_s > 0 ? client.playback_cpu_ms_per_s / peer.playback_cpu_ms_per_s : 0.0);
  return 0;
}
