/*
 * Renders an FEC error as a debug tree: Config and Backend wrap their quoted text, while
 * TooFewShards leaves the switch and shows its two counts as named fields.
 */
#include "core/support/fec_error.h"

namespace lumivar::core::fec {

DebugNode FecError::debug_node() const {
  switch (kind_) {
    case Kind::Config:
      return DebugNode::tuple("Config", {DebugNode::quoted(text())});
    case Kind::Backend:
      return DebugNode::tuple("Backend", {DebugNode::quoted(text())});
    case Kind::TooFewShards:
      break;
  }
  return DebugNode::record("TooFewShards", {{"have", DebugNode::raw(std::to_string(have_))},
                                            {"need", DebugNode::raw(std::to_string(need_))}});
}

}  // namespace lumivar::core::fec
