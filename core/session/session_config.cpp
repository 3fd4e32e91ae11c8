/*
 * Hands the key and id bytes to wipe_secret while the dying object still owns them.
 */
#include "core/session/session_config.h"

#include "core/packet/secret_wipe.h"

namespace lumivar::core::session {

SessionConfig::~SessionConfig() {
  packet::wipe_secret(session_key.data(), session_key.size());
  packet::wipe_secret(&session_id, sizeof session_id);
}

}  // namespace lumivar::core::session
