// The feedback step of the service loop: the host's rumble, light-bar,
// player-LED and adaptive-trigger records for its pad 0, rendered on the
// active pad.

#include <SDL3/SDL.h>

#include <chrono>
#include <string>

#include "client/gamepad/dualsense_effects.h"
#include "client/gamepad/gamepad_service.h"
#include "client/gamepad/pad_service.h"
#include "core/client/client_session.h"
#include "core/support/log.h"

namespace lumivar::client::gamepad {
namespace {

using core::client::HidOutput;
using core::client::Lightbar;
using core::client::PlayerLeds;
using core::client::TriggerEffect;

// Each record plays this long unless a newer one replaces it.
constexpr std::uint32_t kRumbleMs = 5000;

void send_effects(SDL_Gamepad* pad, const EffectsBlock& block) {
  // Light and trigger feedback is best effort: a refusal changes nothing.
  (void)SDL_SendGamepadEffect(pad, block.data(), static_cast<int>(block.size()));
}

}  // namespace

void PadService::render_feedback() {
  // Our own reference: a Detach cannot free the session in the middle.
  const auto session = attached_session_;
  if (!session) return;
  render_rumble(*session);
  render_hid_output(*session);
}

void PadService::render_rumble(core::client::ClientSession& session) {
  // NoFrame (nothing queued) and Closed (the session ended) both end the step.
  while (auto record = session.recv_rumble(std::chrono::nanoseconds::zero())) {
    if (record->pad != 0) continue;
    const auto active = active_pad();
    if (!active) {
      log::debug(kLog, "rumble: received but no active pad to render", log::field("low", record->low),
                 log::field("high", record->high));
      continue;
    }
    if (SDL_RumbleGamepad(open_pad(*active), record->low, record->high, kRumbleMs)) {
      log::debug(kLog, "rumble: rendered", log::field("low", record->low), log::field("high", record->high));
    } else {
      log::warn(kLog, "rumble: SDL set_rumble failed", log::field("low", record->low),
                log::field("high", record->high), log::field("error", std::string(SDL_GetError())));
    }
  }
}

void PadService::render_hid_output(core::client::ClientSession& session) {
  while (auto record = session.recv_hid_output(std::chrono::nanoseconds::zero())) {
    const auto active = active_pad();
    if (!active) continue;
    SDL_Gamepad* pad = open_pad(*active);
    const bool dualsense = is_dualsense(*active);
    if (const auto* light = std::get_if<Lightbar>(&*record)) {
      if (light->pad != 0) continue;
      if (dualsense) {
        send_effects(pad, lightbar_effects(light->r, light->g, light->b));
      } else {
        (void)SDL_SetGamepadLED(pad, light->r, light->g, light->b);
      }
    } else if (const auto* leds = std::get_if<PlayerLeds>(&*record)) {
      if (leds->pad == 0 && dualsense) send_effects(pad, player_leds_effects(leds->bits));
    } else if (const auto* trigger = std::get_if<TriggerEffect>(&*record)) {
      if (trigger->pad == 0 && dualsense) send_effects(pad, trigger_effects(trigger->side, trigger->params));
    }
  }
}

}  // namespace lumivar::client::gamepad
