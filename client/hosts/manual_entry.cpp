/*
 * Builds the row for typing in an address and turns its text into a connection target. Both the
 * entry's activation and the button's click go through connect_manual_entry, which parses the text
 * at that moment and calls the callback only when parsing succeeds.
 */
#include "client/hosts/manual_entry.h"

#include <string>

#include "client/command_line.h"
#include "client/gtk/signal.h"
#include "client/utf8.h"

namespace lumivar::client::hosts {

std::optional<HostTarget> parse_manual_entry(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  std::uint16_t port = kDefaultPort;
  // "den:8000" gives host "den" and port 8000, while "den" alone keeps the default port. Since the
  // first colon splits, "den:80:1" leaves "80:1" as the port text, which is refused.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const auto parsed = parse_port(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  // The typed host serves as both display name and address, and no fingerprint is known at this
  // point.
  return HostTarget{std::string(host), std::string(host), std::nullopt, port, false};
}

void connect_manual_entry(AdwEntryRow* entry, const HostCallback& on_connect) {
  // The text still belongs to the entry. The parsed target holds its own copies, so the callback
  // may change the entry freely.
  const char* text = gtk_editable_get_text(GTK_EDITABLE(entry));
  if (auto target = parse_manual_entry(text != nullptr ? text : "")) on_connect(std::move(*target));
}

ManualEntry make_manual_entry(const HostCallback& on_connect) {
  ManualEntry m;
  m.entry = gtk::retain(ADW_ENTRY_ROW(adw_entry_row_new()));
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(m.entry.get()), "host:port");

  m.connect_button = gtk::retain(GTK_BUTTON(gtk_button_new_with_label("Connect")));
  gtk_widget_set_valign(GTK_WIDGET(m.connect_button.get()), GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(GTK_WIDGET(m.connect_button.get()), "suggested-action");
  adw_entry_row_add_suffix(m.entry.get(), GTK_WIDGET(m.connect_button.get()));

  // The entry is the button's ancestor: its handler holds it weakly.
  gtk::connect(m.entry.get(), "entry-activated",
               [on_connect](AdwEntryRow* self) { connect_manual_entry(self, on_connect); });
  // A strong reference here would form a cycle: entry to button, button to handler, handler back
  // to entry.
  gtk::connect(m.connect_button.get(), "clicked", [on_connect, entry = gtk::WeakPtr<AdwEntryRow>(m.entry)](GtkButton*) {
    if (auto e = entry.lock()) connect_manual_entry(e.get(), on_connect);
  });

  m.list = gtk::retain(GTK_LIST_BOX(gtk_list_box_new()));
  gtk_widget_add_css_class(GTK_WIDGET(m.list.get()), "boxed-list");
  gtk_list_box_set_selection_mode(m.list.get(), GTK_SELECTION_NONE);
  gtk_list_box_append(m.list.get(), GTK_WIDGET(m.entry.get()));
  return m;
}

}  // namespace lumivar::client::hosts
