#pragma once
// Real HEVC from the test host: the moving test pattern, encoded live at the
// session's current mode (or a stored stream replayed), sent through the
// data-plane sender with capture time stamps on the host's clock. A live
// stream answers each keyframe request with an IDR; chosen access units can
// be spoiled on the way out.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testhost/session/host_session.h"

namespace lumivar::testhost::video {

enum class Damage {
  Corrupt,   // bytes flipped all through the slice data
  Truncate,  // only the first third is sent
  Random,    // replaced by random bytes of the same length
};

struct VideoStreamOptions {
  std::string file;  // replay this Annex B stream (looping) instead of encoding
  std::size_t frames = 300;
  unsigned fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::uint32_t keyint = 60;
  std::map<std::uint32_t, Damage> damage;  // by frame number
};

struct VideoStreamReport {
  bool ok = false;
  std::string error;
  std::size_t frames_sent = 0;
  // Frame numbers encoded as IDR to answer a keyframe request.
  std::vector<std::uint32_t> keyframes_on_request;
};

// Sends frames 0 .. frames-1, paced at `fps`. `last_sent`, when given, gets
// the moment each frame's last datagram left.
VideoStreamReport stream_video(SessionHost& host, const VideoStreamOptions& options, const Faults& faults,
                               std::vector<Clock::time_point>* last_sent = nullptr);

// The access unit as the damage leaves it; `seed` picks the random bytes.
Bytes spoil_access_unit(Bytes access_unit, Damage damage, std::uint64_t seed);

}  // namespace lumivar::testhost::video
