#pragma once
// The sound side of one session: playback of the host's sound and, when
// asked, the microphone uplink. Each part is optional; one that cannot
// start is logged and the session goes on without it.

#include <memory>
#include <optional>

#include "client/audio/mic_uplink.h"
#include "client/session/session_sound.h"
#include "core/client/client_session.h"
#include "core/client/datagram_formats.h"

namespace lumivar::client::session {

class SessionAudio {
 public:
  // Playback and the Opus decoder at the channel count the host negotiated.
  void start_playback(const core::client::ClientSession& session);
  // The uplink holds its own reference to the session while it runs.
  void start_microphone(const std::shared_ptr<core::client::ClientSession>& session);
  // One host sound packet: decoded and queued for playback, or dropped when
  // there is no playback or no decoder.
  void play(core::client::AudioPacket packet);
  // Releases the microphone, then the sound decoder, then playback (each
  // thread stopped and joined).
  void stop();

 private:
  std::optional<SessionSound> sound_;
  std::optional<audio::MicHandle> mic_;
};

}  // namespace lumivar::client::session
