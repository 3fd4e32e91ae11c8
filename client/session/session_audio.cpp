#include "client/session/session_audio.h"

#include "core/support/log.h"

namespace lumivar::client::session {
namespace {

constexpr std::string_view kLog = "lumivar_client::session";

}  // namespace

void SessionAudio::start_playback(const core::client::ClientSession&) {
  log::warn(kLog, "audio disabled", log::field("error", std::string_view("this build has no sound output")));
}

void SessionAudio::start_microphone(const std::shared_ptr<core::client::ClientSession>&) {
  log::warn(kLog, "mic uplink disabled", log::field("error", std::string_view("this build has no microphone capture")));
}

void SessionAudio::play(core::client::AudioPacket) {}

void SessionAudio::stop() {}

}  // namespace lumivar::client::session
