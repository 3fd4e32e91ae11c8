#pragma once
// Pieces shared by the JSON stores' decoders and writers.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app_error.h"
#include "client/json_tree.h"

namespace lumivar::client::store_json {

// Fills `slot` from a member value once; false when the key repeats or the
// value does not convert.
template <typename T, typename Convert>
bool take_once(std::optional<T>& slot, const json::Value& value, Convert convert) {
  if (slot) return false;
  slot = convert(value);
  return slot.has_value();
}

// The written layout: two-space indents, ": " between key and value, UTF-8
// kept as it is, no final newline.
AppResult<std::string> dump(const nlohmann::ordered_json& doc);

}  // namespace lumivar::client::store_json
