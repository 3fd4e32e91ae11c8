/*
 * Wraps libopus encoders and decoders behind one interface for stereo and surround sound. create()
 * picks the plain API for 2 channels and the multistream API for 6 or 8, and encode() and decode()
 * then branch on which handle is set. Both directions share the same layout table, so a packet
 * made here for a channel count can be decoded by a decoder made for that count. Codec state runs
 * from one call to the next, so frames and packets must be passed in stream order.
 */
#include "testhost/sound/opus_sound.h"

#include <opus.h>
#include <opus_multistream.h>

#include <array>

namespace lumivar::testhost {
namespace {

constexpr opus_int32 kRate = 48'000;
// 120 ms at 48 kHz (48 × 120), the longest stretch one Opus packet can hold, counted per channel.
constexpr int kMaxFrame = 5'760;
constexpr std::size_t kMaxPacket = 4'000;

struct Layout {
  int streams;
  int coupled;
  std::array<unsigned char, 8> mapping;
};

std::optional<Layout> surround(std::size_t channels) {
  // A coupled stream carries two channels and the others one, so 4 streams with 2 coupled give 2 ×
  // 2 + 2 = 6 channels. The mapping's last two zeros are padding: libopus reads one entry per
  // channel.
  if (channels == 6) return Layout{4, 2, {0, 1, 2, 3, 4, 5, 0, 0}};
  if (channels == 8) return Layout{5, 3, {0, 1, 2, 3, 4, 5, 6, 7}};
  return std::nullopt;
}

// Constant bit rates that keep every packet well inside one QUIC datagram
// (about 1,200 bytes before the path's MTU is known): 320, 640 and 800
// bytes per 20 ms.
opus_int32 bitrate_for(std::size_t channels) {
  if (channels == 8) return 320'000;
  if (channels == 6) return 256'000;
  return 128'000;
}

}  // namespace

// Owns the libopus handle. After a successful create() exactly one of the two pointers is set, and
// encode() relies on that to choose its call.
struct OpusSoundEncoder::Impl {
  std::size_t channels = 0;
  OpusEncoder* stereo = nullptr;
  OpusMSEncoder* multi = nullptr;
  ~Impl() {
    if (stereo != nullptr) opus_encoder_destroy(stereo);
    if (multi != nullptr) opus_multistream_encoder_destroy(multi);
  }
};

OpusSoundEncoder::OpusSoundEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, because the header only declares it. A moved-from
// object has a null impl_ and must not be used except to be assigned to or destroyed.
OpusSoundEncoder::OpusSoundEncoder(OpusSoundEncoder&&) noexcept = default;
OpusSoundEncoder& OpusSoundEncoder::operator=(OpusSoundEncoder&&) noexcept = default;
OpusSoundEncoder::~OpusSoundEncoder() = default;

std::optional<OpusSoundEncoder> OpusSoundEncoder::create(std::size_t channels) {
  // Impl exists before libopus is called, so an early return frees whatever handle was made.
  auto impl = std::make_unique<Impl>();
  impl->channels = channels;
  int error = OPUS_OK;
  if (const auto layout = surround(channels)) {
    impl->multi = opus_multistream_encoder_create(kRate, static_cast<int>(channels), layout->streams, layout->coupled,
                                                  layout->mapping.data(), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (error != OPUS_OK || impl->multi == nullptr) return std::nullopt;
    opus_multistream_encoder_ctl(impl->multi, OPUS_SET_BITRATE(bitrate_for(channels)));
    // With variable rate off, packets keep the size the bit rate implies: at 128,000 bit/s, 20 ms
    // is 128,000 / 50 / 8 = 320 bytes.
    opus_multistream_encoder_ctl(impl->multi, OPUS_SET_VBR(0));
  } else if (channels == 2) {
    impl->stereo = opus_encoder_create(kRate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (error != OPUS_OK || impl->stereo == nullptr) return std::nullopt;
    opus_encoder_ctl(impl->stereo, OPUS_SET_BITRATE(bitrate_for(channels)));
    opus_encoder_ctl(impl->stereo, OPUS_SET_VBR(0));
  } else {
    return std::nullopt;
  }
  return OpusSoundEncoder(std::move(impl));
}

std::size_t OpusSoundEncoder::channels() const { return impl_->channels; }

Bytes OpusSoundEncoder::encode(std::span<const float> frame) {
  Bytes out(kMaxPacket);
  // libopus counts samples per channel: 1,920 interleaved stereo floats are 960 frames. It accepts
  // only its fixed frame durations and returns a negative code for other lengths, which becomes an
  // empty result.
  const int frames = static_cast<int>(frame.size() / impl_->channels);
  const opus_int32 n =
      impl_->stereo != nullptr
          ? opus_encode_float(impl_->stereo, frame.data(), frames, out.data(), static_cast<opus_int32>(out.size()))
          : opus_multistream_encode_float(impl_->multi, frame.data(), frames, out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct OpusSoundDecoder::Impl {
  std::size_t channels = 0;
  OpusDecoder* stereo = nullptr;
  OpusMSDecoder* multi = nullptr;
  ~Impl() {
    if (stereo != nullptr) opus_decoder_destroy(stereo);
    if (multi != nullptr) opus_multistream_decoder_destroy(multi);
  }
};

OpusSoundDecoder::OpusSoundDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusSoundDecoder::OpusSoundDecoder(OpusSoundDecoder&&) noexcept = default;
OpusSoundDecoder& OpusSoundDecoder::operator=(OpusSoundDecoder&&) noexcept = default;
OpusSoundDecoder::~OpusSoundDecoder() = default;

std::optional<OpusSoundDecoder> OpusSoundDecoder::create(std::size_t channels) {
  auto impl = std::make_unique<Impl>();
  impl->channels = channels;
  int error = OPUS_OK;
  if (const auto layout = surround(channels)) {
    impl->multi = opus_multistream_decoder_create(kRate, static_cast<int>(channels), layout->streams, layout->coupled,
                                                  layout->mapping.data(), &error);
    if (error != OPUS_OK || impl->multi == nullptr) return std::nullopt;
  } else if (channels == 2) {
    impl->stereo = opus_decoder_create(kRate, 2, &error);
    if (error != OPUS_OK || impl->stereo == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return OpusSoundDecoder(std::move(impl));
}

std::size_t OpusSoundDecoder::channels() const { return impl_->channels; }

OpusSoundDecoder::Decoded OpusSoundDecoder::decode(std::span<const std::uint8_t> packet) {
  Decoded out;
  // Sized for the longest packet, since the real length is known only after decoding; for stereo
  // that is 11,520 floats.
  out.samples.resize(static_cast<std::size_t>(kMaxFrame) * impl_->channels);
  // libopus takes a null pointer as a lost packet and fills in concealment sound, so an empty
  // packet is not reported as corrupt.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const auto length = static_cast<opus_int32>(packet.size());
  const int n = impl_->stereo != nullptr
                    ? opus_decode_float(impl_->stereo, data, length, out.samples.data(), kMaxFrame, 0)
                    : opus_multistream_decode_float(impl_->multi, data, length, out.samples.data(), kMaxFrame, 0);
  if (n < 0) {
    out.error = opus_strerror(n);
    out.samples.clear();
    return out;
  }
  // n is frames per channel, so a 20 ms stereo packet shrinks the buffer to 960 × 2 = 1,920
  // floats.
  out.samples.resize(static_cast<std::size_t>(n) * impl_->channels);
  return out;
}

}  // namespace lumivar::testhost
