// lumivar-testhost's sound as a process: the "sound" command streams the
// tone its options describe in the layout it announced, and the client's
// microphone packets come back in its event log and a WAV file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "client/audio/sound_decoder.h"
#include "client/audio/sound_layout.h"
#include "core/client/client_session.h"
#include "testhost/sound/opus_sound.h"
#include "testhost/sound/tone.h"
#include "testhost/sound/wav_file.h"
#include "tests/testkit/child_process.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using testkit::Background;
using testkit::run;

// Reads the host's output line by line until an event with this name turns up. Everything read
// before it is dropped for good, so events must be asked for in the order the host writes them.
std::optional<nlohmann::json> next_event(Background& host, const std::string& name, std::chrono::milliseconds max) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the time left is handed on, so skipped lines share the one bound instead of each
    // starting it afresh.
    const auto line = host.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    // With exceptions turned off, a line that is not JSON parses to a discarded value and is
    // passed over.
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == name) return event;
  }
  return std::nullopt;
}

TEST(TestHostSoundProcess, StreamsTheAnnouncedLayoutAndReportsTheMicrophone) {
  // The process id keeps test processes running at the same time from writing over each other's
  // recording.
  const auto wav = std::filesystem::temp_directory_path() / ("lumivar-mic-" + std::to_string(::getpid()) + ".wav");
  // Port 0 lets the system pick a free port, so the client has to take the real one from the
  // "listening" event. The piped input is what the later say() commands go through.
  Background host({LUMIVAR_TESTHOST, "--listen", "127.0.0.1:0", "--exit-after-ms", "60000", "--sound-channels", "6",
                   "--sound-hz", "700", "--sound-on", "2", "--sound-packets", "50", "--mic-wav", wav.string()},
                  {}, Background::Input::Pipe);
  const auto listening = next_event(host, "listening", 10s);
  ASSERT_TRUE(listening);

  core::client::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = (*listening)["port"].get<std::uint16_t>();
  params.mode = core::Mode{1280, 720, 60};
  params.audio_channels = 6;
  auto session = core::client::ClientSession::connect(std::move(params), 10s);
  ASSERT_TRUE(session) << session.error().debug();
  ASSERT_EQ((*session)->host_info.audio_channels, 6);

  // The host's sound: 5.1, the tone on the centre channel only.
  ASSERT_TRUE(host.say("sound"));
  auto decoder = client::audio::SoundDecoder::create(6);
  ASSERT_TRUE(decoder);
  // Room for the largest frame on all six channels, reused for every packet; only the part just
  // decoded is copied out.
  std::vector<float> scratch(6 * client::audio::kMaxFrameSamples);
  std::vector<float> heard;
  for (int i = 0; i < 50; ++i) {
    auto packet = (*session)->recv_audio(3s);
    ASSERT_TRUE(packet) << "packet " << i;
    auto n = decoder->decode(packet->opus, scratch);
    ASSERT_TRUE(n) << n.error().message();
    heard.insert(heard.end(), scratch.begin(), scratch.begin() + static_cast<long>(*n * 6));
  }
  const auto sent = next_event(host, "sound_sent", 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["sent"], 50);
  // Skips the first 4,800 frames (100 ms at 48 kHz), where the codec is still settling. The
  // samples are interleaved, hence the factor 6, and the subtraction relies on more than that
  // having been heard.
  const std::span<const float> settled(heard.data() + 6 * 4'800, heard.size() - 6 * 4'800);
  EXPECT_NEAR(testhost::estimate_frequency(testhost::channel_of(settled, 6, 2)), 700.0, 2.0);
  // Opus is lossy, so the other channels are held to a small level rather than to exact zero.
  for (std::size_t c : {0u, 1u, 3u, 4u, 5u}) EXPECT_LT(testhost::rms(testhost::channel_of(settled, 6, c)), 0.01) << c;

  // The microphone: 50 packets of a 440 Hz tone.
  auto encoder = testhost::OpusSoundEncoder::create(2);
  testhost::ToneGenerator tone({.frequency_hz = 440.0, .amplitude = 0.4f}, 2);
  for (std::uint32_t seq = 0; seq < 50; ++seq) {
    // Timestamps are in nanoseconds and advance 20 ms a packet, the length of 960 frames at 48
    // kHz; packet 3 carries 1,060,000,000. The median step in the report is checked against this.
    const std::uint64_t at = 1'000'000'000ull + seq * 20'000'000ull;
    ASSERT_TRUE((*session)->send_mic(seq, at, encoder->encode(tone.next(960))));
  }
  // Waiting for all 50 events before asking for the report makes sure that the host has taken
  // every packet it is about to sum up.
  for (std::uint32_t seq = 0; seq < 50; ++seq) {
    const auto packet = next_event(host, "mic_packet", 5s);
    ASSERT_TRUE(packet) << "mic packet " << seq;
    EXPECT_EQ((*packet)["seq"], seq);
    EXPECT_EQ((*packet)["decoded_frames"], 960);
  }
  ASSERT_TRUE(host.say("mic_report"));
  const auto report = next_event(host, "mic_report", 5s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["packets"], 50);
  EXPECT_EQ((*report)["first_seq"], 0);
  EXPECT_EQ((*report)["consecutive"], true);
  EXPECT_DOUBLE_EQ((*report)["step_ms_median"].get<double>(), 20.0);
  EXPECT_NEAR((*report)["frequency_hz"].get<double>(), 440.0, 2.0);
  EXPECT_EQ((*report)["wav_written"], true);
  const auto file = testhost::read_wav(wav);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->channels, 2u);
  // 50 packets of 960 frames make 48,000 frames, one second of sound.
  EXPECT_EQ(file->frames(), 50u * 960);
  std::filesystem::remove(wav);
  host.say("quit");
}

TEST(TestHostSoundProcess, RefusesSoundOptionsItCannotMeet) {
  // Only the first list spells out its type: nested braces alone give the loop nothing to deduce
  // an element type from.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--sound-channels", "4"},
                                             {"--sound-bad", "loud"},
                                             {"--sound-gate", "3"},
                                             {"--sound-on", "0,x"},
                                             {"--sound-hz"}}) {
    std::vector<std::string> argv{LUMIVAR_TESTHOST};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const auto done = run(argv, {}, 10s);
    EXPECT_EQ(done.exit_status, 2) << bad[0];
    // The same usage line is expected whichever option was wrong, including the last case, where
    // the value is missing.
    EXPECT_NE(done.err.find("--sound-channels 2|6|8"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumivar::test
