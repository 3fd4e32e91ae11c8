/*
 * Measures the network to one host and offers the result as the bitrate setting.
 * show_speed_test_dialog presents the dialog, starts a worker and spawns await_speed_test_result,
 * which waits for the worker's outcome on a queue and then updates the label. A report enables
 * Apply, whose handler stores the recommended bitrate. The busy flag in the shared state admits
 * one test at a time.
 */
#include "client/speed_test/speed_test_dialog.h"

#include "client/gtk/signal.h"
#include "client/speed_test/speed_test_text.h"
#include "client/window/toast.h"

namespace lumivar::client::speed_test {

namespace {

using window::AppState;

gtk::ObjectPtr<GtkLabel> status_label() {
  auto label = gtk::retain(GTK_LABEL(gtk_label_new(kConnectingText)));
  gtk_label_set_justify(label.get(), GTK_JUSTIFY_CENTER);
  gtk_label_set_wrap(label.get(), TRUE);
  return label;
}

gtk::ObjectPtr<AdwAlertDialog> speed_test_dialog(const HostTarget& target, GtkLabel* status) {
  auto dialog = gtk::retain(ADW_ALERT_DIALOG(adw_alert_dialog_new("Network Speed Test", target.name.c_str())));
  adw_alert_dialog_set_extra_child(dialog.get(), GTK_WIDGET(status));
  adw_alert_dialog_add_responses(dialog.get(), "close", "Close", "apply", "Apply", nullptr);
  // Apply stays disabled until show_report has a figure to apply.
  adw_alert_dialog_set_response_enabled(dialog.get(), "apply", FALSE);
  adw_alert_dialog_set_close_response(dialog.get(), "close");
  return dialog;
}

void show_report(AppState& state, GtkLabel* status, AdwAlertDialog* dialog,
                 const core::client::SpeedTestReport& report) {
  gtk_label_set_text(status, report_text(report).c_str());
  adw_alert_dialog_set_response_enabled(dialog, "apply", TRUE);
  adw_alert_dialog_set_response_appearance(dialog, "apply", ADW_RESPONSE_SUGGESTED);
  // The handler captures what it needs, because it runs after show_report has returned; the
  // overlay is held weakly, so a waiting dialog does not keep it alive.
  gtk::connect(dialog, "response::apply",
               [settings = state.settings, overlay = gtk::WeakPtr<AdwToastOverlay>(state.toast_overlay),
                kbps = recommended_kbps(report.throughput_kbps)](AdwAlertDialog*, const char*) {
                 apply_recommended_bitrate(*settings, overlay.lock().get(), kbps);
               });
}

}  // namespace

void show_speed_test_dialog(const window::AppStatePtr& state, HostTarget target) {
  if (state->busy) return;
  // Closing the dialog does not clear busy; await_speed_test_result does, once its wait on the
  // queue is over.
  state->busy = true;
  const std::optional<Fingerprint> pin = target.fp_hex ? parse_fp_hex(*target.fp_hex) : std::nullopt;
  gtk::ObjectPtr<GtkLabel> status = status_label();
  gtk::ObjectPtr<AdwAlertDialog> dialog = speed_test_dialog(target, status.get());
  adw_dialog_present(ADW_DIALOG(dialog.get()), GTK_WIDGET(state->window.get()));

  auto [outcome_tx, outcome_rx] = core::make_unbounded_queue<SpeedTestOutcome>();
  spawn_speed_test_worker(SpeedTestInput{
      .addr = target.addr, .port = target.port, .pin = pin, .identity = state->identity, .outcome_tx = std::move(outcome_tx)});
  // The task owns references to the label and dialog, so both stay valid if the user closes the
  // dialog first, but holds the state weakly so as not to prolong its life.
  gtk::spawn(await_speed_test_result(gtk::MainLoopReceiver<SpeedTestOutcome>(std::move(outcome_rx)),
                                     std::weak_ptr<AppState>(state), std::move(status), std::move(dialog)));
}

gtk::Task await_speed_test_result(gtk::MainLoopReceiver<SpeedTestOutcome> outcome_rx,
                                  std::weak_ptr<window::AppState> state, gtk::ObjectPtr<GtkLabel> status,
                                  gtk::ObjectPtr<AdwAlertDialog> dialog) {
  std::optional<SpeedTestOutcome> outcome = co_await outcome_rx.next();
  // Locked after the wait, because the state may have gone during it. busy is cleared before the
  // outcome is looked at, so a failed or silent worker frees it too.
  auto s = state.lock();
  if (!s) co_return;
  s->busy = false;
  if (!outcome) co_return;  // the worker ended without a word: the label stays as it is
  if (!*outcome) {
    gtk_label_set_text(status.get(), outcome->error().c_str());
    co_return;
  }
  show_report(*s, status.get(), dialog.get(), **outcome);
}

void apply_recommended_bitrate(Settings& settings, AdwToastOverlay* toast_overlay, std::uint32_t recommended) {
  // save_settings writes the whole structure, so other changes held in memory go to the file too.
  settings.bitrate_kbps = recommended;
  save_settings(settings);
  window::add_toast(toast_overlay, bitrate_set_text(recommended));
}

}  // namespace lumivar::client::speed_test
