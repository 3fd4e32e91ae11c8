/*
 * Writes interleaved float samples as a 16-bit WAV and reads 16-bit or 32-bit float WAVs back. The
 * writer builds the whole file in memory, a 44-byte header and then the samples. The reader loads
 * the whole file and walks its chunks: fmt sets the channels, rate and sample format, and data,
 * which has to come after it, is decoded and ends the walk. Other chunks are skipped by their
 * size.
 */
#include "testhost/sound/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/support/byte_order.h"

namespace lumivar::testhost {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Copies the four letters without the string's terminating zero.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// A caller that passed no string gets no reason. read_wav ignores the result and returns nullopt
// itself.
bool fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

bool write_wav_s16(const std::filesystem::path& path, const WavSound& sound) {
  const auto data_bytes = static_cast<std::uint32_t>(sound.samples.size() * 2);
  std::vector<std::uint8_t> out;
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36. 200 samples are 400 data bytes, so 436 is written.
  core::bytes::append_le(out, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  core::bytes::append_le(out, std::uint32_t{16});
  core::bytes::append_le(out, kFormatPcm);
  core::bytes::append_le(out, static_cast<std::uint16_t>(sound.channels));
  core::bytes::append_le(out, sound.rate);
  core::bytes::append_le(out, static_cast<std::uint32_t>(sound.rate * sound.channels * 2));
  core::bytes::append_le(out, static_cast<std::uint16_t>(sound.channels * 2));
  core::bytes::append_le(out, std::uint16_t{16});
  put_tag(out, "data");
  core::bytes::append_le(out, data_bytes);
  for (float x : sound.samples) {
    // Without the clamp a sample of 1.5 would scale past what 16 bits hold.
    const float clamped = std::clamp(x, -1.0f, 1.0f);
    core::bytes::append_le(out, static_cast<std::int16_t>(std::lround(clamped * 32767.0f)));
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

std::optional<WavSound> read_wav(const std::filesystem::path& path, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::span<const std::uint8_t> all(bytes);
  // A file that could not be opened gives no bytes and is refused here too. The length test comes
  // first so that the comparisons stay inside the buffer.
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 || std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
    fail(why, "not a RIFF/WAVE file");
    return std::nullopt;
  }
  WavSound sound;
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  std::size_t at = 12;
  while (at + 8 <= all.size()) {
    const std::uint32_t size = core::bytes::read_le<std::uint32_t>(all, at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(all.data() + at, "fmt ", 4) == 0 && body + 16 <= all.size()) {
      format = core::bytes::read_le<std::uint16_t>(all, body);
      sound.channels = core::bytes::read_le<std::uint16_t>(all, body + 2);
      sound.rate = core::bytes::read_le<std::uint32_t>(all, body + 4);
      bits = core::bytes::read_le<std::uint16_t>(all, body + 14);
      // The extensible form names the real format in its sub-format GUID.
      if (format == kFormatExtensible && size >= 40 && body + 26 <= all.size())
        format = core::bytes::read_le<std::uint16_t>(all, body + 24);
    } else if (std::memcmp(all.data() + at, "data", 4) == 0) {
      if (sound.channels == 0) {
        fail(why, "data before fmt");
        return std::nullopt;
      }
      // A recorder stopped abruptly may leave the size unset: read to the end.
      const std::size_t end = std::min<std::size_t>(all.size(), size == 0 || size == 0xFFFFFFFFu ? all.size() : body + size);
      const std::size_t width = bits / 8;
      // Past this check the width is 2 or 4 bytes and, with the channel test above, frame_bytes
      // below cannot be zero.
      if (!((format == kFormatPcm && bits == 16) || (format == kFormatFloat && bits == 32))) {
        fail(why, "neither 16-bit PCM nor 32-bit float");
        return std::nullopt;
      }
      const std::size_t frame_bytes = width * sound.channels;
      // Dividing and multiplying back drops a partial last frame: 10 bytes of 16-bit stereo, 4 per
      // frame, give 8.
      const std::size_t usable = (end - body) / frame_bytes * frame_bytes;
      sound.samples.reserve(usable / width);
      for (std::size_t p = body; p < body + usable; p += width) {
        if (width == 2) {
          sound.samples.push_back(static_cast<float>(core::bytes::read_le<std::int16_t>(all, p)) / 32768.0f);
        } else {
          // The bits are read as a little-endian integer and then copied unchanged into the float.
          const std::uint32_t raw = core::bytes::read_le<std::uint32_t>(all, p);
          float x = 0;
          std::memcpy(&x, &raw, sizeof x);
          sound.samples.push_back(x);
        }
      }
      return sound;
    }
    // Chunks are padded to an even length that their size does not count: a body of 5 bytes moves
    // on by 6.
    at = body + size + (size & 1u);
  }
  fail(why, "no data chunk");
  return std::nullopt;
}

}  // namespace lumivar::testhost
