#pragma once
// The test host's event log: one JSON object per line on standard output,
// flushed at once so a test reading the pipe sees each event as it happens.
// Both sides of the host, pairing and session, report through it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/client/client_identity.h"
#include "core/quic/quic.h"

namespace lumivar::testhost {

void emit_event(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

std::string hex(std::span<const std::uint8_t> bytes);
nlohmann::ordered_json hex_or_null(const std::optional<core::client::Fingerprint>& fp);

// How a connection ended, as the log and the session record name it.
const char* close_origin_name(core::quic::CloseInfo::Origin origin);
// What a client datagram carries, from its first byte.
const char* datagram_kind(std::span<const std::uint8_t> datagram);

}  // namespace lumivar::testhost
