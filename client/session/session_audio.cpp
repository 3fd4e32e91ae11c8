/*
 * Passes one session's sound to its playback and uplink parts, held in optionals: play does
 * nothing before start_playback, a microphone that fails leaves mic_ empty, and stop empties both.
 */
#include "client/session/session_audio.h"

namespace lumivar::client::session {

void SessionAudio::start_playback(const core::client::ClientSession& session) {
  sound_.emplace(SessionSound::start(session.host_info.audio_channels));
}

void SessionAudio::start_microphone(const std::shared_ptr<core::client::ClientSession>& session) {
  if (auto started = start_session_mic(session)) mic_.emplace(std::move(*started));
}

void SessionAudio::play(core::client::AudioPacket packet) {
  if (sound_) sound_->play(packet);
}

void SessionAudio::stop() {
  mic_.reset();
  sound_.reset();
}

}  // namespace lumivar::client::session
