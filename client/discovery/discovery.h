#pragma once
// Discovery of hosts on the local network: the "lumivar-mdns" thread browses
// for "_lumivar._udp.local." with an mDNS responder of its own on port 5353
// and hands every resolved service to the window as a DiscoveredHost. Hosts
// that go away are not reported.

#include <string_view>

#include "client/app_error.h"
#include "client/discovery/discovered_host.h"
#include "core/support/queue.h"

namespace lumivar::client::discovery {

inline constexpr std::string_view kDiscoveryThreadName = "lumivar-mdns";

// The body of the discovery thread. Sends one message per resolution, also
// repeated ones for a host already sent, and holds no list of hosts. Returns
// when the receiving end is gone (noticed at the next send, or within about a
// second while nothing arrives) or the browse stream closes; at once, after a
// WARN, when the responder or the browse cannot start. The sender goes with
// it, which closes the channel for the window.
void run_discovery(core::Sender<DiscoveredHost> tx);

// Creates the unbounded channel and starts the detached discovery thread on
// its sending end; the window awaits the receiving end. Fails with
// "spawn mdns thread" and the cause when the thread cannot be created.
AppResult<core::Receiver<DiscoveredHost>> spawn_discovery();

}  // namespace lumivar::client::discovery
