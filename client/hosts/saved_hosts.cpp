/*
 * Shows the stored hosts as rows and lets the user connect to, test or forget each one.
 * rebuild_saved_hosts reads the store and makes fresh rows, whose handlers carry copies of the
 * values loaded then. Removal takes two steps: confirm_remove_saved_host asks, and
 * remove_saved_host changes the store and the list once the answer is "remove". The heading and
 * the list are shown or hidden together, after both a rebuild and a removal.
 */
#include "client/hosts/saved_hosts.h"

#include <algorithm>
#include <format>
#include <vector>

#include "client/gtk/signal.h"

namespace lumivar::client::hosts {

namespace {

GtkWidget* row_button(const char* icon, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon);
  gtk_widget_set_tooltip_text(button, tooltip);
  // An icon-only button is read out by its tooltip.
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip, -1);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(button, "flat");
  return button;
}

void show_list(GtkListBox* saved_list, GtkWidget* saved_heading, bool visible) {
  gtk_widget_set_visible(GTK_WIDGET(saved_list), visible);
  gtk_widget_set_visible(saved_heading, visible);
}

// Builds one row whose handlers own copies of what they need from `host`, because the store it
// came from is a local of the rebuild and is gone before any click.
GtkWidget* saved_row(const KnownHost& host, const SavedHostsView& view) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), host.name.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), saved_subtitle(host).c_str());
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  // Saved names and addresses are shown as text, never as markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);

  GtkWidget* trash = row_button("user-trash-symbolic", "Remove saved host");
  // The row and the list are ancestors of the button: held weakly.
  gtk::connect(trash, "clicked",
               [name = host.name, fp = host.fp_hex, list = gtk::WeakPtr<GtkListBox>(view.saved_list.get()),
                heading = gtk::WeakPtr<GtkWidget>(view.saved_heading.get()),
                self = gtk::WeakPtr<GtkListBoxRow>(GTK_LIST_BOX_ROW(row))](GtkButton*) {
                 auto l = list.lock();
                 auto h = heading.lock();
                 auto r = self.lock();
                 // The three locks keep the widgets alive during the call. If one of them is
                 // already gone, the click does nothing.
                 if (l && h && r) confirm_remove_saved_host(name, fp, l.get(), h.get(), r.get());
               });
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), trash);

  GtkWidget* speed = row_button("network-transmit-receive-symbolic", "Test network speed");
  // The target is computed now, not at the click, so it reflects the store as of this rebuild. The
  // row's own activation below works the same way.
  gtk::connect(speed, "clicked", [target = target_from_saved(host), cb = view.on_speed_test](GtkButton*) { cb(target); });
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), speed);

  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));

  gtk::connect(row, "activated", [target = target_from_saved(host), cb = view.on_connect](AdwActionRow*) { cb(target); });
  return row;
}

}  // namespace

std::string saved_subtitle(const KnownHost& host) {
  return std::format("{}:{} · {}", host.addr, host.port, host.paired ? "paired" : "trusted");
}

// The stored fingerprint is passed along as it is, even when empty, unlike for a discovered host.
HostTarget target_from_saved(const KnownHost& host) { return {host.name, host.addr, host.fp_hex, host.port, false}; }

SavedHostsView make_saved_hosts(HostCallback on_speed_test, HostCallback on_connect) {
  SavedHostsView view;
  GtkWidget* heading = gtk_label_new("Saved hosts");
  gtk_widget_add_css_class(heading, "heading");
  gtk_widget_set_halign(heading, GTK_ALIGN_START);
  view.saved_heading = gtk::retain(heading);

  view.saved_list = gtk::retain(GTK_LIST_BOX(gtk_list_box_new()));
  gtk_widget_add_css_class(GTK_WIDGET(view.saved_list.get()), "boxed-list");
  gtk_list_box_set_selection_mode(view.saved_list.get(), GTK_SELECTION_NONE);
  view.on_speed_test = std::move(on_speed_test);
  view.on_connect = std::move(on_connect);
  return view;
}

void rebuild_saved_hosts(const SavedHostsView& view) {
  // Old rows go first, otherwise each showing of the page would add the same hosts again.
  gtk_list_box_remove_all(view.saved_list.get());
  const KnownHosts store = load_known_hosts();
  // Visibility follows the freshly loaded store, so with no hosts neither a heading nor an empty
  // box remains.
  show_list(view.saved_list.get(), view.saved_heading.get(), !store.hosts.empty());
  for (const KnownHost& host : store.hosts) gtk_list_box_append(view.saved_list.get(), saved_row(host, view));
}

void confirm_remove_saved_host(const std::string& name, const std::string& fp_hex, GtkListBox* saved_list,
                               GtkWidget* saved_heading, GtkListBoxRow* row) {
  AdwDialog* dialog = adw_alert_dialog_new("Remove saved host?", nullptr);
  AdwAlertDialog* alert = ADW_ALERT_DIALOG(dialog);
  const std::string body = std::format("Forget \u201c{}\u201d? You'll need to pair (or trust) it again to reconnect.", name);
  adw_alert_dialog_set_body(alert, body.c_str());
  // The list of id and label pairs must end with a null pointer.
  adw_alert_dialog_add_responses(alert, "cancel", "Cancel", "remove", "Remove", nullptr);
  adw_alert_dialog_set_response_appearance(alert, "remove", ADW_RESPONSE_DESTRUCTIVE);
  // Enter and Escape both lead to "cancel", so removal takes a deliberate choice of the other
  // button.
  adw_alert_dialog_set_default_response(alert, "cancel");
  adw_alert_dialog_set_close_response(alert, "cancel");
  // The signal detail limits the handler to the "remove" response. It holds strong references
  // because the page may rebuild its list while the dialog is open, and the row must still be a
  // valid object when the answer comes.
  gtk::connect(dialog, "response::remove",
               [fp = fp_hex, list = gtk::retain(saved_list), heading = gtk::retain(saved_heading),
                self = gtk::retain(row)](AdwAlertDialog*, const char*) {
                 remove_saved_host(fp, list.get(), heading.get(), self.get());
               });
  adw_dialog_present(dialog, GTK_WIDGET(row));
}

void remove_saved_host(const std::string& fp_hex, GtkListBox* saved_list, GtkWidget* saved_heading,
                       GtkListBoxRow* row) {
  // The store is read again instead of reusing what the rows were built from, so that hosts saved
  // since the last rebuild are not lost when the file is rewritten.
  KnownHosts store = load_known_hosts();
  std::erase_if(store.hosts, [&](const KnownHost& h) { return h.fp_hex == fp_hex; });
  (void)save_known_hosts(store.hosts);  // a failed save is not reported; the host returns at the next rebuild
  // A rebuild during the dialog may already have taken the row out, and gtk_list_box_remove
  // expects a child of the list. The parent check covers that case.
  if (gtk_widget_get_parent(GTK_WIDGET(row)) == GTK_WIDGET(saved_list)) gtk_list_box_remove(saved_list, GTK_WIDGET(row));
  // The widget decides here, not the store: once the last row is removed, index 0 yields null and
  // both heading and list are hidden.
  show_list(saved_list, saved_heading, gtk_list_box_get_row_at_index(saved_list, 0) != nullptr);
}

}  // namespace lumivar::client::hosts
