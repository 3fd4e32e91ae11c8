#include "client/store_json.h"

namespace lumivar::client::store_json {

AppResult<std::string> dump(const nlohmann::ordered_json& doc) {
  try {
    return doc.dump(2, ' ', false);
  } catch (const nlohmann::ordered_json::type_error&) {
    // Only text that is not valid UTF-8 makes the writer refuse.
    return std::unexpected(AppError("stream did not contain valid UTF-8"));
  }
}

}  // namespace lumivar::client::store_json
