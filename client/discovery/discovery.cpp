/*
 * Runs discovery from thread start to shutdown. spawn_discovery creates the queue and moves its
 * sender into a detached thread, where run_discovery starts a responder, begins the browse and
 * then stays in forward_resolved_hosts. Only resolved services that convert to a host are sent.
 * Failures inside the thread reach the log, and the caller sees just the closed queue.
 */
#include "client/discovery/discovery.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "client/discovery/host_from_service.h"
#include "client/discovery/mdns_daemon.h"
#include "core/support/thread_name.h"
#include "core/support/log.h"

namespace lumivar::client::discovery {
namespace {

constexpr std::string_view kLog = "lumivar_client::discovery";
constexpr std::string_view kServiceType = "_lumivar._udp";
constexpr std::string_view kServiceDomain = "local";
// While no host arrives, how often the thread looks whether the window is still there.
constexpr std::chrono::milliseconds kReceiverCheck{1000};

void forward_resolved_hosts(MdnsDaemon& daemon, core::Sender<DiscoveredHost>& tx) {
  while (true) {
    auto event = daemon.next_event(kReceiverCheck);
    if (!event) {
      // A quiet network brings no send that could fail, so each timeout asks whether the receiver
      // still exists; without this the detached thread would outlive the window's interest.
      if (!tx.receiver_alive()) return;
      continue;
    }
    if (event->kind == BrowseEventKind::StreamClosed) return;
    if (event->kind != BrowseEventKind::ServiceResolved) continue;
    auto host = host_from_service(event->service);
    if (!host) continue;
    if (tx.try_send(std::move(*host)) != core::SendResult::Sent) return;
  }
}

}  // namespace

void run_discovery(core::Sender<DiscoveredHost> tx) {
  auto daemon = MdnsDaemon::start();
  if (!daemon) {
    log::warn(kLog, "mDNS daemon failed — discovery disabled", log::field("error", daemon.error()));
    return;
  }
  if (auto browsing = (*daemon)->browse(kServiceType, kServiceDomain); !browsing) {
    log::warn(kLog, "mDNS browse failed — discovery disabled", log::field("error", browsing.error()));
    return;
  }
  forward_resolved_hosts(**daemon, tx);
  // The responder shuts down as `daemon` goes, before the sender does.
}

AppResult<core::Receiver<DiscoveredHost>> spawn_discovery() {
  auto [tx, rx] = core::make_unbounded_queue<DiscoveredHost>();
  try {
    // The lambda is mutable because a captured sender can be moved out only when it is not const.
    std::thread([sender = std::move(tx)]() mutable {
      core::name_this_thread(kDiscoveryThreadName);
      run_discovery(std::move(sender));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(AppError("spawn mdns thread", AppError::os(e.code().value())));
  }
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

}  // namespace lumivar::client::discovery
