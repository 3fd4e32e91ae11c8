#pragma once
// A real window inside the test process, started as `lumivar --connect` would
// start it, with a real client identity, against a lumivar-testhost process
// whose fingerprint a saved host pins; and what the stream page shows.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <adwaita.h>

#include "client/settings.h"
#include "client/window/app_state.h"
#include "tests/client/app/app_fixture.h"
#include "tests/integration/testhost/testhost_process.h"

namespace lumivar::test {

class StreamWindow : public client::app::testing::AppFixture {
 protected:
  // The hosts page animates its return; the window goes once that is over
  // (a running libadwaita animation keeps itself alive past the window).
  void TearDown() override;

  // Host arguments come on top of the HEVC pattern stream.
  void start_host(std::vector<std::string> args);
  // Saves the host (pinned by its fingerprint) and the settings with this
  // mode, then starts the window with --connect; true once the stream page
  // is shown.
  bool connect(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz, client::Settings settings = {});

  AdwNavigationPage* visible_page();
  std::string visible_tag();
  GtkPicture* picture();
  GtkLabel* stats_label();
  GtkWidget* stream_widget();
  // The toasts' texts (labels of the toast overlay outside the pages).
  std::vector<std::string> toasts();

  // The picture on its black background (the graphics offload, without the
  // overlays) as GTK draws it, in RGBA rows of width * 4 bytes; empty while
  // nothing is drawn.
  struct Capture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
  };
  Capture capture_picture();

  std::unique_ptr<TestHostProcess> host_;
  client::window::AppStatePtr state_;
};

}  // namespace lumivar::test
