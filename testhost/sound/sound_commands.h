#pragma once
// lumivar-testhost's sound options and commands: "sound" sends the tone
// stream the options describe (in the background; "sound_sent" reports it),
// every microphone datagram from the client is decoded ("mic_packet"), and
// "mic_report" sums them up (and writes the decoded sound to --mic-wav).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "testhost/sound/mic_listener.h"
#include "testhost/sound/sound_stream.h"

namespace lumivar::testhost {

struct SoundCliOptions {
  SoundStreamOptions stream;
  bool channels_given = false;  // announce them in the Welcome
  std::optional<std::filesystem::path> mic_wav;
  // Send the planned packets again and again until stopped (a demo's endless
  // beep from a plan of one period).
  bool repeat = false;
};

enum class OptionMatch { NotMine, Taken, Invalid };

// Parses `arg` (taking its value from `value` when it has one) into `out`.
OptionMatch parse_sound_option(std::string_view arg, const std::function<std::optional<std::string>()>& value,
                               SoundCliOptions& out);

extern const char* const kSoundUsage;

class SoundCommands {
 public:
  SoundCommands(SessionHost& host, SoundCliOptions options, std::int64_t clock_offset_ns);
  ~SoundCommands();

  // Starts the stream, replacing one still running.
  void start_sound();
  void stop_sound();
  // A datagram from the client: microphone datagrams are decoded and logged.
  void take_datagram(std::span<const std::uint8_t> datagram);
  void mic_report();

 private:
  SessionHost& host_;
  SoundCliOptions options_;
  std::int64_t clock_offset_ns_;
  std::mutex mutex_;
  std::unique_ptr<SoundSender> sender_;
  MicListener mic_;
};

}  // namespace lumivar::testhost
