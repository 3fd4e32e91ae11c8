/*
 * Turns a stream of discovery reports into rows of a list box. spawn_discovered_hosts starts a
 * coroutine that waits for reports and passes each one to show_host, which either refreshes the
 * row already known for that id or appends a new one. The shared map links both sides: the
 * coroutine writes the latest report into it, and a click reads it back through
 * on_discovered_host_activated. The map and the coroutine hold widgets weakly, so neither keeps
 * the list alive.
 */
#include "client/hosts/discovered_hosts.h"

#include <format>

#include "client/gtk/signal.h"

namespace lumivar::client::hosts {

namespace {

GtkWidget* discovered_row(const DiscoveredHost& host, const DiscoveredRows& rows, const HostCallback& on_connect) {
  GtkWidget* row = adw_action_row_new();
  // Names come from the network: shown as text, never as markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), host.name.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), discovered_subtitle(host).c_str());
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));
  // The handler captures the id and looks the host up on each click, so an address changed by a
  // later report is used without reconnecting the signal. Holding `rows` strongly makes no cycle,
  // because the map refers back to the row only weakly.
  gtk::connect(row, "activated", [id = host.id, rows, on_connect](AdwActionRow*) {
    on_discovered_host_activated(id, rows, on_connect);
  });
  return row;
}

void show_host(GtkListBox* list, const DiscoveredRows& rows, DiscoveredHost host, const HostCallback& on_connect) {
  // Both branches below move from `host`, so the text is built first.
  const std::string subtitle = discovered_subtitle(host);
  if (auto known = rows->find(host.id); known != rows->end()) {
    if (auto row = known->second.row.lock()) {
      adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row.get()), host.name.c_str());
      adw_action_row_set_subtitle(row.get(), subtitle.c_str());
    }
    // The report is stored even when the row is gone, and no second row is made for that id.
    known->second.host = std::move(host);
    return;
  }
  GtkWidget* row = discovered_row(host, rows, on_connect);
  gtk_list_box_append(list, row);
  // The id is copied out beforehand because the emplace call also moves `host`, and the key must
  // not be read from a moved-from object.
  std::string id = host.id;
  rows->emplace(std::move(id), DiscoveredEntry{gtk::WeakPtr<AdwActionRow>(ADW_ACTION_ROW(row)), std::move(host)});
}

}  // namespace

gtk::ObjectPtr<GtkListBox> make_discovered_list() {
  auto list = gtk::retain(GTK_LIST_BOX(gtk_list_box_new()));
  gtk_widget_add_css_class(GTK_WIDGET(list.get()), "boxed-list");
  gtk_list_box_set_selection_mode(list.get(), GTK_SELECTION_NONE);
  GtkWidget* placeholder = gtk_label_new("Searching the LAN for hosts\u2026");
  gtk_widget_add_css_class(placeholder, "dim-label");
  gtk_widget_set_margin_top(placeholder, 24);
  gtk_widget_set_margin_bottom(placeholder, 24);
  gtk_list_box_set_placeholder(list.get(), placeholder);
  return list;
}

std::string discovered_subtitle(const DiscoveredHost& host) {
  return std::format("{}:{} · pairing {}", host.addr, host.port, host.pair.empty() ? "optional" : host.pair);
}

HostTarget target_from_discovered(const DiscoveredHost& host) {
  // An empty fingerprint becomes nullopt, so the target carries either a non-empty fingerprint or
  // none.
  return {host.name, host.addr, host.fp.empty() ? std::nullopt : std::optional<std::string>(host.fp), host.port,
          host.pair == "optional"};
}

gtk::Task show_discovered_hosts(gtk::MainLoopReceiver<DiscoveredHost> rx, DiscoveredRows rows,
                                gtk::WeakPtr<GtkListBox> list, HostCallback on_connect) {
  while (std::optional<DiscoveredHost> host = co_await rx.next()) {
    // The strong reference lasts for one pass only: it keeps the list alive while a row is added
    // and is dropped before the next wait.
    auto shown = list.lock();
    if (!shown) co_return;
    show_host(shown.get(), rows, std::move(*host), on_connect);
  }
}

gtk::TaskHandle spawn_discovered_hosts(gtk::MainLoopReceiver<DiscoveredHost> rx, DiscoveredRows rows,
                                       GtkListBox* list, HostCallback on_connect) {
  gtk::TaskHandle task = gtk::spawn(
      show_discovered_hosts(std::move(rx), std::move(rows), gtk::WeakPtr<GtkListBox>(list), std::move(on_connect)));
  // The list may go while other objects are being finalized: cancel from the
  // next turn of the loop, not from inside the notification.
  g_object_weak_ref(
      G_OBJECT(list),
      [](gpointer data, GObject*) {
        // The idle source owns the heap copy of the handle. Returning G_SOURCE_REMOVE ends the
        // source after one run, and its destroy notification then deletes the copy.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer handle) -> gboolean {
              static_cast<gtk::TaskHandle*>(handle)->cancel();
              return G_SOURCE_REMOVE;
            },
            data, [](gpointer handle) { delete static_cast<gtk::TaskHandle*>(handle); });
      },
      new gtk::TaskHandle(task));
  return task;
}

void on_discovered_host_activated(const std::string& id, const DiscoveredRows& rows, const HostCallback& on_connect) {
  // An id without an entry is ignored, so on_connect runs only with a stored report.
  const auto known = rows->find(id);
  if (known == rows->end()) return;
  on_connect(target_from_discovered(known->second.host));
}

}  // namespace lumivar::client::hosts
