#pragma once
// A main window's state as start-up makes it (window, navigation view, toast
// overlay, identity, settings), without the rest of start-up: for tests of
// what the trust side and the speed test do to a window. A private HOME
// holds the stores.

#include <memory>
#include <vector>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "client/known_hosts.h"
#include "client/window/app_state.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/dialogs.h"
#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::client::testing {

class WindowState : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app_ = ADW_APPLICATION(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    auto window = gtk::retain(ADW_APPLICATION_WINDOW(adw_application_window_new(GTK_APPLICATION(app_))));
    auto nav = gtk::retain(ADW_NAVIGATION_VIEW(adw_navigation_view_new()));
    auto toasts = gtk::retain(ADW_TOAST_OVERLAY(adw_toast_overlay_new()));
    adw_navigation_view_add(nav.get(), adw_navigation_page_new_with_tag(gtk_label_new("hosts"), "Lumivar", "hosts"));
    adw_toast_overlay_set_child(toasts.get(), GTK_WIDGET(nav.get()));
    adw_application_window_set_content(window.get(), GTK_WIDGET(toasts.get()));
    gtk_window_set_default_size(GTK_WINDOW(window.get()), 1100, 720);
    state_ = std::make_shared<window::AppState>(window::AppState{
        .gamepad_handle = {},
        .identity = identity(),
        .window = window,
        .nav_view = nav,
        .toast_overlay = toasts,
        .settings = std::make_shared<Settings>(),
        .kiosk = false,
        .busy = false,
        .open_pin_dialog = {},
    });
    gtk_window_present(GTK_WINDOW(window.get()));
    ASSERT_TRUE(testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.get())); }));
  }
  void TearDown() override {
    if (state_) {
      for (int i = 0; i < 8; ++i) {
        AdwDialog* d = adw_application_window_get_visible_dialog(state_->window.get());
        if (d == nullptr) break;
        adw_dialog_force_close(d);
      }
      gtk_window_destroy(GTK_WINDOW(window()));
      testkit::run_pending();
      state_.reset();
    }
    if (app_ != nullptr) g_object_unref(app_);
    TempHome::TearDown();
  }

  // The identity the window holds; a fixed text unless a test needs a real one.
  virtual core::client::ClientIdentity identity() { return {"CERT PEM", "KEY PEM"}; }

  GtkWidget* window() const { return GTK_WIDGET(state_->window.get()); }
  AdwAlertDialog* dialog() const { return testkit::visible_alert(window(), std::chrono::seconds(5)); }
  AdwAlertDialog* dialog_now() const { return testkit::visible_alert(window()); }
  std::vector<std::string> toasts() const { return testkit::take_toasts(state_->toast_overlay.get()); }
  static void store(const std::vector<KnownHost>& hosts) { ASSERT_TRUE(save_known_hosts(hosts).has_value()); }
  static std::vector<KnownHost> stored() { return load_known_hosts().hosts; }

  AdwApplication* app_ = nullptr;
  window::AppStatePtr state_;
};

}  // namespace lumivar::client::testing
