#pragma once
// SDL as the gamepad service holds it: one owner in the whole process at a
// time (SDL's subsystems and event queue are process-wide), set up with the
// service's hints and with SDL's log output routed into ours, shut down
// when the owner goes.

#include "client/app_error.h"

namespace lumivar::client::gamepad {

class SdlContext {
 public:
  // Initialises SDL with the gamepad and event subsystems on the calling
  // thread, which from then on is the only one that may touch SDL. Fails
  // with SDL's error text, or when another thread owns SDL already.
  static AppResult<SdlContext> open();

  SdlContext(SdlContext&& other) noexcept : owner_(other.owner_) { other.owner_ = false; }
  SdlContext& operator=(SdlContext&&) = delete;
  SdlContext(const SdlContext&) = delete;
  SdlContext& operator=(const SdlContext&) = delete;
  ~SdlContext();

 private:
  SdlContext() = default;
  bool owner_ = true;
};

}  // namespace lumivar::client::gamepad
