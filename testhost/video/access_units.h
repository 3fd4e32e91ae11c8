#pragma once
// HEVC Annex B streams as the test host keeps them: one access unit per
// picture, each opening with an access unit delimiter. Such a file is also
// what FFmpeg's command line reads as a raw "hevc" stream.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace lumivar::testhost::video {

using Bytes = std::vector<std::uint8_t>;

// Cuts a stream before each access unit delimiter; bytes before the first
// one are dropped.
std::vector<Bytes> split_access_units(std::span<const std::uint8_t> stream);

// Whether the access unit holds an IRAP picture (IDR, CRA or BLA) that a
// decoder can start from.
bool is_keyframe(std::span<const std::uint8_t> access_unit);

std::expected<std::vector<Bytes>, std::string> read_access_units(const std::string& path);
bool write_access_units(const std::string& path, std::span<const Bytes> access_units);

}  // namespace lumivar::testhost::video
