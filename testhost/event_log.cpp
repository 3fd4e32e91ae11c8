#include "testhost/event_log.h"

#include <cstdio>
#include <mutex>

#include "core/client/client_identity.h"

namespace lumivar::testhost {

void emit_event(const std::string& event, nlohmann::ordered_json fields) {
  static std::mutex mutex;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = event;
  for (auto& [key, value] : fields.items()) line[key] = value;
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string hex(const std::array<std::uint8_t, 32>& fp) { return core::client::fingerprint_hex(fp); }

nlohmann::ordered_json hex_or_null(const std::optional<std::array<std::uint8_t, 32>>& fp) {
  if (!fp) return nullptr;
  return hex(*fp);
}

}  // namespace lumivar::testhost
