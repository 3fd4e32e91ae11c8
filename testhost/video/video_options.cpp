/*
 * Turns the video options' text into VideoStreamOptions fields. parse_video_option handles one
 * name and value per call, and the damage options go through parse_frame_list to mark single
 * frames.
 */
#include "testhost/video/video_options.h"

#include <charconv>

namespace lumivar::testhost::video {
namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // Parsed into a local first, so out keeps its old value when the text is refused.
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_frame_list(std::string_view text) {
  std::vector<std::uint32_t> frames;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::uint32_t n = 0;
    // Without a comma, substr takes the rest. 3,7 yields 3 and then 7; an empty piece between two
    // commas refuses the whole list.
    if (!parse_number(text.substr(0, comma), n)) return std::nullopt;
    frames.push_back(n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (frames.empty()) return std::nullopt;
  return frames;
}

std::optional<bool> parse_video_option(std::string_view arg, std::string_view value, VideoStreamOptions& options) {
  if (arg == "--video-file") {
    options.file = value;
    return !value.empty();
  }
  if (arg == "--keyint") return parse_number(value, options.keyint) && options.keyint > 0;
  if (arg == "--bitrate-kbps") return parse_number(value, options.bitrate_kbps) && options.bitrate_kbps > 0;
  std::optional<Damage> damage;
  if (arg == "--corrupt-au") damage = Damage::Corrupt;
  if (arg == "--truncate-au") damage = Damage::Truncate;
  if (arg == "--random-au") damage = Damage::Random;
  if (!damage) return std::nullopt;
  const auto frames = parse_frame_list(value);
  if (!frames) return false;
  // A frame holds one kind of damage: naming it again in a later option replaces the earlier kind.
  for (const std::uint32_t n : *frames) options.damage[n] = *damage;
  return true;
}

}  // namespace lumivar::testhost::video
