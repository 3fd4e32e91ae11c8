/*
 * Defines start_session so that it only records: busy is read before it is set, which lets
 * was_busy tell a first start from one made while busy.
 */
#include "tests/client/trust/session_start_recorder.h"

namespace lumivar::client {

namespace testing {
std::vector<RecordedStart>& recorded_starts() {
  static std::vector<RecordedStart> starts;
  return starts;
}
}  // namespace testing

namespace stream {
void start_session(const window::AppStatePtr& state, HostTarget target, std::optional<core::client::Fingerprint> pin,
                   ConnectOptions options) {
  const bool was_busy = state->busy;
  state->busy = true;
  testing::recorded_starts().push_back({std::move(target), pin, std::move(options), was_busy});
}
}  // namespace stream

}  // namespace lumivar::client
