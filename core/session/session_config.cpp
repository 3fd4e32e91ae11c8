#include "core/session/session_config.h"

#include "core/support/secret_wipe.h"

namespace lumivar::core::session {

SessionConfig::~SessionConfig() {
  wipe_secret(session_key.data(), session_key.size());
  wipe_secret(&session_id, sizeof session_id);
}

}  // namespace lumivar::core::session
