/*
 * Renders a display mode as a record of three unquoted numbers, in the order width, height,
 * refresh rate.
 */
#include "core/support/mode.h"

namespace lumivar::core {

DebugNode Mode::debug_node() const {
  return DebugNode::record("Mode", {{"width", DebugNode::raw(std::to_string(width))},
                                    {"height", DebugNode::raw(std::to_string(height))},
                                    {"refresh_hz", DebugNode::raw(std::to_string(refresh_hz))}});
}

}  // namespace lumivar::core
