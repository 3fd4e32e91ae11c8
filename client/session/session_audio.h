#pragma once
// The sound side of one session: playback of the host's sound and, when
// asked, the microphone uplink. Each part is optional; one that cannot
// start is logged and the session goes on without it.
//
// This build has no sound output and no microphone capture yet, so both
// report that at start and the host's sound packets are taken and dropped.

#include <memory>

#include "core/client/client_session.h"
#include "core/client/datagram_formats.h"

namespace lumivar::client::session {

class SessionAudio {
 public:
  // Playback at the channel count the host negotiated.
  void start_playback(const core::client::ClientSession& session);
  // The uplink holds its own reference to the session while it runs.
  void start_microphone(const std::shared_ptr<core::client::ClientSession>& session);
  // One host sound packet: decoded and queued for playback, or dropped when
  // there is no playback.
  void play(core::client::AudioPacket packet);
  // Releases the microphone, then the sound decoder, then playback.
  void stop();
};

}  // namespace lumivar::client::session
