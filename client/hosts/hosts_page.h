#pragma once
// The hosts page: the first page of the main window (tag "hosts"), with the
// saved, discovered and manual lists under a header bar that holds the
// Preferences button.

#include <functional>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/hosts/manual_entry.h"
#include "client/hosts/saved_hosts.h"

namespace lumivar::client::hosts {

struct HostsPage {
  gtk::ObjectPtr<AdwNavigationPage> page;
  gtk::ObjectPtr<GtkButton> preferences_button;
};

// Lays the lists out in order (saved, discovered, manual, each under its
// heading), adds the header bar and its Preferences button, and rebuilds
// the saved list whenever the page is shown.
HostsPage assemble_hosts_page(const SavedHostsView& saved, GtkListBox* discovered_list, const ManualEntry& manual,
                              std::function<void()> on_open_preferences);

}  // namespace lumivar::client::hosts
