// The trust questions answered against lumivar-testhost with the real
// session start: Trust & Connect, an access request that the host's
// operator approves, cancels or refuses, and a saved fingerprint that the
// host no longer presents.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/fingerprint_text.h"
#include "client/stream/stream_page.h"
#include "client/trust/connect_to_host.h"
#include "client/trust/pin_dialog.h"
#include "tests/client/window_state.h"
#include "tests/integration/testhost/testhost_process.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::client::trust {
namespace {

using namespace std::chrono_literals;
using test::TestHostProcess;

constexpr const char* kApprovalToast = "Approved \u2014 connecting\u2026";
constexpr const char* kCancelledToast = "Cancelled \u2014 the request may still be pending on the host.";
constexpr const char* kChangedToast = "Host fingerprint changed \u2014 re-pair with a PIN to continue";

class TrustSession : public testing::WindowState {
 protected:
  core::client::ClientIdentity identity() override { return core::client::generate_client_identity().value(); }

  void SetUp() override {
    WindowState::SetUp();
    // No controller service: its commands go nowhere (and hold no session),
    // and its leave-fullscreen channel stays open.
    auto [leave_tx, leave_rx] = core::make_unbounded_queue<gamepad::LeaveFullscreen>();
    state_->gamepad_handle.leave_fullscreen_rx = std::move(leave_rx);
    leave_tx_.emplace(std::move(leave_tx));
    state_->open_pin_dialog = [weak = std::weak_ptr<window::AppState>(state_)](HostTarget target) {
      if (auto s = weak.lock()) show_pin_dialog(s, std::move(target));
    };
  }
  void TearDown() override {
    if (state_ && streaming()) end_session();
    WindowState::TearDown();
  }
  // After a session the application object outlives its test (a reference
  // stays behind in GTK), so each test's application has a name of its own.
  const char* application_id() override {
    static int n = 0;
    id_ = "org.lumivar.TrustSessionTest" + std::to_string(++n);
    return id_.c_str();
  }
  std::string id_;

  static HostTarget typed(const TestHostProcess& host) {
    return {"127.0.0.1", "127.0.0.1", std::nullopt, host.port(), false};
  }
  static HostTarget discovered(const TestHostProcess& host, std::string fp_hex) {
    return {"Den", "127.0.0.1", std::move(fp_hex), host.port(), true};
  }

  bool streaming() const {
    AdwNavigationPage* page = adw_navigation_view_get_visible_page(state_->nav_view.get());
    return page != nullptr && std::string_view(adw_navigation_page_get_tag(page) ? adw_navigation_page_get_tag(page) : "") ==
                                  stream::kStreamPageTag;
  }
  bool wait_streaming() {
    return testkit::run_until([&] { return streaming(); }, 30s);
  }
  // Going back from the stream page, as the user does.
  void end_session() {
    adw_navigation_view_pop_to_tag(state_->nav_view.get(), stream::kHostsPageTag);
    EXPECT_TRUE(testkit::run_until([&] { return !state_->busy; }, 15s)) << "the session ends";
  }
  // Waits for the host's event while the window's main loop runs.
  static bool host_saw(TestHostProcess& host, const char* event, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (host.wait_event(event, 20ms)) return true;
      testkit::run_pending();
    }
    return false;
  }
  // Answers the question shown with `label`.
  void answer(const char* heading, const char* label) {
    AdwAlertDialog* d = dialog();
    ASSERT_NE(d, nullptr) << heading;
    ASSERT_EQ(testkit::view_alert(d).heading, heading);
    ASSERT_TRUE(testkit::answer(d, label)) << label;
  }
  // Answers Pairing Required with Request Access and waits for the host to
  // hold the request.
  void request_access(TestHostProcess& host) {
    connect_to_host(state_, typed(host));
    answer("Pairing Required", "Request Access");
    AdwAlertDialog* waiting = dialog();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(testkit::view_alert(waiting).heading, "Waiting for Approval");
    EXPECT_TRUE(state_->busy);
    ASSERT_TRUE(host.wait_event("hello", 15s).has_value()) << "the request reached the host";
  }

  std::optional<core::Sender<gamepad::LeaveFullscreen>> leave_tx_;
};

// Trust & Connect saves the host as shown and connects; a fingerprint text
// that is none starts on first use, which saves the one the host presented.
// Either way the host is then known by its real fingerprint, and picking it
// again connects pinned without a question.
TEST_F(TrustSession, TrustAndConnectThenPinnedToTheRealFingerprint) {
  const struct {
    const char* what;
    bool advertise_real;
  } cases[] = {
      {"the real fingerprint advertised", true},
      {"a text that is no fingerprint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store({});
    TestHostProcess host({});
    const std::string real = host.fingerprint_hex();
    const std::string shown = c.advertise_real ? real : "not a fingerprint";
    connect_to_host(state_, discovered(host, shown));
    answer("New Host", "Trust & Connect");
    ASSERT_TRUE(wait_streaming());
    const std::vector<std::string> shown_toasts = toasts();
    if (c.advertise_real) {
      EXPECT_TRUE(shown_toasts.empty()) << ::testing::PrintToString(shown_toasts);
      EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Den", "127.0.0.1", host.port(), real, false}}));
    } else {
      EXPECT_EQ(shown_toasts, std::vector<std::string>{"Trusted on first use \u2014 fingerprint " + real.substr(0, 16) +
                                                       "\u2026"});
      EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Den", "127.0.0.1", host.port(), shown, false},
                                                  {"Den", "127.0.0.1", host.port(), real, false}}));
    }
    const auto connection = host.wait_event("connection", 5s);
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ((*connection)["client_fingerprint"],
              core::client::fingerprint_hex(*core::client::cert_fingerprint(state_->identity.cert_pem)));
    end_session();
    EXPECT_TRUE(host_saw(host, "closed", 10s)) << "the host sees the session end";

    // Discovered again with what it really presents: no question, a pinned session.
    const auto before = stored();
    connect_to_host(state_, discovered(host, real));
    EXPECT_EQ(dialog_now(), nullptr);
    ASSERT_TRUE(wait_streaming());
    EXPECT_TRUE(toasts().empty()) << "a pinned start says nothing";
    EXPECT_EQ(stored(), before) << "and saves nothing";
    end_session();
  }
}

TEST_F(TrustSession, RequestAccessApprovedByTheHostStartsTheSession) {
  TestHostProcess host({"--await-approval"});
  request_access(host);
  // Held: nothing connects until the operator approves.
  testkit::run_until([] { return false; }, 500ms);
  EXPECT_NE(dialog_now(), nullptr);
  EXPECT_FALSE(streaming());
  host.say("approve");
  ASSERT_TRUE(wait_streaming());
  EXPECT_EQ(dialog_now(), nullptr) << "the approval dialog closed";
  EXPECT_EQ(toasts(), std::vector<std::string>{kApprovalToast});
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"127.0.0.1", "127.0.0.1", host.port(), host.fingerprint_hex(), true}}));
  EXPECT_TRUE(state_->busy);
}

TEST_F(TrustSession, CancelDuringTheWaitEndsTheAttempt) {
  TestHostProcess host({"--await-approval"});
  request_access(host);
  ASSERT_TRUE(testkit::answer(dialog(), "Cancel"));
  EXPECT_FALSE(state_->busy) << "another host can be picked at once";
  EXPECT_EQ(toasts(), std::vector<std::string>{kCancelledToast});
  // The operator approves late: the attempt that still connects ends at once.
  host.say("approve");
  EXPECT_TRUE(host_saw(host, "closed", 15s)) << "the host sees the close";
  testkit::run_until([] { return false; }, 300ms);
  EXPECT_FALSE(streaming());
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(stored().empty()) << "nothing saved";
  EXPECT_FALSE(state_->busy);
}

TEST_F(TrustSession, HostThatRefusesTheRequest) {
  TestHostProcess host({"--await-approval"});
  request_access(host);
  host.say("close");  // the operator refuses: the host closes the connection
  ASSERT_TRUE(testkit::run_until([&] { return !state_->busy; }, 15s));
  EXPECT_EQ(dialog_now(), nullptr) << "the approval dialog closed";
  const auto shown = toasts();
  ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
  EXPECT_TRUE(shown[0].starts_with("Connect failed: ")) << shown[0];
  EXPECT_FALSE(streaming());
  EXPECT_TRUE(stored().empty());
}

// A saved host whose certificate changed: the pinned start is refused in
// the handshake, the window asks for a PIN, and nothing streams.
TEST_F(TrustSession, FingerprintMismatchAtConnectIsRefused) {
  TestHostProcess other({});
  TestHostProcess host({});
  const KnownHost saved{"Den", "127.0.0.1", host.port(), other.fingerprint_hex(), true};
  store({saved});
  testkit::LogCapture log;
  connect_to_host(state_, typed(host));
  EXPECT_TRUE(state_->busy) << "a pinned start, no question";
  ASSERT_TRUE(testkit::run_until([&] { return !state_->busy; }, 20s));
  const auto failed = log.find("connect failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("trust_rejected"), "true");
  EXPECT_EQ(toasts(), std::vector<std::string>{kChangedToast});
  AdwAlertDialog* pin = dialog();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(testkit::view_alert(pin).heading, "Pair with PIN");
  EXPECT_FALSE(streaming());
  EXPECT_FALSE(host.wait_event("hello", 500ms).has_value()) << "no session was opened";
  EXPECT_EQ(stored(), std::vector<KnownHost>{saved});
}

}  // namespace
}  // namespace lumivar::client::trust
