// The window's side of a session, fed by the test in place of the session
// thread: a real window from start-up, a real ClientSession connected to
// the in-process test host for the Connected message, and the queues the
// session thread would hold.

// GCC 14 at -O2 reports a false maybe-uninitialized where the queue moves a
// GamepadCmd (a variant holding a shared_ptr) out of its deque.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/fingerprint_text.h"
#include "client/gtk/signal.h"
#include "client/known_hosts.h"
#include "client/stream/session_ui_loop.h"
#include "client/stream/stream_page.h"
#include "testhost/session/host_session.h"
#include "tests/client/app/app_fixture.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::stream {
namespace {

using namespace std::chrono_literals;
using core::client::ClientSession;
using session::SessionMsg;

// Made on first use and shared by the sessions of this test program. Without an identity no
// session can be opened, so a failure aborts the program.
const core::client::ClientIdentity& identity() {
  static const core::client::ClientIdentity id = [] {
    auto made = core::client::generate_client_identity();
    if (!made) std::abort();
    return *made;
  }();
  return id;
}

// The port is what the loop should store with the host. It need not be the port in use, since
// connect() takes the test host's own. With fp_hex empty, whether a start counts as pinned rests
// on the flags given to spawn().
const HostTarget kTarget{.name = "Den", .addr = "127.0.0.1", .fp_hex = std::nullopt, .port = 9777,
                         .pairing_optional = false};

// The usual order is spawn() to start the loop, connect() for a real session, then
// send_connected(), after which the test waits for the page. The test stands in for the session
// thread: it sends messages through ui_tx_ and pictures through frame_tx_, and watches stop_flag_,
// the widgets and the gamepad commands for the loop's reactions.
class SessionUiLoop : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The tests look up debug events such as the one logged on connecting, which a plain info
    // filter would leave out.
    log::configure(*log::Filter::parse("info,lumivar_client::app=debug,lumivar_client::ui_stream=debug"), false);
    state_ = start();
    ASSERT_TRUE(state_);
    // Records the request for a PIN dialog, so a test can check its target without opening one.
    state_->open_pin_dialog = [this](HostTarget t) { pin_dialogs_.push_back(std::move(t)); };
    state_->busy = true;  // as session start leaves it
  }
  // Dropping the senders first closes the queues, so a loop or presenter that still runs can end
  // in the pending work before the fixture lets go of the state.
  void TearDown() override {
    ui_tx_ = {};
    frame_tx_ = {};
    testkit::run_pending();
    testkit::run_pending();
    state_.reset();
    AppFixture::TearDown();
  }

  // What differs between the starts under test. With the defaults it is a start for a pinned host,
  // with neither an access request nor a dialog.
  struct Start {
    bool request_access = false;
    bool trust_on_first_use = false;
    bool with_dialog = false;
  };
  // Makes new queues and a new stop flag, so a test may call it again for another session. It
  // passes cancel_ on as it stands, so a test that needs the flag must set it before this call.
  void spawn(Start start) {
    auto [ui_tx, ui_rx] = core::make_unbounded_queue<SessionMsg>();
    auto [frame_tx, frame_rx] = core::make_bounded_queue<video::DecodedFrame>(session::kDecodedFrameQueueCapacity);
    ui_tx_ = std::move(ui_tx);
    frame_tx_ = std::move(frame_tx);
    stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    if (start.with_dialog) {
      // The fixture holds its own reference, so the dialog can still be used after it has closed.
      dialog_ = gtk::retain(ADW_ALERT_DIALOG(adw_alert_dialog_new("Waiting for Approval", nullptr)));
      // Reset here because a test may spawn several times with a dialog, and an earlier close must
      // not count for this one.
      dialog_closed_ = false;
      gtk::connect(dialog_.get(), "closed", [this](AdwDialog*) { dialog_closed_ = true; });
      adw_dialog_present(ADW_DIALOG(dialog_.get()), GTK_WIDGET(state_->window.get()));
    }
    // The receiving ends move into the loop and the test keeps the only senders, so clearing
    // ui_tx_ looks to the loop like a session thread that has gone.
    task_ = spawn_session_ui_loop(SessionUiInputs{
        .state = state_,
        .target = kTarget,
        .frame_rx = std::move(frame_rx),
        .ui_rx = std::move(ui_rx),
        .stop_flag = stop_flag_,
        .cancel = cancel_,
        .approval_dialog = dialog_,
        .request_access = start.request_access,
        .trust_on_first_use = start.trust_on_first_use,
        .inhibit_shortcuts = false,
    });
  }

  // Blocks for up to 10 s. A function that returns a value cannot use ASSERT, so a failure is
  // noted here and returned as null, which callers must check. The mode is the one that the page
  // title and the connect log are compared with.
  std::shared_ptr<ClientSession> connect() {
    auto session = ClientSession::connect({.host = "127.0.0.1",
                                           .port = host_.port(),
                                           .mode = {1280, 720, 60},
                                           .bitrate_kbps = 10'000,
                                           .identity = identity()},
                                          10s);
    EXPECT_TRUE(session.has_value());
    return session ? *session : nullptr;
  }
  // ASSERT returns from this helper and not from the calling test, which carries on after a failed
  // send.
  void send(SessionMsg msg) { ASSERT_EQ(ui_tx_.try_send(std::move(msg)), core::SendResult::Sent); }
  // The message holds another reference to the session, so the caller's own one must go as well
  // before the session can be freed.
  void send_connected(const std::shared_ptr<ClientSession>& session) {
    send(session::Connected{.mode = session->mode(), .host_fp = session->host_fp, .session = session});
  }

  AdwNavigationPage* visible_page() { return adw_navigation_view_get_visible_page(state_->nav_view.get()); }
  std::string visible_tag() {
    // A page may have no tag, and a std::string must not be built from null.
    const char* tag = visible_page() ? adw_navigation_page_get_tag(visible_page()) : nullptr;
    return tag ? tag : "";
  }
  // The page becomes the visible one as soon as it is pushed; being mapped adds that GTK shows it,
  // which input capture waits for.
  bool stream_page_shown() {
    return visible_tag() == kStreamPageTag && gtk_widget_get_mapped(GTK_WIDGET(visible_page()));
  }
  // The overlay also contains the navigation view, so labels that have that view as an ancestor
  // belong to pages and are left out.
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (GtkWidget* w : testkit::find_all(GTK_WIDGET(state_->toast_overlay.get()), [&](GtkWidget* w) {
           return GTK_IS_LABEL(w) && gtk_widget_get_ancestor(w, ADW_TYPE_NAVIGATION_VIEW) == nullptr;
         }))
      out.push_back(testkit::label_text(w));
    return out;
  }
  bool toast_shown(const std::string& text) {
    // Polls because a toast may appear some main loop turns after the message that caused it.
    return testkit::run_until([&] {
      for (const auto& t : toasts())
        if (t == text) return true;
      return false;
    }, 3s);
  }
  // Empties the channel, so a call returns what was sent since the last one. Tests also use it to
  // discard commands they do not check.
  std::vector<gamepad::GamepadCmd> commands() {
    std::vector<gamepad::GamepadCmd> out;
    while (auto cmd = cmd_rx_.try_recv()) out.push_back(std::move(*cmd));
    return out;
  }
  // Finds the hint whether it is visible or not; its visibility tells whether input is captured.
  // It searches the visible page, so use it while the stream page is up.
  GtkWidget* capture_hint() {
    return testkit::find_first(GTK_WIDGET(visible_page()), [](GtkWidget* w) {
      return testkit::label_text(w) == kCaptureHintText;
    });
  }

  testhost::TestHost host_{testhost::HostOptions{}};
  window::AppStatePtr state_;
  std::vector<HostTarget> pin_dialogs_;
  core::Sender<SessionMsg> ui_tx_;
  core::Sender<video::DecodedFrame> frame_tx_;
  session::StopFlag stop_flag_;
  // Null unless a test sets it, which stands for a start that cannot be cancelled.
  std::shared_ptr<std::atomic<bool>> cancel_;
  gtk::ObjectPtr<AdwAlertDialog> dialog_;
  bool dialog_closed_ = false;
  gtk::TaskHandle task_;
};

TEST_F(SessionUiLoop, FirstUseStoresTheHostBuildsThePageAndLeavingItEndsTheSession) {
  spawn({.trust_on_first_use = true});
  const auto session = connect();
  ASSERT_TRUE(session);
  send(session::Stats{1, 2, 3, 4});  // before Connected: nothing to show it on
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));

  const std::string fp_hex = fp_to_hex(session->host_fp);
  // The toast shows the first 16 hex digits of the fingerprint, while the store keeps all of it.
  EXPECT_TRUE(toast_shown("Trusted on first use \u2014 fingerprint " + fp_hex.substr(0, 16) + "\u2026"));
  // The last field tells whether the host is paired: trust on first use stores false, an approved
  // request true.
  EXPECT_EQ(load_known_hosts().hosts, (std::vector<KnownHost>{{"Den", "127.0.0.1", 9777, fp_hex, false}}));
  const auto connected_log = events_with("connected \u2014 pushing stream page");
  ASSERT_EQ(connected_log.size(), 1u);
  EXPECT_EQ(connected_log[0].level, log::Level::Debug);
  EXPECT_EQ(connected_log[0].target, "lumivar_client::app");
  EXPECT_EQ(connected_log[0].field("mode"), "Mode { width: 1280, height: 720, refresh_hz: 60 }");
  EXPECT_TRUE(state_->busy) << "busy while the session streams";
  auto attached = commands();
  ASSERT_EQ(attached.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<gamepad::AttachCmd>(attached[0]));
  // The same session object must be attached, not another one for the same host.
  EXPECT_EQ(std::get<gamepad::AttachCmd>(attached[0]).session, session);

  // The page as built.
  AdwNavigationPage* page = visible_page();
  EXPECT_STREQ(adw_navigation_page_get_title(page), "Den \u00b7 1280\u00d7720@60");
  GtkWidget* toolbar = adw_navigation_page_get_child(page);
  ASSERT_TRUE(ADW_IS_TOOLBAR_VIEW(toolbar));
  GtkWidget* header = testkit::find_first(toolbar, [](GtkWidget* w) { return ADW_IS_HEADER_BAR(w); });
  ASSERT_NE(header, nullptr);
  GtkWidget* fullscreen = testkit::find_first(header, [](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && testkit::icon_name(w) == "view-fullscreen-symbolic";
  });
  ASSERT_NE(fullscreen, nullptr);
  EXPECT_EQ(testkit::tooltip(fullscreen), "Fullscreen (F11)");
  GtkWidget* overlay = adw_toolbar_view_get_content(ADW_TOOLBAR_VIEW(toolbar));
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  EXPECT_TRUE(gtk_widget_get_focusable(overlay));
  GtkWidget* offload = gtk_overlay_get_child(GTK_OVERLAY(overlay));
  ASSERT_TRUE(GTK_IS_GRAPHICS_OFFLOAD(offload));
  EXPECT_TRUE(gtk_graphics_offload_get_black_background(GTK_GRAPHICS_OFFLOAD(offload)));
  GtkWidget* picture = gtk_graphics_offload_get_child(GTK_GRAPHICS_OFFLOAD(offload));
  ASSERT_TRUE(GTK_IS_PICTURE(picture));
  EXPECT_EQ(gtk_picture_get_content_fit(GTK_PICTURE(picture)), GTK_CONTENT_FIT_CONTAIN);
  const auto labels = testkit::children(overlay);
  ASSERT_EQ(labels.size(), 4u);  // the offload, then the three overlays in order
  GtkWidget* stats = labels[1];
  GtkWidget* hint = labels[2];
  GtkWidget* fs_hint = labels[3];
  // An empty text shows that the Stats sent before Connected were dropped and not kept for the
  // page.
  EXPECT_EQ(testkit::label_text(stats), "");
  EXPECT_TRUE(testkit::has_class(stats, "osd") && testkit::has_class(stats, "numeric"));
  EXPECT_EQ(gtk_widget_get_halign(stats), GTK_ALIGN_START);
  EXPECT_EQ(gtk_widget_get_valign(stats), GTK_ALIGN_START);
  EXPECT_EQ(gtk_widget_get_margin_start(stats), 12);
  EXPECT_EQ(gtk_widget_get_margin_top(stats), 12);
  EXPECT_EQ(testkit::label_text(hint), "Click the stream to capture input \u00b7 Ctrl+Alt+Shift+Q releases");
  EXPECT_TRUE(testkit::has_class(hint, "osd"));
  EXPECT_EQ(gtk_widget_get_halign(hint), GTK_ALIGN_CENTER);
  EXPECT_EQ(gtk_widget_get_valign(hint), GTK_ALIGN_END);
  EXPECT_EQ(gtk_widget_get_margin_bottom(hint), 24);
  EXPECT_FALSE(gtk_widget_get_visible(hint)) << "captured once the page is shown";
  EXPECT_EQ(testkit::label_text(fs_hint),
            "F11  \u00b7  L1 + R1 + Start + Select  \u2014  exit fullscreen");
  EXPECT_TRUE(testkit::has_class(fs_hint, "osd"));
  EXPECT_EQ(gtk_widget_get_halign(fs_hint), GTK_ALIGN_CENTER);
  EXPECT_EQ(gtk_widget_get_valign(fs_hint), GTK_ALIGN_START);
  EXPECT_EQ(gtk_widget_get_margin_top(fs_hint), 12);
  EXPECT_FALSE(gtk_widget_get_visible(fs_hint));

  // Statistics and pictures reach the page.
  send(session::Stats{59.6f, 24.96f, 3.04f, 11.96f});
  // The values are rounded on the way: 59.6 shows as 60 and 24.96 as 25.0.
  EXPECT_TRUE(testkit::run_until(
      [&] { return testkit::label_text(stats) == "60 fps \u00b7 25.0 Mbit/s \u00b7 dec 3.0 ms \u00b7 lat 12.0 ms"; }));
  // The stride is exactly 256 bytes, 9216 for the picture. The pixel values do not matter, as the
  // test only waits for a paintable to be set.
  video::Rgba rgba{.data = video::PictureBytes(64 * 4 * 36), .stride = 64 * 4, .width = 64, .height = 36};
  std::fill(rgba.data.begin(), rgba.data.end(), std::uint8_t{200});
  frame_tx_.force_send(std::move(rgba));
  EXPECT_TRUE(testkit::run_until([&] { return gtk_picture_get_paintable(GTK_PICTURE(picture)) != nullptr; }));

  // Going back ends the session: the stop flag, then (the session thread's
  // answer) Ended without a reason: no toast.
  const auto toasts_before = toasts();
  adw_navigation_view_pop(state_->nav_view.get());
  ASSERT_TRUE(testkit::run_until([&] { return stop_flag_->load(); }));
  EXPECT_EQ(events_with("stream page hidden \u2014 ending session").size(), 1u);
  // No session thread is there to react to the stop flag, so the test sends the answer itself; the
  // loop ends on it.
  send(session::Ended{});
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  EXPECT_EQ(visible_tag(), kHostsPageTag);
  EXPECT_FALSE(state_->busy);
  EXPECT_EQ(toasts(), toasts_before) << "a session the user stopped ends without a toast";
  // The attach command was taken out earlier, so the detach must stand alone here.
  const auto detached = commands();
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<gamepad::DetachCmd>(detached[0]));
}

TEST_F(SessionUiLoop, AnApprovedAccessRequestClosesTheDialogAndSavesThePairedHost) {
  // Both flags are set on purpose: the approval must win, giving its own toast and a host stored
  // as paired instead of the first-use wording.
  spawn({.request_access = true, .trust_on_first_use = true, .with_dialog = true});
  const auto session = connect();
  ASSERT_TRUE(session);
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));
  EXPECT_TRUE(dialog_closed_);
  EXPECT_TRUE(toast_shown("Approved \u2014 connecting\u2026"));
  EXPECT_EQ(load_known_hosts().hosts,
            (std::vector<KnownHost>{{"Den", "127.0.0.1", 9777, fp_to_hex(session->host_fp), true}}));
}

TEST_F(SessionUiLoop, APinnedStartStoresNothingAndSaysNothing) {
  spawn({});
  const auto session = connect();
  ASSERT_TRUE(session);
  // Taken before Connected is sent, so a toast caused by that message would show up as a
  // difference.
  const auto toasts_before = toasts();
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));
  // Gives a late toast or a late write to the store the chance to happen before the checks for
  // their absence.
  testkit::run_pending();
  EXPECT_TRUE(load_known_hosts().hosts.empty());
  EXPECT_EQ(toasts(), toasts_before);
}

// A refused identity means a changed fingerprint only if the host was pinned; then the toast is
// reworded and the PIN dialog offered. On first use there is no earlier fingerprint to differ
// from, so the message is shown as it came, as it is for a time-out.
TEST_F(SessionUiLoop, AFailedConnectToastsClearsBusyAndOffersPairingOnlyForAPinnedHost) {
  const struct {
    const char* what;
    bool trust_rejected, trust_on_first_use;
    const char* toast;
    bool pin_dialog;
  } cases[] = {
      {"pinned host refused", true, false, "Host fingerprint changed \u2014 re-pair with a PIN to continue", true},
      {"first use refused", true, true, "Host identity rejected", false},
      {"time-out", false, false, "Connection timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A window each: a toast waits while another shows.
    state_ = start();
    ASSERT_TRUE(state_);
    state_->open_pin_dialog = [this](HostTarget t) { pin_dialogs_.push_back(std::move(t)); };
    // The list belongs to the fixture and would otherwise carry the first case's dialog into the
    // next ones.
    pin_dialogs_.clear();
    state_->busy = true;
    spawn({.trust_on_first_use = c.trust_on_first_use, .with_dialog = true});
    const std::string msg = c.trust_rejected ? "Host identity rejected" : "Connection timed out";
    send(session::ConnectFailed{.trust_rejected = c.trust_rejected, .msg = msg});
    ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
    EXPECT_FALSE(state_->busy);
    EXPECT_TRUE(dialog_closed_);
    EXPECT_TRUE(toast_shown(c.toast));
    if (c.pin_dialog) {
      // The dialog must be asked for once, with the whole target unchanged, so that pairing goes
      // to the same host.
      ASSERT_EQ(pin_dialogs_.size(), 1u);
      EXPECT_EQ(pin_dialogs_[0], kTarget);
    } else {
      EXPECT_TRUE(pin_dialogs_.empty());
    }
    // Events from earlier cases are still in the log, so the last one is this case's.
    const auto logged = events_with("connect failed");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level, log::Level::Warn);
    // The log keeps the message as received, even where the toast shows the reworded text.
    EXPECT_EQ(logged.back().field("msg"), msg);
    EXPECT_EQ(logged.back().field("trust_rejected"), c.trust_rejected ? "true" : "false");
    EXPECT_EQ(visible_tag(), kHostsPageTag);
  }
}

TEST_F(SessionUiLoop, AfterACancelALateApprovalIsDropped) {
  // Set before spawn(), which copies the pointer into the loop's inputs; a flag made later would
  // not reach the loop.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  spawn({.request_access = true, .trust_on_first_use = true, .with_dialog = true});
  // The dialog's Cancel clears busy itself and sets the flag.
  state_->busy = false;
  cancel_->store(true);
  // Watches the session without keeping it alive. The block below ends the test's own reference,
  // so expiry then depends on the message and the loop alone.
  std::weak_ptr<ClientSession> weak;
  {
    const auto session = connect();
    ASSERT_TRUE(session);
    weak = session;
    send_connected(session);
  }
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  // The loop sets the flag itself, since a session that nobody wants any more must still be told
  // to end.
  EXPECT_TRUE(stop_flag_->load());
  EXPECT_TRUE(dialog_closed_);
  EXPECT_TRUE(weak.expired()) << "the window let go of the session";
  EXPECT_EQ(visible_tag(), kHostsPageTag);
  EXPECT_TRUE(load_known_hosts().hosts.empty());
  // Neither attach nor detach may be sent, because the session never reached a page.
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(state_->busy);
}

TEST_F(SessionUiLoop, TheHostEndingTheSessionPopsThePageWithItsReason) {
  spawn({});
  const auto session = connect();
  ASSERT_TRUE(session);
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));
  // Discards the attach command, so that the later check sees just what ending the session sends.
  commands();
  send(session::Ended{.reason = "Host ended the session"});
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  EXPECT_TRUE(toast_shown("Host ended the session"));
  // Polled, as the page change may complete after the task has finished.
  EXPECT_TRUE(testkit::run_until([&] { return visible_tag() == kHostsPageTag; }));
  EXPECT_FALSE(state_->busy);
  const auto detached = commands();
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<gamepad::DetachCmd>(detached[0]));
  // The page's "hidden" still sets the stop flag (the session is over anyway).
  EXPECT_TRUE(testkit::run_until([&] { return stop_flag_->load(); }));
}

// The same end is run twice. Uncancelled, busy goes from true to false; cancelled, it must still
// be true afterwards.
TEST_F(SessionUiLoop, ASessionThreadThatEndsWithoutAWordClearsBusyUnlessCancelled) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    cancel_ = std::make_shared<std::atomic<bool>>(cancelled);
    state_->busy = true;
    spawn({});
    // Drops the only sender without an Ended message, so the loop learns of the end from the
    // closed queue.
    ui_tx_ = {};
    ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
    // A cancelled start's busy belongs to whoever started since.
    EXPECT_EQ(state_->busy, cancelled);
  }
}

TEST_F(SessionUiLoop, TheEscapeChordReleasesInputAndWaitsForTheNextPageWhenNoneWatches) {
  spawn({});
  auto session = connect();
  ASSERT_TRUE(session);
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));
  // A hidden hint means that input is captured, a visible one that it was released. Without this
  // check the wait after the chord could pass on a page that had not captured at all.
  ASSERT_FALSE(gtk_widget_get_visible(capture_hint())) << "captured";
  leave_tx_.try_send({});
  EXPECT_TRUE(testkit::run_until([&] { return gtk_widget_get_visible(capture_hint()); })) << "released";

  // The page goes; a chord now waits in the channel.
  adw_navigation_view_pop(state_->nav_view.get());
  ASSERT_TRUE(testkit::run_until([&] { return stop_flag_->load(); }));
  send(session::Ended{});
  // The second chord must come after the loop has ended; sent earlier, it could still be taken by
  // the old page.
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
  leave_tx_.try_send({});
  testkit::run_pending();

  // The next session's page takes it up: captured when shown, then
  // released by the waiting chord.
  state_->busy = true;
  spawn({});
  // The session object from the first part is reused; this test is about the page and the chord,
  // not about a new connection.
  send_connected(session);
  ASSERT_TRUE(testkit::run_until([&] { return stream_page_shown(); }));
  // No chord is sent in this part, so the hint can come back only through the one left in the
  // channel.
  EXPECT_TRUE(testkit::run_until([&] { return gtk_widget_get_visible(capture_hint()); }));
  // Ends the second session too, so that its loop has finished before TearDown takes the state
  // apart.
  adw_navigation_view_pop(state_->nav_view.get());
  send(session::Ended{});
  ASSERT_TRUE(testkit::run_until([&] { return task_.finished(); }));
}

}  // namespace
}  // namespace lumivar::client::stream
