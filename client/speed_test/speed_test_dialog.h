#pragma once
// The "Network Speed Test" dialog of a saved host: it shows the worker's
// progress and outcome, and "Apply" adopts the recommended bit rate for the
// next session. One session or speed test runs at a time (busy).

#include <cstdint>
#include <memory>

#include <adwaita.h>

#include "client/gtk/main_loop_receiver.h"
#include "client/gtk/object_ptr.h"
#include "client/gtk/task.h"
#include "client/host_target.h"
#include "client/settings.h"
#include "client/speed_test/speed_test_worker.h"
#include "client/window/app_state.h"

namespace lumivar::client::speed_test {

// Does nothing while busy; otherwise holds busy until the outcome arrives,
// shows the dialog and starts the worker.
void show_speed_test_dialog(const window::AppStatePtr& state, HostTarget target);

// The main-loop side: the first outcome (or the closed channel) clears busy
// and is shown; a report enables "Apply". Runs on after the dialog was closed.
gtk::Task await_speed_test_result(gtk::MainLoopReceiver<SpeedTestOutcome> outcome_rx,
                                  std::weak_ptr<window::AppState> state, gtk::ObjectPtr<GtkLabel> status,
                                  gtk::ObjectPtr<AdwAlertDialog> dialog);

// "Apply": the window's settings take the rate and are saved (a failed save
// is not reported); the toast confirms it.
void apply_recommended_bitrate(Settings& settings, AdwToastOverlay* toast_overlay, std::uint32_t recommended);

}  // namespace lumivar::client::speed_test
