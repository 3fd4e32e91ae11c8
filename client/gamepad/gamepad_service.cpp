// GCC 14 reports the shared_ptr moved out of a command (a std::variant
// carried by std::expected) as maybe uninitialized; the variant is always
// engaged there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "client/gamepad/gamepad_service.h"

#include <SDL3/SDL.h>

#include <chrono>
#include <thread>
#include <utility>

#include "client/gamepad/pad_service.h"
#include "client/gamepad/sdl_context.h"
#include "core/support/log.h"

namespace lumivar::client::gamepad {
namespace {

using namespace std::chrono_literals;

// Short while a session is attached, for latency; long otherwise, when
// only pad arrivals and removals matter.
constexpr auto kAttachedTurn = 2ms;
constexpr auto kDetachedTurn = 30ms;

}  // namespace

AppResult<void> run_gamepad_service(ServiceEnds& ends, const TurnHook& turn_hook) {
  auto sdl = SdlContext::open();
  if (!sdl) return std::unexpected(std::move(sdl.error()));
  // Declared after SDL, so the pads close before SDL shuts down.
  PadService service(ends.slots, ends.leave_fullscreen);
  for (;;) {
    // Commands first, so an Attach or Detach applies to this turn's events.
    for (;;) {
      auto command = ends.commands.try_recv();
      if (command) {
        service.handle_command(std::move(*command));
      } else if (command.error() == core::RecvError::Disconnected) {
        return {};  // the window is gone
      } else {
        break;
      }
    }
    if (turn_hook) turn_hook();
    SDL_Event event;
    while (SDL_PollEvent(&event)) service.handle_event(event);
    if (service.attached()) service.render_feedback();
    // sleep_for runs on the monotonic clock and resumes after a signal.
    std::this_thread::sleep_for(service.attached() ? kAttachedTurn : kDetachedTurn);
  }
}

void gamepad_thread_main(ServiceEnds ends, const TurnHook& turn_hook) {
  if (auto ran = run_gamepad_service(ends, turn_hook); !ran) {
    log::warn(kLog, "gamepad service ended — pads disabled", log::field("error", ran.error().message()));
  }
}

}  // namespace lumivar::client::gamepad
