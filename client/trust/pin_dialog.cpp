/*
 * Asks for a PIN and hands it to a pairing run off the main thread. The dialog's handler copies
 * the typed text out of the entry, and on_pin_dialog_pair splits a new queue in two: the sending
 * end travels with the PIN to the worker, the receiving end goes to a main-loop task that acts on
 * the outcome. The dialog's handler and the task hold the window state only weakly, so neither
 * keeps it alive.
 */
#include "client/trust/pin_dialog.h"

#include <format>
#include <memory>

#include "client/gtk/object_ptr.h"
#include "client/gtk/signal.h"
#include "client/trust/pairing_worker.h"
#include "client/trust/trust_dialogs.h"

namespace lumivar::client::trust {

namespace {

GtkWidget* pin_entry() {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), kPinPlaceholder);
  // Enter answers the dialog with its default response, "pair".
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  // Input methods are asked not to learn the PIN or offer it again.
  gtk_entry_set_input_hints(GTK_ENTRY(entry),
                            static_cast<GtkInputHints>(GTK_INPUT_HINT_PRIVATE | GTK_INPUT_HINT_NO_SPELLCHECK));
  // A placeholder is not a label, so the entry is given one for screen readers; -1 ends the
  // variable argument list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, kPinPlaceholder, -1);
  return entry;
}

}  // namespace

std::string pin_dialog_body(std::string_view host_name) {
  return std::format("Arm pairing on {} (console or web UI), then enter the PIN it displays.", host_name);
}

void show_pin_dialog(const window::AppStatePtr& state, HostTarget target) {
  // Built before target is moved into the handler further down.
  const std::string body = pin_dialog_body(target.name);
  AdwAlertDialog* dialog = ADW_ALERT_DIALOG(adw_alert_dialog_new("Pair with PIN", body.c_str()));
  GtkWidget* entry = pin_entry();
  adw_alert_dialog_set_extra_child(dialog, entry);
  adw_alert_dialog_add_responses(dialog, "cancel", "Cancel", "pair", "Pair", nullptr);
  adw_alert_dialog_set_response_appearance(dialog, "pair", ADW_RESPONSE_SUGGESTED);
  adw_alert_dialog_set_default_response(dialog, "pair");
  adw_alert_dialog_set_close_response(dialog, "cancel");
  // The entry is the dialog's own child: held weakly by its handler.
  gtk::connect(dialog, "response::pair",
               [weak = std::weak_ptr<window::AppState>(state), target = std::move(target),
                field = gtk::WeakPtr<GtkEditable>(GTK_EDITABLE(entry))](AdwAlertDialog*, const char*) {
                 // Both the window state and the entry must still exist when the answer arrives,
                 // or it is dropped.
                 auto s = weak.lock();
                 auto e = field.lock();
                 if (s && e) on_pin_dialog_pair(s, target, gtk_editable_get_text(e.get()));
               });
  adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(state->window.get()));
}

void on_pin_dialog_pair(const window::AppStatePtr& state, const HostTarget& target, std::string pin_text) {
  // One slot is enough, because the worker sends a single outcome; if it finishes before the task
  // below starts waiting, the outcome stays in the slot.
  auto [result_tx, result_rx] = core::make_bounded_queue<PairingResult>(1);
  PairingInput input;
  input.addr = target.addr;
  input.port = target.port;
  input.identity = state->identity;
  input.pin = std::move(pin_text);
  core::wipe_secret(pin_text);  // a short text leaves its bytes behind when moved
  input.device_name = this_machine_name();
  input.result_tx = std::move(result_tx);
  spawn_pairing_worker(std::move(input));
  gtk::spawn(await_pairing_result(gtk::MainLoopReceiver<PairingResult>(std::move(result_rx)), target,
                                  std::weak_ptr<window::AppState>(state)));
}

}  // namespace lumivar::client::trust
