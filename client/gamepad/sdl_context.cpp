#include "client/gamepad/sdl_context.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <string>
#include <string_view>

#include "core/support/log.h"

namespace lumivar::client::gamepad {
namespace {

// Taken before SDL is touched and given back after SDL_Quit: a second
// service (a second window of the same process) would otherwise share the
// first one's subsystems and shut them down under it.
std::atomic<bool> sdl_owned{false};

std::string_view sdl_target(int category) {
  switch (category) {
    case SDL_LOG_CATEGORY_APPLICATION: return "sdl::application";
    case SDL_LOG_CATEGORY_ERROR: return "sdl::error";
    case SDL_LOG_CATEGORY_ASSERT: return "sdl::assert";
    case SDL_LOG_CATEGORY_SYSTEM: return "sdl::system";
    case SDL_LOG_CATEGORY_AUDIO: return "sdl::audio";
    case SDL_LOG_CATEGORY_VIDEO: return "sdl::video";
    case SDL_LOG_CATEGORY_RENDER: return "sdl::render";
    case SDL_LOG_CATEGORY_INPUT: return "sdl::input";
    case SDL_LOG_CATEGORY_TEST: return "sdl::test";
    case SDL_LOG_CATEGORY_GPU: return "sdl::gpu";
    default: return "sdl";
  }
}

log::Level sdl_level(SDL_LogPriority priority) {
  switch (priority) {
    case SDL_LOG_PRIORITY_TRACE:
    case SDL_LOG_PRIORITY_VERBOSE: return log::Level::Trace;
    case SDL_LOG_PRIORITY_DEBUG: return log::Level::Debug;
    case SDL_LOG_PRIORITY_INFO: return log::Level::Info;
    case SDL_LOG_PRIORITY_WARN: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

// SDL's messages go through our filter like any other library's; which of
// them SDL produces at all stays SDL's choice (SDL_LOGGING).
void SDLCALL route_sdl_message(void*, int category, SDL_LogPriority priority, const char* message) {
  const std::string_view target = sdl_target(category);
  const log::Level level = sdl_level(priority);
  if (!log::enabled(level, target)) return;
  log::emit(level, target, message != nullptr ? message : "");
}

AppError sdl_failure() {
  // Read before SDL_Quit, which may set a text of its own.
  AppError error(SDL_GetError());
  SDL_Quit();
  sdl_owned.store(false);
  return error;
}

}  // namespace

AppResult<SdlContext> SdlContext::open() {
  bool expected = false;
  if (!sdl_owned.compare_exchange_strong(expected, true)) {
    return std::unexpected(AppError("SDL belongs to the gamepad service of another thread"));
  }
  SDL_SetLogOutputFunction(route_sdl_message, nullptr);
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "1");
  if (!SDL_Init(0)) return std::unexpected(sdl_failure());
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) return std::unexpected(sdl_failure());
  if (!SDL_InitSubSystem(SDL_INIT_EVENTS)) return std::unexpected(sdl_failure());
  return SdlContext();
}

SdlContext::~SdlContext() {
  if (!owner_) return;
  SDL_QuitSubSystem(SDL_INIT_GAMEPAD | SDL_INIT_EVENTS);
  SDL_Quit();
  sdl_owned.store(false);
}

}  // namespace lumivar::client::gamepad
