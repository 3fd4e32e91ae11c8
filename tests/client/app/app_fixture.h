/*
 * Gives each test a registered application and, through start(), a window made by build_ui from
 * services the test controls. The lambdas from services() count their calls and leave the other
 * ends of the queues in the fixture's fields, where a test feeds in hosts or reads pad commands.
 * Those ends are of use only after start-up has called the matching lambda, while identity_error_
 * has to be set before it. Log events are captured from SetUp until TearDown.
 */
#pragma once
// Start-up of a real window inside the test process, with stand-ins for
// what it starts: a fixed identity, the controller service's handle made of
// real queues and slots the test fills, and a discovery channel whose
// sending end the test holds. Every log event is recorded.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/build_ui.h"
#include "core/support/log.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::client::app::testing {

struct LoggedEvent {
  log::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

class AppFixture : public client::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    log::set_capture([this](const log::Event& e) {
      // The event is copied into strings of its own, since the record outlives the log call. The
      // lock is taken only for the push.
      LoggedEvent copy{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) copy.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(log_mutex_);
      events_.push_back(std::move(copy));
    });
    app_ = ADW_APPLICATION(adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &error)) << (error ? error->message : "");
  }
  void TearDown() override {
    // Destroying a window changes the application's list, so the head is fetched anew each round
    // instead of following a next pointer.
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app_)); w != nullptr;
         w = gtk_application_get_windows(GTK_APPLICATION(app_))) {
      gtk_window_destroy(GTK_WINDOW(w->data));
    }
    testkit::run_pending();
    g_object_unref(app_);
    // The capture holds `this`, so it is removed before the fixture goes away.
    log::set_capture({});
    TempHome::TearDown();
  }

  // The stand-ins, each recording that it was asked for.
  StartupServices services() {
    StartupServices s;
    s.load_identity = [this]() -> AppResult<core::client::ClientIdentity> {
      // Counted before the error check, so a failed load counts as well.
      ++identity_loads_;
      if (identity_error_) return std::unexpected(*identity_error_);
      return core::client::ClientIdentity{"CERT PEM", "KEY PEM"};
    };
    s.start_gamepad = [this] {
      ++gamepad_starts_;
      auto [cmd_tx, cmd_rx] = core::make_unbounded_queue<gamepad::GamepadCmd>();
      auto [leave_tx, leave_rx] = core::make_unbounded_queue<gamepad::LeaveFullscreen>();
      cmd_rx_ = std::move(cmd_rx);
      leave_tx_ = std::move(leave_tx);
      return gamepad::GamepadHandle{std::move(cmd_tx), pad_slots_, std::move(leave_rx)};
    };
    s.spawn_discovery = [this]() -> AppResult<core::Receiver<discovery::DiscoveredHost>> {
      ++discovery_spawns_;
      auto [tx, rx] = core::make_unbounded_queue<discovery::DiscoveredHost>();
      discovery_tx_ = std::move(tx);
      // A structured binding is not moved from implicitly on return, hence the explicit move.
      return std::move(rx);
    };
    return s;
  }

  // Builds one window as "activate" would, and waits until it is mapped.
  window::AppStatePtr start(std::vector<std::string> args = {"lumivar"}) {
    auto built = build_ui(app_, args, services());
    EXPECT_TRUE(built.has_value());
    if (!built) return nullptr;
    window::AppStatePtr state = *built;
    EXPECT_TRUE(testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(state->window.get())); }));
    testkit::run_pending();
    return state;
  }

  std::vector<LoggedEvent> events() {
    // The copy is made under the lock, so callers can walk it while further events are logged.
    std::lock_guard lock(log_mutex_);
    return events_;
  }
  std::vector<LoggedEvent> events_with(const std::string& message) {
    std::vector<LoggedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  AdwApplication* app_ = nullptr;
  std::optional<AppError> identity_error_;
  int identity_loads_ = 0, gamepad_starts_ = 0, discovery_spawns_ = 0;
  std::shared_ptr<gamepad::PadSlots> pad_slots_ = std::make_shared<gamepad::PadSlots>();
  core::Receiver<gamepad::GamepadCmd> cmd_rx_;
  core::Sender<gamepad::LeaveFullscreen> leave_tx_;
  core::Sender<discovery::DiscoveredHost> discovery_tx_;

 private:
  std::mutex log_mutex_;
  std::vector<LoggedEvent> events_;
};

}  // namespace lumivar::client::app::testing
