#pragma once
// Reading and answering libadwaita alert dialogs and toasts the way a user
// sees and uses them, in window tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <adwaita.h>

namespace lumivar::testkit {

// Everything an alert dialog shows and how it answers.
struct AlertView {
  std::string heading;
  std::string body;
  bool uses_markup = false;                 // heading or body read as markup
  std::vector<std::string> button_labels;  // the response buttons as laid out, in order
  std::string default_response;             // "" when there is none
  std::string close_response;
  bool operator==(const AlertView&) const = default;
};
AlertView view_alert(AdwAlertDialog* dialog);

// One response by its id.
struct ResponseView {
  std::string label;
  AdwResponseAppearance appearance = ADW_RESPONSE_DEFAULT;
  bool enabled = true;
  bool operator==(const ResponseView&) const = default;
};
// nullopt when the dialog has no such response.
std::optional<ResponseView> view_response(AdwAlertDialog* dialog, const char* id);

// The dialog shown over the window now, if it is an alert dialog; waits
// (bounded) for one to open when `wait` is given.
AdwAlertDialog* visible_alert(GtkWidget* window, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Clicks the response button with this label and waits until the dialog
// has closed. False when there is no such button or it stays open.
bool answer(AdwAlertDialog* dialog, const std::string& label);
// Dismisses the dialog as Escape does (it reports its close response) and
// waits until it has closed.
bool dismiss(AdwAlertDialog* dialog);

// The toast the overlay shows now, if any (others may be queued behind it).
std::optional<std::string> shown_toast(AdwToastOverlay* overlay);
// Every toast still to be seen, oldest first: each is read and dismissed in
// turn, which brings the next one up.
std::vector<std::string> take_toasts(AdwToastOverlay* overlay);

}  // namespace lumivar::testkit
