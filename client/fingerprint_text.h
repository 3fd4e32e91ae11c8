#pragma once
// The text form of a host certificate fingerprint: 64 hex digits, two per
// byte, high nibble first, written in lower case.

#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_identity.h"

namespace lumivar::client {

using Fingerprint = core::client::Fingerprint;

// Exactly 64 hex digits of either case; anything else gives nullopt.
std::optional<Fingerprint> parse_fp_hex(std::string_view text);
std::string fp_to_hex(const Fingerprint& fp);

}  // namespace lumivar::client
