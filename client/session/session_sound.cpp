/*
 * Turns the host's sound packets into chunks for the playback thread. start tries playback and
 * decoder independently and keeps whichever came up, play needs both, and a single scratch buffer
 * serves packet after packet. start_session_mic covers the opposite direction with a separate
 * handle, so a microphone failure leaves playback alone.
 */
#include "client/session/session_sound.h"

#include <algorithm>

#include "client/audio/sound_layout.h"
#include "core/client/client_session.h"
#include "core/support/log.h"

namespace lumivar::client::session {
namespace {

constexpr std::string_view kLog = "lumivar_client::session";

}  // namespace

// scratch_ is sized once for the longest frame at this channel count, so play does not have to
// grow it.
SessionSound::SessionSound(std::size_t channels, std::optional<audio::PlaybackHandle> playback,
                           std::optional<audio::SoundDecoder> decoder)
    : channels_(channels),
      playback_(std::move(playback)),
      decoder_(std::move(decoder)),
      scratch_(channels * audio::kMaxFrameSamples, 0.0f) {}

SessionSound SessionSound::start(std::size_t channels) {
  std::optional<audio::PlaybackHandle> playback;
  if (auto started = audio::PlaybackHandle::start(channels)) {
    playback.emplace(std::move(*started));
  } else {
    log::warn(kLog, "audio disabled", log::field("error", started.error()));
  }
  std::optional<audio::SoundDecoder> decoder;
  if (auto created = audio::SoundDecoder::create(channels)) {
    decoder.emplace(std::move(*created));
  } else {
    log::warn(kLog, "opus decoder failed — audio disabled", log::field("error", created.error()));
  }
  return SessionSound(channels, std::move(playback), std::move(decoder));
}

void SessionSound::play(const core::client::AudioPacket& packet) {
  if (!playback_ || !decoder_) return;
  // The host's time stamp and sequence number are not used: the jitter
  // buffer plays in arrival order.
  auto decoded = decoder_->decode(packet.opus, scratch_);
  if (!decoded) {
    log::debug(kLog, "opus decode", log::field("error", decoded.error()));
    return;
  }
  // The decoder counts samples per channel, so 240 in stereo become 480 floats; the cap keeps the
  // copy inside scratch_.
  const std::size_t samples = std::min(*decoded * channels_, scratch_.size());
  // Copied out because the next packet overwrites scratch_ while this chunk may still be waiting
  // in the queue.
  audio::PcmChunk chunk(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(samples));
  // A full queue or a playback thread that has ended drops the chunk.
  (void)playback_->send(std::move(chunk));
}

std::optional<audio::MicHandle> start_session_mic(std::shared_ptr<core::client::ClientSession> session) {
  auto started = audio::MicHandle::start(std::move(session));
  if (!started) {
    log::warn(kLog, "mic uplink disabled", log::field("error", started.error()));
    return std::nullopt;
  }
  return std::move(*started);
}

}  // namespace lumivar::client::session
