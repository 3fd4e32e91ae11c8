#pragma once
// The Preferences dialog: the stream, input and sound settings that the next
// session asks for, and the choice of the forwarded game controller. It shows
// Settings as they are when it opens and writes every row back into Settings,
// then to client-gtk-settings.json, when it closes. Only the controller
// choice acts at once: it goes to the game-controller service as SelectPad.

#include <memory>

#include <adwaita.h>

#include "client/gamepad/gamepad_types.h"
#include "client/gtk/object_ptr.h"
#include "client/settings.h"
#include "core/support/queue.h"

namespace lumivar::client::preferences {

// Builds a new dialog from `settings` and the service's pad list and
// preference (each read once, under its own lock) and presents it over
// `window`. The returned reference is for callers that look at the dialog;
// the dialog lives while it is shown either way.
gtk::ObjectPtr<AdwDialog> show_settings_dialog(GtkWidget* window, std::shared_ptr<Settings> settings,
                                               const gamepad::PadSlots& pads, core::Sender<gamepad::GamepadCmd> cmd_tx);

}  // namespace lumivar::client::preferences
