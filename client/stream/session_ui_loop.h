#pragma once
// The window's side of one session: it follows what the session thread
// reports and turns it into what the user sees. On Connected it stores a
// first-use or approved host, attaches the session to the controller
// service, builds and pushes the stream page with its presenter and input
// handlers; Stats update the statistics line; ConnectFailed and Ended
// report the reason, return to the hosts page when needed and clear the
// window's busy flag. Leaving the stream page is the one way the window
// ends a session: its "hidden" handler sets the stop flag.

#include <atomic>
#include <memory>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/gtk/task.h"
#include "client/host_target.h"
#include "client/session/run_session.h"
#include "client/session/session_msg.h"
#include "client/video/decoded_frame.h"
#include "client/window/app_state.h"
#include "core/support/queue.h"

namespace lumivar::client::stream {

struct SessionUiInputs {
  window::AppStatePtr state;
  HostTarget target;
  core::Receiver<video::DecodedFrame> frame_rx;  // handed to the presenter on Connected
  core::Receiver<session::SessionMsg> ui_rx;
  session::StopFlag stop_flag;
  std::shared_ptr<std::atomic<bool>> cancel;      // the approval dialog's Cancel
  gtk::ObjectPtr<AdwAlertDialog> approval_dialog;  // closed at the first message
  bool request_access = false;
  bool trust_on_first_use = false;  // no pin was given
  bool inhibit_shortcuts = true;    // the setting, as read at session start
};

// Spawns the loop on the main loop. It ends after ConnectFailed or Ended,
// at the first message after a cancel, or when the session thread's end of
// the queue is gone; in that last case (a session thread that stopped
// without a word) it clears `busy` too, unless the start was cancelled.
gtk::TaskHandle spawn_session_ui_loop(SessionUiInputs inputs);

}  // namespace lumivar::client::stream
