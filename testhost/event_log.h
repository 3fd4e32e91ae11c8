#pragma once
// The test host's event log: one JSON object per line on standard output,
// flushed at once so a test reading the pipe sees each event as it happens.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lumivar::testhost {

void emit_event(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

std::string hex(const std::array<std::uint8_t, 32>& fp);
nlohmann::ordered_json hex_or_null(const std::optional<std::array<std::uint8_t, 32>>& fp);

}  // namespace lumivar::testhost
