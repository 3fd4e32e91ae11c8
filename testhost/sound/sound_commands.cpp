/*
 * Turns command-line options into a sound stream description, and runs the sending and microphone
 * sides of the sound commands. The options are parsed once into SoundCliOptions; start_sound()
 * encodes a plan from them and hands it to a SoundSender with its own thread, while client
 * datagrams go through the MicListener. One mutex guards both the current sender and the listener.
 * Senders are destroyed outside that mutex, because their destructor waits for a thread. The host
 * must outlive this object, since the sender keeps using it.
 */
#include "testhost/sound/sound_commands.h"

#include <charconv>
#include <sstream>

#include "testhost/event_log.h"
#include "testhost/sound/wav_file.h"

namespace lumivar::testhost {
namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12x", "" and " 5" fail, as does "-1" for an unsigned type.
  // out is left alone on failure.
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
  std::int64_t ms = 0;
  if (!parse_number(text, ms) || ms < 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

// "0,1,4" → the bit mask of those channels.
bool parse_channels(std::string_view text, std::uint32_t& mask) {
  std::uint32_t m = 0;
  std::size_t at = 0;
  // The bound is <= so that the empty piece after a trailing comma is still parsed and rejected,
  // as in "0,". "0,1,4" gives 1 | 2 | 16 = 19.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    unsigned channel = 0;
    // Shifting a 32-bit value by 32 or more is undefined, so channel 31 is the highest accepted.
    if (!parse_number(text.substr(at, comma - at), channel) || channel >= 32) return false;
    m |= 1u << channel;
    at = comma + 1;
  }
  mask = m;
  return true;
}

// "ON/PERIOD" in packets.
bool parse_gate(std::string_view text, SoundStreamOptions& o) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::size_t on = 0, period = 0;
  // Period 0 is refused because the stream options use it for "no gate". "3/10" sounds packets 0
  // to 2 of each ten.
  if (!parse_number(text.substr(0, slash), on) || !parse_number(text.substr(slash + 1), period) || period == 0) return false;
  o.gate_on = on;
  o.gate_period = period;
  return true;
}

}  // namespace

const char* const kSoundUsage =
    "    [--sound-channels 2|6|8] [--sound-hz F] [--sound-amplitude A] [--sound-on CH,CH...]\n"
    "    [--sound-packets N] [--sound-gate ON/PERIOD] [--sound-jitter-ms N] [--sound-burst-every N]\n"
    "    [--sound-stall-every N] [--sound-stall-ms N] [--sound-bad random|truncated|layout]\n"
    "    [--sound-bad-every N] [--sound-seed N] [--sound-repeat on|off] [--mic-wav FILE]\n";

OptionMatch parse_sound_option(std::string_view arg, const std::function<std::optional<std::string>()>& value,
                               SoundCliOptions& out) {
  if (!arg.starts_with("--sound-") && arg != "--mic-wav") return OptionMatch::NotMine;
  // The value is fetched only after the name matches, so an argument meant for another parser does
  // not use up the one that follows it. An unknown --sound- name still fetches it and ends as
  // Invalid.
  const auto v = value();
  if (!v) return OptionMatch::Invalid;
  SoundStreamOptions& s = out.stream;
  bool ok = false;
  if (arg == "--sound-channels") {
    // The number is stored before its range is checked, so out may hold a rejected value after
    // Invalid.
    ok = parse_number(*v, s.channels) && (s.channels == 2 || s.channels == 6 || s.channels == 8);
    out.channels_given = ok;
  } else if (arg == "--sound-hz") {
    ok = parse_number(*v, s.tone.frequency_hz) && s.tone.frequency_hz > 0;
  } else if (arg == "--sound-amplitude") {
    ok = parse_number(*v, s.tone.amplitude) && s.tone.amplitude >= 0 && s.tone.amplitude <= 1;
  } else if (arg == "--sound-on") {
    ok = parse_channels(*v, s.tone.channel_mask);
  } else if (arg == "--sound-packets") {
    ok = parse_number(*v, s.packets);
  } else if (arg == "--sound-gate") {
    ok = parse_gate(*v, s);
  } else if (arg == "--sound-jitter-ms") {
    ok = parse_ms(*v, s.timing.jitter);
  } else if (arg == "--sound-burst-every") {
    ok = parse_number(*v, s.timing.burst_every);
  } else if (arg == "--sound-stall-every") {
    ok = parse_number(*v, s.timing.stall_every);
  } else if (arg == "--sound-stall-ms") {
    ok = parse_ms(*v, s.timing.stall);
  } else if (arg == "--sound-bad") {
    const auto bad = parse_bad_payload(*v);
    // This choice has no effect until --sound-bad-every is also above 0.
    if (bad) s.bad = *bad;
    ok = bad.has_value();
  } else if (arg == "--sound-bad-every") {
    ok = parse_number(*v, s.bad_every);
  } else if (arg == "--sound-seed") {
    ok = parse_number(*v, s.seed);
  } else if (arg == "--sound-repeat") {
    ok = *v == "on" || *v == "off";
    out.repeat = *v == "on";
  } else if (arg == "--mic-wav") {
    out.mic_wav = *v;
    ok = true;
  }
  return ok ? OptionMatch::Taken : OptionMatch::Invalid;
}

SoundCommands::SoundCommands(SessionHost& host, SoundCliOptions options, std::int64_t clock_offset_ns)
    : host_(host), options_(std::move(options)), clock_offset_ns_(clock_offset_ns) {}

SoundCommands::~SoundCommands() { stop_sound(); }

void SoundCommands::start_sound() {
  // Encoding the whole stream takes time, so it is done before the lock is taken.
  auto plan = plan_sound(options_.stream);
  // Declared before the lock so that it is destroyed after the unlock; joining the old thread then
  // does not hold up other commands. The new sender is already running while the old one stops.
  std::unique_ptr<SoundSender> previous;
  std::lock_guard lock(mutex_);
  previous = std::move(sender_);
  sender_ = std::make_unique<SoundSender>(host_, std::move(plan), clock_offset_ns_, [](const SoundReport& r) {
    emit_event("sound_sent", {{"sent", r.sent}, {"failed", r.failed}, {"bad", r.bad}});
  }, options_.repeat);
}

void SoundCommands::stop_sound() {
  // Outlives the inner block, so the join happens with the mutex released. A stream stopped early
  // still emits "sound_sent".
  std::unique_ptr<SoundSender> sender;
  {
    std::lock_guard lock(mutex_);
    sender = std::move(sender_);
  }
}

void SoundCommands::take_datagram(std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  if (auto seen = mic_.take(datagram)) emit_event("mic_packet", to_json(*seen));
}

void SoundCommands::mic_report() {
  std::lock_guard lock(mutex_);
  auto report = to_json(mic_.summary());
  if (options_.mic_wav) {
    report["wav"] = options_.mic_wav->string();
    // Channel count and rate must match what MicListener's decoder produces: stereo at 48 kHz.
    report["wav_written"] = write_wav_s16(*options_.mic_wav, WavSound{2, 48'000, mic_.pcm()});
  }
  emit_event("mic_report", std::move(report));
}

}  // namespace lumivar::testhost
