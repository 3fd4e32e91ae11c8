#pragma once
// WAV files of the tests and the test host: 16-bit or 32-bit float PCM,
// read back as interleaved floats. Recordings still being written (or cut
// off) read up to their last whole frame.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumivar::testhost {

struct WavSound {
  std::size_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;  // interleaved
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// 16-bit PCM: what every player takes.
bool write_wav_s16(const std::filesystem::path& path, const WavSound& sound);

// nullopt when the file is not a PCM (16-bit) or float (32-bit) WAV.
std::optional<WavSound> read_wav(const std::filesystem::path& path, std::string* why = nullptr);

}  // namespace lumivar::testhost
