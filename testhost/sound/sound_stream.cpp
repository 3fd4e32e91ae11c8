/*
 * Plans a test sound stream in full and then plays it out on a background thread. plan_sound()
 * generates and encodes the packets, damages chosen ones and gives each a send time from
 * sound_send_times(); SoundSender then waits for each time, stamps the packet and passes it to the
 * host. The plan does not change once the thread runs, so it is read without a lock, while the
 * stop flag, the done flag and the final report share a mutex. A condition variable serves both to
 * stop the thread and to tell waiters it has finished.
 */
#include "testhost/sound/sound_stream.h"

#include <algorithm>

#include "core/support/byte_order.h"
#include "testhost/session/host_session.h"

namespace lumivar::testhost {
namespace {

using std::chrono::microseconds;
constexpr microseconds kPacketTime{20'000};
constexpr std::size_t kBurstPackets = 5;

std::uint64_t host_wall_ns(std::int64_t offset) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(now.count() + offset);
}

// With gate_on 3 and gate_period 10, packets 0 to 2 and 10 to 12 sound. The zero test also keeps
// the modulo from dividing by zero.
bool toned(const SoundStreamOptions& o, std::size_t i) { return o.gate_period == 0 || i % o.gate_period < o.gate_on; }

// A channel count whose packets the client's decoder for `channels` would
// not expect.
std::size_t other_layout(std::size_t channels) { return channels == 2 ? 6 : 2; }

}  // namespace

std::optional<BadPayload> parse_bad_payload(std::string_view name) {
  if (name == "random") return BadPayload::Random;
  if (name == "truncated") return BadPayload::Truncated;
  if (name == "layout") return BadPayload::WrongLayout;
  if (name == "none") return BadPayload::None;
  return std::nullopt;
}

// Jitter, bursts and stalls are applied in that order, and each can only delay a packet. The
// closing pass takes a running maximum, because a late packet may otherwise be due after its
// successor.
std::vector<microseconds> sound_send_times(std::size_t packets, const SoundTiming& timing, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto jitter_us = std::chrono::duration_cast<microseconds>(timing.jitter).count();
  // The distribution needs an upper bound no lower than 0, hence the max for a negative jitter.
  std::uniform_int_distribution<long> late(0, std::max<long>(0, jitter_us));
  std::vector<microseconds> at(packets);
  for (std::size_t i = 0; i < packets; ++i) at[i] = kPacketTime * static_cast<long>(i) + microseconds(late(rng));
  if (timing.burst_every > 0) {
    for (std::size_t end = timing.burst_every - 1; end < packets; end += timing.burst_every) {
      // With burst_every 10 and no jitter, end is 9 and first is 5, so packets 5 to 8 are held
      // until packet 9 leaves at 180 ms. Near the start the group is cut off at packet 0.
      const std::size_t first = end + 1 >= kBurstPackets ? end + 1 - kBurstPackets : 0;
      for (std::size_t i = first; i < end; ++i) at[i] = std::max(at[i], at[end]);
    }
  }
  if (timing.stall_every > 0) {
    const auto stall = std::chrono::duration_cast<microseconds>(timing.stall);
    for (std::size_t s = timing.stall_every - 1; s < packets; s += timing.stall_every) {
      const microseconds from = kPacketTime * static_cast<long>(s);
      // With stall_every 10 and a 60 ms stall, from is 180 ms: packets 9, 10 and 11 move to 240
      // ms, and packet 12, due at 240 ms, ends the loop.
      for (std::size_t i = s; i < packets && at[i] < from + stall; ++i) at[i] = from + stall;
    }
  }
  // Datagrams leave in order.
  for (std::size_t i = 1; i < packets; ++i) at[i] = std::max(at[i], at[i - 1]);
  return at;
}

std::vector<PlannedPacket> plan_sound(const SoundStreamOptions& o) {
  auto encoder = OpusSoundEncoder::create(o.channels);
  if (!encoder) return {};
  std::optional<OpusSoundEncoder> foreign;
  std::optional<ToneGenerator> foreign_tone;
  if (o.bad == BadPayload::WrongLayout) {
    foreign = OpusSoundEncoder::create(other_layout(o.channels));
    foreign_tone.emplace(o.tone, other_layout(o.channels));
  }
  ToneGenerator tone(o.tone, o.channels);
  // Seeded differently from the schedule's generator, so random payloads and jitter do not draw
  // the same sequence.
  std::mt19937_64 rng(o.seed ^ 0x5A5A5A5Aull);
  const auto times = sound_send_times(o.packets, o.timing, o.seed);
  std::vector<PlannedPacket> plan(o.packets);
  std::vector<float> frame(kSoundFrameFrames * o.channels);
  for (std::size_t i = 0; i < o.packets; ++i) {
    tone.fill(frame);
    // Silent packets are encoded and sent too, so the gate changes neither the packet count nor
    // the schedule.
    if (!toned(o, i)) std::fill(frame.begin(), frame.end(), 0.0f);
    PlannedPacket& p = plan[i];
    p.send_at = times[i];
    // Encoded even when about to be replaced, so the encoder's state and the later good packets
    // are the same as in a stream without damage.
    p.opus = encoder->encode(frame);
    // With bad_every 5 this picks packets 4, 9, 14 and so on.
    const bool bad = o.bad != BadPayload::None && o.bad_every > 0 && i % o.bad_every == o.bad_every - 1;
    if (!bad) continue;
    p.bad = true;
    switch (o.bad) {
      case BadPayload::Random: {
        std::uniform_int_distribution<std::size_t> length(8, 160);
        p.opus.resize(length(rng));
        for (auto& b : p.opus) b = static_cast<std::uint8_t>(rng());
        break;
      }
      case BadPayload::Truncated:
        // A 320-byte packet keeps its first 160 bytes; at least one byte is kept so the payload is
        // not empty.
        p.opus.resize(std::max<std::size_t>(1, p.opus.size() / 2));
        break;
      case BadPayload::WrongLayout:
        p.opus = foreign->encode(foreign_tone->next(kSoundFrameFrames));
        break;
      case BadPayload::None:
        break;
    }
  }
  return plan;
}

Bytes sound_datagram(std::uint32_t seq, std::uint64_t timestamp_ns, std::span<const std::uint8_t> opus) {
  Bytes d{0xC9};
  core::bytes::append_le(d, seq);
  core::bytes::append_le(d, timestamp_ns);
  d.insert(d.end(), opus.begin(), opus.end());
  return d;
}

SoundSender::SoundSender(SessionHost& host, std::vector<PlannedPacket> plan, std::int64_t clock_offset_ns,
                         std::function<void(const SoundReport&)> on_done, bool repeat)
    : host_(host),
      plan_(std::move(plan)),
      clock_offset_ns_(clock_offset_ns),
      on_done_(std::move(on_done)),
      repeat_(repeat && !plan_.empty()) {
  // Started in the constructor body, once the members run() reads are initialised. repeat_ is
  // false for an empty plan, which keeps run() from taking a remainder by zero.
  thread_ = std::thread([this] { run(); });
}

SoundSender::~SoundSender() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that run() cannot miss it between testing the flag and going to
    // sleep. A repeating sender ends only this way.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SoundSender::run() {
  const auto start = std::chrono::steady_clock::now();
  SoundReport report;
  // A repeated plan starts again one packet time after its last packet; the
  // sequence numbers go on counting. Only the first pass is recorded.
  const microseconds period = plan_.empty() ? microseconds{0} : plan_.back().send_at + kPacketTime;
  // For 250 steady packets the last is due at 4,980 ms, so the period is 5,000 ms and the second
  // pass opens at that time with sequence number 250.
  for (std::size_t n = 0; n < plan_.size() || repeat_; ++n) {
    const std::size_t i = n % plan_.size();
    const auto pass = static_cast<long>(n / plan_.size());
    {
      std::unique_lock lock(mutex_);
      // Waiting for a time counted from start, not for a gap, keeps sending delays from adding up.
      // A true result means stop; a time-out means the packet is due.
      if (changed_.wait_until(lock, start + plan_[i].send_at + period * pass, [this] { return stop_; })) break;
    }
    // The time stamp is read here, at sending, so it shows the real departure and not the planned
    // one.
    const bool ok = host_.send_datagram(sound_datagram(static_cast<std::uint32_t>(n), host_wall_ns(clock_offset_ns_), plan_[i].opus));
    if (pass != 0) continue;
    report.left.push_back(std::chrono::steady_clock::now());
    ++(ok ? report.sent : report.failed);
    if (plan_[i].bad) report.bad.push_back(i);
  }
  // Runs on this thread without the mutex and before done_ is set, so a successful wait() means
  // the callback has returned. The callback must not destroy the sender, which would join its own
  // thread.
  if (on_done_) on_done_(report);
  {
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
    done_ = true;
  }
  changed_.notify_all();
}

bool SoundSender::wait(std::chrono::milliseconds max) {
  std::unique_lock lock(mutex_);
  // For a repeating sender this times out, as done_ stays false until it is stopped.
  return changed_.wait_for(lock, max, [this] { return done_; });
}

SoundReport SoundSender::report() {
  std::lock_guard lock(mutex_);
  // Holds default values until run() has finished.
  return report_;
}

}  // namespace lumivar::testhost
