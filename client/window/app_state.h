#pragma once
// The state that every action of one main window shares: made by start-up,
// held by reference counting in the window's callbacks, handlers and tasks,
// and used on the main thread only (never sent to another thread).

#include <functional>
#include <memory>

#include <adwaita.h>

#include "client/gamepad/gamepad_handle.h"
#include "client/gtk/object_ptr.h"
#include "client/host_target.h"
#include "client/settings.h"
#include "core/client/client_identity.h"

namespace lumivar::client::window {

struct AppState {
  gamepad::GamepadHandle gamepad_handle;  // the window's side of the controller service
  core::client::ClientIdentity identity;  // handed to every connection and pairing
  gtk::ObjectPtr<AdwApplicationWindow> window;
  gtk::ObjectPtr<AdwNavigationView> nav_view;  // "hosts", and "stream" while streaming
  gtk::ObjectPtr<AdwToastOverlay> toast_overlay;  // every toast of the window
  std::shared_ptr<Settings> settings;  // the window's one Settings value
  bool kiosk = false;                  // the stream page goes fullscreen when it opens
  bool busy = false;                   // a session or speed test is under way
  // Opens the PIN pairing dialog for a host; set by start-up, so that the
  // stream side (which starts sessions) and the trust side (which owns the
  // dialog and starts sessions too) do not depend on each other.
  std::function<void(HostTarget)> open_pin_dialog;
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace lumivar::client::window
