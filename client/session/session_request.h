#pragma once
// Everything the session thread needs to run one streaming session, handed
// to it whole by the window and owned by it from then on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/client/client_identity.h"
#include "core/support/mode.h"
#include "core/support/secret_wipe.h"

namespace lumivar::client::session {

inline constexpr std::chrono::seconds kConnectTimeout{15};

struct SessionRequest {
  std::string addr{};                                   // an IP address literal
  std::uint16_t port = 0;                               // the host's control port
  std::optional<core::client::Fingerprint> pinned_fp{};  // none: trust on first use
  std::string cert_pem{};                               // the client identity
  std::string key_pem{};
  std::chrono::nanoseconds connect_timeout = kConnectTimeout;
  core::Mode mode{};                                    // requested in the Hello; no field zero
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t compositor = 0;                          // a Compositor code
  std::uint8_t gamepad = 0;                             // a GamepadBackend code
  std::uint8_t audio_channels = 2;
  bool mic_enabled = false;

  // The private key does not outlive the request in freed memory.
  ~SessionRequest() { core::wipe_secret(key_pem); }
};

}  // namespace lumivar::client::session
