/*
 * Reads libadwaita alert dialogs and toasts into plain values by walking their widget trees, and
 * works them by pressing buttons or dismissing. The readers return at once; the calls that wait do
 * so by running the main loop, so they belong on the thread that runs GTK. answer and dismiss
 * share one test for "closed", and take_toasts empties an overlay by dismissing toast after toast
 * until no new one comes up.
 */
#include "tests/testkit/dialogs.h"

#include <algorithm>
#include <string_view>

#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::testkit {

namespace {

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The response buttons: the buttons of the dialog that are not inside its
// extra child.
std::vector<GtkWidget*> response_buttons(AdwAlertDialog* dialog) {
  // A button in the extra child belongs to the dialog's content, so it must not count as an
  // answer; without an extra child, every button found counts.
  GtkWidget* extra = adw_alert_dialog_get_extra_child(dialog);
  return find_all(GTK_WIDGET(dialog), [extra](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && (extra == nullptr || (w != extra && !gtk_widget_is_ancestor(w, extra)));
  });
}

std::vector<GtkWidget*> toast_widgets(AdwToastOverlay* overlay) {
  // The widget that draws a toast is private to libadwaita and has no cast macro, so it is known
  // only by its type name.
  return find_all(GTK_WIDGET(overlay), [](GtkWidget* w) {
    return std::string_view(G_OBJECT_TYPE_NAME(w)) == "AdwToastWidget" && gtk_widget_get_visible(w);
  });
}

GtkWidget* toast_widget(AdwToastOverlay* overlay) {
  const auto all = toast_widgets(overlay);
  return all.empty() ? nullptr : all.front();
}

AdwToast* toast_of(GtkWidget* widget) {
  AdwToast* toast = nullptr;
  g_object_get(widget, "toast", &toast, nullptr);
  return toast;  // a full reference
}

bool wait_closed(AdwAlertDialog* dialog) {
  // Closing drops the parent's reference, and the condition below still reads the dialog after
  // that.
  g_object_ref(dialog);
  const bool closed = run_until([&] { return gtk_widget_get_parent(GTK_WIDGET(dialog)) == nullptr; },
                                std::chrono::seconds(5));
  g_object_unref(dialog);
  return closed;
}

}  // namespace

AlertView view_alert(AdwAlertDialog* dialog) {
  AlertView v;
  v.heading = text(adw_alert_dialog_get_heading(dialog));
  v.body = text(adw_alert_dialog_get_body(dialog));
  v.uses_markup = adw_alert_dialog_get_heading_use_markup(dialog) || adw_alert_dialog_get_body_use_markup(dialog);
  for (GtkWidget* b : response_buttons(dialog)) {
    const auto labels = label_texts(b);
    // A button without a label still adds an empty entry, so the positions match the layout.
    v.button_labels.push_back(labels.empty() ? std::string() : labels.front());
  }
  v.default_response = text(adw_alert_dialog_get_default_response(dialog));
  v.close_response = text(adw_alert_dialog_get_close_response(dialog));
  return v;
}

std::optional<ResponseView> view_response(AdwAlertDialog* dialog, const char* id) {
  // Asked first because libadwaita's getters take an unknown id for a programming error.
  if (!adw_alert_dialog_has_response(dialog, id)) return std::nullopt;
  return ResponseView{text(adw_alert_dialog_get_response_label(dialog, id)),
                      adw_alert_dialog_get_response_appearance(dialog, id),
                      adw_alert_dialog_get_response_enabled(dialog, id) != FALSE};
}

AdwAlertDialog* visible_alert(GtkWidget* window, std::chrono::milliseconds wait) {
  auto current = [window]() -> AdwAlertDialog* {
    AdwDialog* d = nullptr;
    // The two window classes are unrelated types with a getter each; a window of neither kind
    // gives null.
    if (ADW_IS_APPLICATION_WINDOW(window)) d = adw_application_window_get_visible_dialog(ADW_APPLICATION_WINDOW(window));
    if (ADW_IS_WINDOW(window)) d = adw_window_get_visible_dialog(ADW_WINDOW(window));
    return d != nullptr && ADW_IS_ALERT_DIALOG(d) ? ADW_ALERT_DIALOG(d) : nullptr;
  };
  if (wait.count() > 0) run_until([&] { return current() != nullptr; }, wait);
  return current();
}

bool answer(AdwAlertDialog* dialog, const std::string& label) {
  for (GtkWidget* b : response_buttons(dialog)) {
    // The button's whole list of labels must equal this one label, so a button that shows a second
    // text does not match. A failed press returns without the five-second wait.
    if (label_texts(b) == std::vector<std::string>{label}) return press(b) && wait_closed(dialog);
  }
  return false;
}

bool dismiss(AdwAlertDialog* dialog) {
  adw_dialog_close(ADW_DIALOG(dialog));
  return wait_closed(dialog);
}

std::optional<std::string> shown_toast(AdwToastOverlay* overlay) {
  GtkWidget* widget = toast_widget(overlay);
  if (widget == nullptr) return std::nullopt;
  AdwToast* toast = toast_of(widget);
  if (toast == nullptr) return std::nullopt;
  // Copied before the reference goes, since the toast owns the title.
  std::string title = text(adw_toast_get_title(toast));
  g_object_unref(toast);
  return title;
}

std::vector<std::string> take_toasts(AdwToastOverlay* overlay) {
  std::vector<std::string> out;
  // Held until the end, so that a new toast never reuses a taken one's address.
  std::vector<AdwToast*> taken;
  // Gives the first toast not yet taken, with a reference the caller must drop, or null. While A
  // fades out and B comes up both widgets are found: A is in `taken` and is skipped, B is
  // returned.
  auto untaken = [&]() -> AdwToast* {
    for (GtkWidget* w : toast_widgets(overlay)) {
      AdwToast* toast = toast_of(w);
      if (toast == nullptr) continue;
      if (std::ranges::find(taken, toast) == taken.end()) return toast;
      g_object_unref(toast);
    }
    return nullptr;
  };
  for (;;) {
    AdwToast* toast = untaken();
    // A dismissed toast fades out while the next one comes up.
    if (toast == nullptr && run_until([&] {
          // run_until calls this condition again after its loop, so a reference kept here would
          // leak; the toast is fetched anew below.
          AdwToast* t = untaken();
          if (t != nullptr) g_object_unref(t);
          return t != nullptr;
        }, std::chrono::milliseconds(500))) {
      toast = untaken();
    }
    // Half a second without a new toast ends the loop, so each call lasts at least that long, even
    // on an empty overlay.
    if (toast == nullptr) break;
    out.push_back(text(adw_toast_get_title(toast)));
    taken.push_back(toast);
    adw_toast_dismiss(toast);
  }
  for (AdwToast* t : taken) g_object_unref(t);
  return out;
}

}  // namespace lumivar::testkit
