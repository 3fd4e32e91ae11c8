/*
 * Wraps two libopus decoders behind one interface: create() picks multistream or plain stereo from
 * the channel count, and decode() calls whichever one exists. Opus decoders carry state from
 * packet to packet, so one object must serve one stream, with its packets in order.
 */
#include "client/audio/sound_decoder.h"

#include <opus.h>
#include <opus_multistream.h>

#include <limits>

#include "client/audio/jitter_buffer.h"
#include "client/audio/opus_error.h"
#include "client/audio/sound_layout.h"

namespace lumivar::client::audio {

// After a successful create() exactly one of the two pointers is set, and decode() chooses by
// testing the stereo one. The destructor also cleans up when create() returns early.
struct SoundDecoder::Impl {
  std::size_t channels = 0;
  OpusDecoder* stereo = nullptr;
  OpusMSDecoder* surround = nullptr;

  ~Impl() {
    if (stereo != nullptr) opus_decoder_destroy(stereo);
    if (surround != nullptr) opus_multistream_decoder_destroy(surround);
  }
};

SoundDecoder::SoundDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundDecoder::SoundDecoder(SoundDecoder&&) noexcept = default;
SoundDecoder& SoundDecoder::operator=(SoundDecoder&&) noexcept = default;
SoundDecoder::~SoundDecoder() = default;

AppResult<SoundDecoder> SoundDecoder::create(std::size_t channels) {
  auto impl = std::make_unique<Impl>();
  int error = OPUS_OK;
  if (const auto layout = surround_layout(channels)) {
    impl->channels = layout->mapping.size();
    impl->surround = opus_multistream_decoder_create(static_cast<opus_int32>(kSampleRate),
                                                     static_cast<int>(layout->mapping.size()), layout->streams,
                                                     layout->coupled_streams, layout->mapping.data(), &error);
    if (error != OPUS_OK || impl->surround == nullptr)
      return std::unexpected(AppError(opus_error_text("opus_multistream_decoder_create", error)));
  } else {
    // Any count without a surround layout lands here, so asking for 4 channels gives a decoder
    // whose channels() is 2. Size buffers by channels(), not by the requested count.
    impl->channels = 2;
    impl->stereo = opus_decoder_create(static_cast<opus_int32>(kSampleRate), 2, &error);
    if (error != OPUS_OK || impl->stereo == nullptr)
      return std::unexpected(AppError(opus_error_text("opus_decoder_create", error)));
  }
  return SoundDecoder(std::move(impl));
}

std::size_t SoundDecoder::channels() const { return impl_->channels; }

AppResult<std::size_t> SoundDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> pcm) {
  const char* function = impl_->stereo != nullptr ? "opus_decode_float" : "opus_multistream_decode_float";
  // Datagrams are far smaller; a longer span is not an Opus packet.
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
    return std::unexpected(AppError(opus_error_text(function, OPUS_INVALID_PACKET)));
  // libopus counts samples per channel: a span of 11,520 floats with 2 channels gives 5,760. For a
  // lost packet this is also the length to conceal, so the span should then cover just the missing
  // time.
  const int frame_size = static_cast<int>(pcm.size() / impl_->channels);
  // An empty packet is decoded as a lost one: libopus conceals the gap.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const auto length = static_cast<opus_int32>(packet.size());
  const int decoded = impl_->stereo != nullptr
                          ? opus_decode_float(impl_->stereo, data, length, pcm.data(), frame_size, 0)
                          : opus_multistream_decode_float(impl_->surround, data, length, pcm.data(), frame_size, 0);
  if (decoded < 0) return std::unexpected(AppError(opus_error_text(function, decoded)));
  // Still per channel: 960 decoded stereo samples mean 1,920 floats written to pcm.
  return static_cast<std::size_t>(decoded);
}

}  // namespace lumivar::client::audio
