#pragma once
// The stream's display mode: requested in the Hello, set by the host.

#include <cstdint>
#include <format>
#include <string>

#include "core/support/debug_text.h"

namespace lumivar::core {

struct Mode {
  std::uint32_t width = 0;       // pixels
  std::uint32_t height = 0;      // pixels
  std::uint32_t refresh_hz = 0;  // whole Hertz

  DebugNode debug_node() const;
  std::string debug() const { return debug_node().plain(); }
  std::string pretty() const { return debug_node().pretty(); }

  friend bool operator==(const Mode&, const Mode&) = default;
};

}  // namespace lumivar::core

