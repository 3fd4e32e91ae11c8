#pragma once
// The session threads that run, so that the application can end them before
// the process exits: a session thread left running would go on logging and
// releasing into objects that static destruction has already freed.

#include <chrono>
#include <functional>

#include "client/session/run_session.h"

namespace lumivar::client::stream {

// Starts the "lumivar-session" thread running `body` and keeps track of it
// until `body` and everything it holds are gone. `stop_flag` is the flag
// that asks this session to end; it is held weakly. Throws std::system_error
// when no thread can be made.
void spawn_session_thread(std::move_only_function<void()> body, const session::StopFlag& stop_flag);

// Sets the stop flag of every running session and waits, at most `bound`,
// for their threads to end. True when no session thread runs any more; false
// when one is still busy past the bound (connecting, which the stop flag does
// not cut short) and goes on running.
bool stop_session_threads(std::chrono::milliseconds bound);

}  // namespace lumivar::client::stream
