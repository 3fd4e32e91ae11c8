/*
 * Cuts HEVC Annex B streams into access units and loads and stores them as plain files. One scan,
 * for_each_nal, finds the start codes; splitting looks for delimiters in it and is_keyframe for
 * IRAP types. Writing joins the units with nothing between them, so reading depends on each one
 * opening with its own delimiter.
 */
#include "testhost/video/access_units.h"

#include <fstream>
#include <iterator>

namespace lumivar::testhost::video {
namespace {

constexpr int kAccessUnitDelimiter = 35;
constexpr int kFirstIrap = 16;  // BLA_W_LP
constexpr int kLastIrap = 21;   // CRA_NUT

// Calls `on_nal` with the offset of each NAL unit's start code and its type.
template <typename F>
void for_each_nal(std::span<const std::uint8_t> s, F&& on_nal) {
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    // A zero before the three-byte code belongs to a four-byte one: 00 00 00 01 at offset 100
    // matches at 101 and is reported as 100.
    const std::size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
    // The type is the six bits below the header byte's top bit: 0x46 gives 35, the delimiter.
    on_nal(start, (s[i + 3] >> 1) & 0x3f);
    // With the loop's own increment this steps over the start code.
    i += 2;
  }
}

}  // namespace

std::vector<Bytes> split_access_units(std::span<const std::uint8_t> stream) {
  std::vector<std::size_t> starts;
  for_each_nal(stream, [&](std::size_t at, int type) {
    if (type == kAccessUnitDelimiter) starts.push_back(at);
  });
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
  bool irap = false;
  for_each_nal(access_unit, [&](std::size_t, int type) { irap = irap || (type >= kFirstIrap && type <= kLastIrap); });
  return irap;
}

std::expected<std::vector<Bytes>, std::string> read_access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto units = split_access_units(all);
  if (units.empty()) return std::unexpected(path + " holds no access units");
  return units;
}

bool write_access_units(const std::string& path, std::span<const Bytes> access_units) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Bytes& unit : access_units) out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  // Flushing first lets an error in the buffered bytes show in the result.
  return static_cast<bool>(out.flush());
}

}  // namespace lumivar::testhost::video
