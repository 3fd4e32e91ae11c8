#pragma once
// In place of the stream side's session start, for tests of the parts of
// the window that decide to start one: every call is recorded as it came
// (nothing connects), and busy is set as the real start sets it.

#include <optional>
#include <vector>

#include "client/fingerprint_text.h"
#include "client/host_target.h"
#include "client/stream/session_start.h"

namespace lumivar::client::testing {

struct RecordedStart {
  HostTarget target;
  std::optional<Fingerprint> pin;
  stream::ConnectOptions options;
  bool was_busy = false;  // busy was set when the call came: the real start ignores such a call
};

// Every start since the last clear, oldest first.
std::vector<RecordedStart>& recorded_starts();

}  // namespace lumivar::client::testing
