#pragma once
// The "Saved hosts" list: one row per entry of client-known-hosts.json,
// rebuilt from the store every time the hosts page is shown. A row connects,
// opens the speed test, or removes the host after a confirmation.

#include <string>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/host_target.h"
#include "client/hosts/host_callback.h"
#include "client/known_hosts.h"

namespace lumivar::client::hosts {

// What a rebuild needs; copies share the widgets.
struct SavedHostsView {
  gtk::ObjectPtr<GtkListBox> saved_list;
  gtk::ObjectPtr<GtkWidget> saved_heading;
  HostCallback on_speed_test;
  HostCallback on_connect;
};

// The heading "Saved hosts" and the empty list, not yet filled.
SavedHostsView make_saved_hosts(HostCallback on_speed_test, HostCallback on_connect);

// Empties the list and fills it from the store; heading and list are shown
// only while the store holds a host.
void rebuild_saved_hosts(const SavedHostsView& view);

// "addr:port · paired" or "addr:port · trusted".
std::string saved_subtitle(const KnownHost& host);
HostTarget target_from_saved(const KnownHost& host);

// The confirmation dialog for removing one saved row (presented over it).
void confirm_remove_saved_host(const std::string& name, const std::string& fp_hex, GtkListBox* saved_list,
                               GtkWidget* saved_heading, GtkListBoxRow* row);

// Drops every stored host with this fp_hex (byte for byte), saves the rest,
// and takes this row out of the list.
void remove_saved_host(const std::string& fp_hex, GtkListBox* saved_list, GtkWidget* saved_heading,
                       GtkListBoxRow* row);

}  // namespace lumivar::client::hosts
