/*
 * Writes the host's events as JSON lines and supplies the short text forms (hex, close origins,
 * datagram kinds) that callers put into them. The command thread and the network coroutines share
 * emit_event, so its lock keeps their lines whole.
 */
#include "testhost/event_log.h"

#include "core/support/hex.h"

#include <cstdio>
#include <mutex>

namespace lumivar::testhost {

void emit_event(const std::string& event, nlohmann::ordered_json fields) {
  static std::mutex mutex;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = event;
  for (auto& [key, value] : fields.items()) line[key] = value;
  // Indent -1 keeps the object on one line. Text that is not valid UTF-8, such as a device name
  // sent by a client, gets replacement characters; the default handler would throw instead.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::to_hex(bytes); }

nlohmann::ordered_json hex_or_null(const std::optional<core::client::Fingerprint>& fp) {
  if (!fp) return nullptr;
  return hex(*fp);
}

const char* close_origin_name(core::quic::CloseInfo::Origin origin) {
  using O = core::quic::CloseInfo::Origin;
  switch (origin) {
    case O::Local: return "local";
    case O::PeerApplication: return "peer_application";
    case O::PeerTransport: return "peer_transport";
    case O::IdleTimeout: return "idle_timeout";
    case O::LocalError: return "local_error";
    case O::Reset: return "reset";
  }
  return "unknown";
}

const char* datagram_kind(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return "empty";
  switch (datagram[0]) {
    case 0xC8: return "input";
    case 0xCB: return "mic";
    case 0xCC: return "gamepad_extra";
    default: return "other";
  }
}

}  // namespace lumivar::testhost
