#pragma once
// The "Manual connection" list: an entry row titled "host:port" with a
// Connect button. Enter in the entry and the button do the same.

#include <optional>
#include <string_view>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/host_target.h"
#include "client/hosts/host_callback.h"

namespace lumivar::client::hosts {

// The typed text as a target: trimmed of Unicode white space, split at the
// first ':' with a port of digits (one '+' allowed, at most 65535) or 9777
// without one. Nullopt for empty text or a port that is not such a number;
// the host part may be empty.
std::optional<HostTarget> parse_manual_entry(std::string_view text);

struct ManualEntry {
  gtk::ObjectPtr<GtkListBox> list;  // the boxed list that holds the entry
  gtk::ObjectPtr<AdwEntryRow> entry;
  gtk::ObjectPtr<GtkButton> connect_button;
};

// Builds the list, the entry and its button, and wires both to
// connect_manual_entry with `on_connect`.
ManualEntry make_manual_entry(const HostCallback& on_connect);

// Calls on_connect with the entry's target; nothing for unusable text. The
// entry's text is left as it is.
void connect_manual_entry(AdwEntryRow* entry, const HostCallback& on_connect);

}  // namespace lumivar::client::hosts
