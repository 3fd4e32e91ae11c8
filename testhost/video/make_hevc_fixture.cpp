// lumivar-hevc-fixture: encodes the test pattern once into an Annex B file
// that the test host replays and FFmpeg's command line reads, so that tests
// and benchmarks need not pay for live encoding.
//
//   lumivar-hevc-fixture OUT WIDTHxHEIGHT FRAMES [--fps N] [--keyint N] [--bitrate-kbps N]

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testhost/pattern/test_pattern.h"
#include "testhost/video/access_units.h"
#include "testhost/video/hevc_encoder.h"

namespace {

using namespace lumivar::testhost;

// The whole text has to be a number: 30x fails because parsing stops at the x. By then out already
// holds 30, so callers must give up on false.
bool number(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns 2 for a bad command line, 1 when encoding or writing fails and 0 on success.
int run(int argc, char** argv) {
  video::EncoderSettings settings{.fps = 30, .bitrate_kbps = 8000, .keyint = 30};
  std::uint32_t frames = 0;
  // The count is tested first, so argv[2] and argv[3] are read only when present.
  if (argc < 4 || std::sscanf(argv[2], "%ux%u", &settings.width, &settings.height) != 2 || !number(argv[3], frames)) {
    std::fputs("usage: lumivar-hevc-fixture OUT WIDTHxHEIGHT FRAMES [--fps N] [--keyint N] [--bitrate-kbps N]\n", stderr);
    return 2;
  }
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    // Picks the field that the value is parsed into; null marks an unknown option.
    std::uint32_t* target = arg == "--fps" ? &settings.fps
                            : arg == "--keyint" ? &settings.keyint
                            : arg == "--bitrate-kbps" ? &settings.bitrate_kbps
                                                      : nullptr;
    if (target == nullptr || !number(argv[i + 1], *target)) {
      std::fprintf(stderr, "lumivar-hevc-fixture: bad option %s\n", argv[i]);
      return 2;
    }
  }
  auto encoder = video::HevcEncoder::open(settings);
  if (!encoder) {
    std::fprintf(stderr, "lumivar-hevc-fixture: %s\n", encoder.error().c_str());
    return 1;
  }
  std::vector<video::Bytes> units;
  for (std::uint32_t n = 0; n < frames; ++n) {
    // No IDR is requested, so keyframes follow keyint alone: at the default of 30, pictures 0, 30,
    // 60 and so on.
    auto unit = encoder->encode(pattern::to_yuv420(pattern::render(n, settings.width, settings.height)), false);
    if (!unit) {
      std::fprintf(stderr, "lumivar-hevc-fixture: %s\n", unit.error().c_str());
      return 1;
    }
    units.push_back(std::move(unit->data));
  }
  // Units are kept in memory until the last picture is encoded, so a failed encode leaves an
  // existing output file as it was.
  if (!video::write_access_units(argv[1], units)) {
    std::fprintf(stderr, "lumivar-hevc-fixture: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
