/*
 * Both entry points do no more than log a warning with the target's address and port; neither
 * reads the window state or returns a result, so a caller cannot tell that nothing was started.
 */
#include "client/app/connect_to_host.h"

#include "core/support/log.h"

namespace lumivar::client::app {

namespace {
constexpr std::string_view kLog = "lumivar_client::app";
}

void connect_to_host(const window::AppStatePtr&, HostTarget target) {
  log::warn(kLog, "connecting from the window is not built into this client yet", log::field("addr", target.addr),
            log::field("port", target.port));
}

void show_speed_test_dialog(const window::AppStatePtr&, HostTarget target) {
  log::warn(kLog, "the network speed test is not built into this client yet", log::field("addr", target.addr),
            log::field("port", target.port));
}

}  // namespace lumivar::client::app
