/*
 * Owns one libopus encoder for microphone sound; create() configures it and encode() turns one
 * frame into one packet. The encoder keeps state between frames, so they must be passed in
 * recording order.
 */
#include "client/audio/voice_encoder.h"

#include <opus.h>

#include <limits>

#include "client/audio/jitter_buffer.h"
#include "client/audio/opus_error.h"

namespace lumivar::client::audio {

struct VoiceEncoder::Impl {
  OpusEncoder* encoder = nullptr;
  ~Impl() {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
  }
};

VoiceEncoder::VoiceEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VoiceEncoder::VoiceEncoder(VoiceEncoder&&) noexcept = default;
VoiceEncoder& VoiceEncoder::operator=(VoiceEncoder&&) noexcept = default;
VoiceEncoder::~VoiceEncoder() = default;

AppResult<VoiceEncoder> VoiceEncoder::create() {
  auto impl = std::make_unique<Impl>();
  int error = OPUS_OK;
  impl->encoder = opus_encoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kMicChannels),
                                      OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || impl->encoder == nullptr)
    return std::unexpected(AppError("opus encoder: " + opus_error_text("opus_encoder_create", error)));
  // A refused bit rate leaves libopus's default, which still works.
  (void)opus_encoder_ctl(impl->encoder, OPUS_SET_BITRATE_REQUEST, static_cast<opus_int32>(kMicBitrate));
  return VoiceEncoder(std::move(impl));
}

AppResult<std::size_t> VoiceEncoder::encode(std::span<const float> frame, std::span<std::uint8_t> out) {
  // Samples per channel: 1,920 floats give 960. libopus accepts only its fixed frame durations and
  // refuses other lengths, which comes back as an error here.
  const int frame_size = static_cast<int>(frame.size() / kMicChannels);
  // Clamped so that a huge span cannot turn into a negative limit.
  const auto limit = static_cast<opus_int32>(std::min<std::size_t>(out.size(), std::numeric_limits<opus_int32>::max()));
  const opus_int32 produced = opus_encode_float(impl_->encoder, frame.data(), frame_size, out.data(), limit);
  if (produced < 0) return std::unexpected(AppError(opus_error_text("opus_encode_float", produced)));
  return static_cast<std::size_t>(produced);
}

}  // namespace lumivar::client::audio
