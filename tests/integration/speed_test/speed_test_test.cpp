// The speed test dialog against the test host's session side (in this
// process): the status texts, the host's figures in the result, Apply, and
// busy.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/fingerprint_text.h"
#include "client/speed_test/speed_test_dialog.h"
#include "testhost/session/host_session.h"
#include "tests/client/window_state.h"

namespace lumivar::client::speed_test {
namespace {

using namespace std::chrono_literals;
using testkit::AlertView;
using testkit::ResponseView;
using testkit::view_alert;
using testkit::view_response;

class SpeedTest : public testing::WindowState {
 protected:
  core::client::ClientIdentity identity() override { return core::client::generate_client_identity().value(); }

  // The host as a saved host's row hands it over: its saved fingerprint pinned.
  static HostTarget saved(const testhost::TestHost& host) {
    return {"Den", "127.0.0.1", fp_to_hex(host.fingerprint()), host.port(), false};
  }
  // 200 probe datagrams of 1000 bytes, reported over 100 ms, two more
  // claimed than sent: 16 Mbit/s and 1.0 % loss as the client counts them.
  static testhost::HostOptions measured_host() {
    testhost::HostOptions o;
    o.speed_test_datagrams = 200;
    o.speed_test_datagram_bytes = 1000;
    o.speed_test_lead_in = 100ms;
    o.speed_test_reported_duration_ms = 100;
    o.speed_test_phantom_datagrams = 2;
    return o;
  }

  std::string status(AdwAlertDialog* d) { return gtk_label_get_text(GTK_LABEL(adw_alert_dialog_get_extra_child(d))); }
  // Waits for the status to leave "Connecting…".
  bool outcome_shown(AdwAlertDialog* d, std::chrono::seconds limit) {
    return testkit::run_until([&] { return status(d) != "Connecting\u2026"; }, limit);
  }
  std::string settings_file() {
    auto text = read_file(*config_dir() / kSettingsFileName);
    return text ? *text : std::string();
  }
};

TEST_F(SpeedTest, MeasuresAppliesAndHoldsBusyMeanwhile) {
  testhost::TestHost host(measured_host());
  show_speed_test_dialog(state_, saved(host));
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(view_alert(d), (AlertView{.heading = "Network Speed Test",
                                      .body = "Den",
                                      .button_labels = {"Close", "Apply"},
                                      .default_response = "",
                                      .close_response = "close"}));
  EXPECT_EQ(status(d), "Connecting\u2026");
  EXPECT_EQ(view_response(d, "apply"), (ResponseView{"Apply", ADW_RESPONSE_DEFAULT, false}));
  EXPECT_EQ(view_response(d, "close"), (ResponseView{"Close", ADW_RESPONSE_DEFAULT, true}));
  EXPECT_TRUE(state_->busy);

  // A second speed test meanwhile does nothing at all.
  show_speed_test_dialog(state_, saved(host));
  testkit::run_pending();
  EXPECT_EQ(dialog_now(), d);

  ASSERT_TRUE(outcome_shown(d, 30s));
  EXPECT_EQ(status(d), "16 Mbit/s measured \u00b7 1.0 % loss\nRecommended bitrate: 11 Mbit/s");
  EXPECT_FALSE(state_->busy);
  EXPECT_EQ(view_response(d, "apply"), (ResponseView{"Apply", ADW_RESPONSE_SUGGESTED, true}));
  EXPECT_EQ(host.sessions_accepted(), 1u) << "one connection, the second attempt made none";
  const auto record = host.record();
  EXPECT_EQ(record.speed_tests, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3'000'000, 2000}}));
  EXPECT_TRUE(host.wait_for(5s, [](const testhost::SessionRecord& r) { return r.closed; }))
      << "the worker let its session go";

  ASSERT_TRUE(testkit::answer(d, "Apply"));
  EXPECT_EQ(state_->settings->bitrate_kbps, 11'200u);
  EXPECT_EQ(parse_settings(settings_file()).bitrate_kbps, 11'200u);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Bitrate set to 11 Mbit/s"});
}

TEST_F(SpeedTest, FailuresShowInTheStatusAndApplyStaysOff) {
  testhost::HostOptions silent = measured_host();
  silent.answer_speed_tests = false;
  testhost::TestHost quiet(std::move(silent));
  testhost::TestHost other(measured_host());
  const struct {
    const char* what;
    HostTarget target;
    std::string status;
  } cases[] = {
      {"no result from the host", saved(quiet), "probe timed out"},
      // Pinned to another host's fingerprint: the handshake refuses it.
      {"connect refused", HostTarget{"Den", "127.0.0.1", fp_to_hex(other.fingerprint()), quiet.port(), false},
       "connect: Crypto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show_speed_test_dialog(state_, c.target);
    AdwAlertDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(outcome_shown(d, 40s));
    EXPECT_EQ(status(d), c.status);
    EXPECT_FALSE(state_->busy);
    EXPECT_EQ(view_response(d, "apply"), (ResponseView{"Apply", ADW_RESPONSE_DEFAULT, false}));
    ASSERT_TRUE(testkit::answer(d, "Close"));
  }
  EXPECT_EQ(settings_file(), "") << "nothing applied, nothing saved";
}

TEST_F(SpeedTest, ClosedEarlyStillFreesTheWindowWhenTheOutcomeArrives) {
  testhost::HostOptions slow = measured_host();
  // Still measuring when the dialog has gone: closing it runs the main loop,
  // which takes seconds on a loaded machine under the sanitizers.
  slow.speed_test_lead_in = 20s;
  testhost::TestHost host(slow);
  show_speed_test_dialog(state_, saved(host));
  ASSERT_TRUE(testkit::answer(dialog(), "Close"));
  EXPECT_TRUE(state_->busy) << "the test runs on unseen";
  EXPECT_TRUE(testkit::run_until([&] { return !state_->busy; }, 60s));
  EXPECT_EQ(dialog_now(), nullptr);
  EXPECT_EQ(state_->settings->bitrate_kbps, 0u);
}

TEST_F(SpeedTest, WhileBusyNothingOpens) {
  state_->busy = true;  // a session streams
  show_speed_test_dialog(state_, HostTarget{"Den", "127.0.0.1", std::string(64, 'a'), 9, false});
  testkit::run_pending();
  EXPECT_EQ(dialog_now(), nullptr);
  EXPECT_TRUE(state_->busy);
}

}  // namespace
}  // namespace lumivar::client::speed_test
