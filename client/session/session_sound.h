#pragma once
// The session thread's side of sound: it starts the playback thread and the
// Opus decoder for the negotiated channel count, decodes each sound packet
// the host sends into one chunk for playback, and starts the microphone
// uplink when asked. Start-up failures only disable their part (a WARN);
// a packet that does not decode is dropped (a DEBUG).

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "client/audio/mic_uplink.h"
#include "client/audio/playback.h"
#include "client/audio/sound_decoder.h"
#include "core/client/datagram_formats.h"

namespace lumivar::core::client {
class ClientSession;
}

namespace lumivar::client::session {

class SessionSound {
 public:
  // Starts playback, then creates the decoder whether playback started or
  // not: WARN "audio disabled" or "opus decoder failed — audio disabled".
  static SessionSound start(std::size_t channels);

  SessionSound(SessionSound&&) noexcept = default;
  SessionSound& operator=(SessionSound&&) = delete;
  // Releases the scratch buffer, destroys the decoder, then stops and joins
  // the playback thread.
  ~SessionSound() = default;

  // Decodes one packet and queues its sound without waiting; without
  // playback or decoder the packet is dropped.
  void play(const core::client::AudioPacket& packet);

 private:
  SessionSound(std::size_t channels, std::optional<audio::PlaybackHandle> playback,
               std::optional<audio::SoundDecoder> decoder);

  std::size_t channels_;
  // Released in reverse: the scratch buffer, the decoder, the playback thread.
  std::optional<audio::PlaybackHandle> playback_;
  std::optional<audio::SoundDecoder> decoder_;
  std::vector<float> scratch_;  // channels × the longest Opus frame
};

// Starts the microphone uplink with a further reference to the session:
// WARN "mic uplink disabled" and nothing when its thread cannot start.
std::optional<audio::MicHandle> start_session_mic(std::shared_ptr<core::client::ClientSession> session);

}  // namespace lumivar::client::session
