#pragma once
// A window's state whose session starts go to the recorder.

#include "tests/client/trust/session_start_recorder.h"
#include "tests/client/window_state.h"

namespace lumivar::client::testing {

class TrustWindow : public WindowState {
 protected:
  void SetUp() override {
    recorded_starts().clear();
    WindowState::SetUp();
  }
  void TearDown() override {
    WindowState::TearDown();
    recorded_starts().clear();
  }
  std::vector<RecordedStart>& starts() const { return recorded_starts(); }
};

}  // namespace lumivar::client::testing
