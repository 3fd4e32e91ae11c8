#pragma once
// The "Hosts on this network" list: one row per host that discovery
// reported, keyed by its id. A repeated report updates its row in place;
// rows are never removed while the window lives.

#include <map>
#include <memory>
#include <string>

#include <adwaita.h>

#include "client/discovery/discovered_host.h"
#include "client/gtk/main_loop_receiver.h"
#include "client/gtk/object_ptr.h"
#include "client/gtk/task.h"
#include "client/host_target.h"
#include "client/hosts/host_callback.h"

namespace lumivar::client::hosts {

using discovery::DiscoveredHost;

struct DiscoveredEntry {
  gtk::WeakPtr<AdwActionRow> row;  // the list owns the row
  DiscoveredHost host;             // the latest report for this id
};
// Shared by the discovered-hosts task and the rows' handlers (main thread).
using DiscoveredRows = std::shared_ptr<std::map<std::string, DiscoveredEntry>>;

// The list with its placeholder "Searching the LAN for hosts…".
gtk::ObjectPtr<GtkListBox> make_discovered_list();

// "addr:port · pairing <pair>", an empty pair reading "optional".
std::string discovered_subtitle(const DiscoveredHost& host);
HostTarget target_from_discovered(const DiscoveredHost& host);

// Adds or updates the rows as reports arrive; ends when every sender is gone
// or the list is gone.
gtk::Task show_discovered_hosts(gtk::MainLoopReceiver<DiscoveredHost> rx, DiscoveredRows rows,
                                gtk::WeakPtr<GtkListBox> list, HostCallback on_connect);

// Spawns show_discovered_hosts and cancels it when the list is finalized,
// so that a closed window does not keep the task (and what it holds) until
// the next report.
gtk::TaskHandle spawn_discovered_hosts(gtk::MainLoopReceiver<DiscoveredHost> rx, DiscoveredRows rows,
                                       GtkListBox* list, HostCallback on_connect);

// A row's "activated": connects to the latest report for its id, if any.
void on_discovered_host_activated(const std::string& id, const DiscoveredRows& rows, const HostCallback& on_connect);

}  // namespace lumivar::client::hosts
