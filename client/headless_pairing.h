#pragma once
// Headless pairing: `lumivar --pair PIN --connect host[:port]` pairs with one
// host by PIN, saves it as paired and reports the result on one line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "client/app_error.h"
#include "client/fingerprint_text.h"
#include "core/client/client_identity.h"
#include "core/support/core_error.h"

namespace lumivar::client {

inline constexpr std::chrono::seconds kPairTimeout{90};
inline constexpr std::string_view kDefaultDeviceName = "Steam Deck";

// The PIN exchange itself: host text, port, identity, PIN, device name, time-out.
using PairFunction = std::function<core::Result<Fingerprint>(
    const std::string& host, std::uint16_t port, const core::client::ClientIdentity& identity, const std::string& pin,
    const std::string& device_name, std::chrono::milliseconds timeout)>;
using IdentityLoader = std::function<AppResult<core::client::ClientIdentity>()>;

struct HeadlessOutcome {
  std::uint8_t exit_status = 1;
  std::string stdout_text;  // written after everything that was logged
  std::string stderr_text;
};

// `args` are the process arguments; `pair_value` is the value that
// arg_value gave for --pair. Blocks for the whole pairing.
HeadlessOutcome run_headless_pairing(std::span<const std::string> args, std::string_view pair_value,
                                     const IdentityLoader& load_identity, const PairFunction& pair);

}  // namespace lumivar::client
