#include "client/stream/session_ui_loop.h"

#include <format>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "client/fingerprint_text.h"
#include "client/gtk/main_loop_receiver.h"
#include "client/gtk/signal.h"
#include "client/known_hosts.h"
#include "client/stream/fullscreen.h"
#include "client/stream/leave_fullscreen.h"
#include "client/stream/present_frames.h"
#include "client/stream/stats_text.h"
#include "client/stream/stream_input.h"
#include "client/stream/stream_page.h"
#include "core/support/log.h"

namespace lumivar::client::stream {

namespace {

constexpr std::string_view kAppLog = "lumivar_client::app";
constexpr std::string_view kStreamLog = "lumivar_client::ui_stream";
// Digits of the fingerprint the first-use toast shows.
constexpr std::size_t kToastFingerprintDigits = 16;

using session::SessionMsg;

void toast(const window::AppState& state, const std::string& text) {
  AdwToast* t = adw_toast_new(text.c_str());
  adw_toast_set_use_markup(t, FALSE);  // the text is shown as it is
  adw_toast_overlay_add_toast(state.toast_overlay.get(), t);
}

// Closing an alert dialog answers it with its close response, which for the
// approval dialog is the user's Cancel; the session closes it as over, so
// nobody's answer runs.
void close_approval(gtk::ObjectPtr<AdwAlertDialog>& dialog) {
  auto d = std::exchange(dialog, nullptr);
  // The user may have closed it already (Cancel).
  if (d && gtk_widget_get_parent(GTK_WIDGET(d.get())) != nullptr) {
    g_signal_handlers_disconnect_matched(d.get(), G_SIGNAL_MATCH_ID, g_signal_lookup("response", ADW_TYPE_ALERT_DIALOG),
                                         0, nullptr, nullptr, nullptr);
    adw_dialog_close(ADW_DIALOG(d.get()));
  }
}

void remember_host(const HostTarget& target, const std::string& fp_hex, bool paired) {
  KnownHosts hosts = load_known_hosts();
  hosts.upsert(KnownHost{.name = target.name, .addr = target.addr, .port = target.port, .fp_hex = fp_hex,
                         .paired = paired});
  (void)save_known_hosts(hosts.hosts);  // the session goes on either way
}

// The page's "hidden" handler: everything it takes, it takes once.
struct HiddenHandler {
  gtk::WeakPtr<GtkWindow> window;
  session::StopFlag stop_flag;
  std::optional<gtk::Connection> fullscreened;
  std::optional<gtk::Connection> active;
  std::optional<gtk::TaskHandle> watcher;

  void operator()(AdwNavigationPage*) {
    log::debug(kStreamLog, "stream page hidden \u2014 ending session");
    if (fullscreened && active) {
      std::exchange(fullscreened, std::nullopt)->disconnect();
      std::exchange(active, std::nullopt)->disconnect();
    }
    if (watcher) std::exchange(watcher, std::nullopt)->cancel();
    if (auto w = window.lock(); w && gtk_window_is_fullscreen(w.get())) gtk_window_unfullscreen(w.get());
    stop_flag->exchange(true);
  }
};

class UiLoop {
 public:
  explicit UiLoop(SessionUiInputs in) : in_(std::move(in)), frame_rx_(std::move(in_.frame_rx)) {}

  // False once the loop is over.
  bool handle(SessionMsg msg) {
    if (in_.cancel && in_.cancel->load()) {
      // The Cancel handler already cleared busy and said so; a late
      // Connected is dropped here with its reference to the session.
      close_approval(in_.approval_dialog);
      in_.stop_flag->store(true);
      return false;
    }
    if (auto* connected = std::get_if<session::Connected>(&msg)) {
      on_connected(std::move(*connected));
      return true;
    }
    if (auto* stats = std::get_if<session::Stats>(&msg)) {
      if (stats_label_) gtk_label_set_text(stats_label_.get(), stats_text(*stats).c_str());
      return true;
    }
    if (auto* failed = std::get_if<session::ConnectFailed>(&msg)) {
      on_connect_failed(*failed);
      return false;
    }
    on_ended(std::get<session::Ended>(msg));
    return false;
  }

  // The session thread's end went without ConnectFailed or Ended.
  void on_closed() {
    if (!(in_.cancel && in_.cancel->load())) in_.state->busy = false;
  }

 private:
  void on_connected(session::Connected connected) {
    window::AppState& state = *in_.state;
    close_approval(in_.approval_dialog);
    const std::string fp_hex = fp_to_hex(connected.host_fp);
    if (in_.request_access) {
      remember_host(in_.target, fp_hex, true);
      toast(state, "Approved \u2014 connecting\u2026");
    } else if (in_.trust_on_first_use) {
      remember_host(in_.target, fp_hex, false);
      toast(state, std::format("Trusted on first use \u2014 fingerprint {}\u2026",
                               fp_hex.substr(0, kToastFingerprintDigits)));
    }
    log::debug(kAppLog, "connected \u2014 pushing stream page", log::field("mode", connected.mode.debug()));
    const std::string title = stream_page_title(in_.target.name, connected.mode.width, connected.mode.height,
                                                connected.mode.refresh_hz);
    (void)state.gamepad_handle.cmd_tx.try_send(gamepad::AttachCmd{connected.session});
    if (!frame_rx_) log::fatal(kAppLog, "Connected delivered once");
    core::Receiver<video::DecodedFrame> frame_rx = std::move(*frame_rx_);
    frame_rx_.reset();

    GtkWindow* window = GTK_WINDOW(state.window.get());
    StreamPage page = build_stream_page(title);
    GtkWidget* stream_widget = GTK_WIDGET(page.stream_widget.get());
    auto input = std::make_shared<StreamInput>(session_input(connected.session), window, stream_widget,
                                               GTK_WIDGET(page.capture_hint.get()), in_.inhibit_shortcuts);
    gtk::connect(page.fullscreen_button.get(), "clicked", [w = gtk::WeakPtr<GtkWindow>(window)](GtkButton*) {
      if (auto win = w.lock()) toggle_fullscreen(win.get());
    });
    gtk::Connection fullscreened =
        connect_fullscreened(window, page.toolbar.get(), GTK_WIDGET(page.fullscreen_hint.get()));
    ColorStatePtr color_state = make_dmabuf_color_state();

    spawn_present_frames(std::move(frame_rx), gtk::WeakPtr<GtkPicture>(page.picture), std::move(color_state));

    attach_stream_controllers(input, stream_widget);
    gtk::Connection active = connect_window_active(input, window);

    watcher_ = spawn_watch_leave_fullscreen(in_.state, window, input);
    gtk::connect(page.page.get(), "hidden",
                 HiddenHandler{.window = gtk::WeakPtr<GtkWindow>(window),
                               .stop_flag = in_.stop_flag,
                               .fullscreened = std::move(fullscreened),
                               .active = std::move(active),
                               .watcher = watcher_});
    // The stream widget is unmapped only after the page is hidden, when the
    // session is already over: a key or button still held would stay down on
    // the host. Leaving the page lets go of them while the session still
    // carries the releases.
    gtk::connect(page.page.get(), "hiding", [weak = std::weak_ptr<StreamInput>(input)](AdwNavigationPage*) {
      if (auto held = weak.lock()) held->release_input();
    });

    // Mapping the page maps the stream widget, which takes the focus and
    // captures input.
    adw_navigation_view_push(state.nav_view.get(), page.page.get());
    if (state.kiosk) gtk_window_fullscreen(window);

    page_ = page.page;
    stats_label_ = page.stats_label;
  }

  void on_connect_failed(const session::ConnectFailed& failed) {
    window::AppState& state = *in_.state;
    close_approval(in_.approval_dialog);
    log::warn(kAppLog, "connect failed", log::field("msg", failed.msg),
              log::field("trust_rejected", failed.trust_rejected));
    state.busy = false;
    if (failed.trust_rejected && !in_.trust_on_first_use) {
      toast(state, "Host fingerprint changed \u2014 re-pair with a PIN to continue");
      if (state.open_pin_dialog) state.open_pin_dialog(in_.target);
    } else {
      toast(state, failed.msg);
    }
  }

  void on_ended(const session::Ended& ended) {
    window::AppState& state = *in_.state;
    close_approval(in_.approval_dialog);
    (void)state.gamepad_handle.cmd_tx.try_send(gamepad::DetachCmd{});
    // The page's "hidden" comes after the transition; the leave-fullscreen
    // receiver must be back before busy clears, so that the next session's
    // page finds it.
    watcher_.cancel();
    adw_navigation_view_pop_to_tag(state.nav_view.get(), kHostsPageTag);
    if (ended.reason) toast(state, *ended.reason);
    state.busy = false;
  }

  SessionUiInputs in_;
  std::optional<core::Receiver<video::DecodedFrame>> frame_rx_;
  gtk::ObjectPtr<AdwNavigationPage> page_;
  gtk::ObjectPtr<GtkLabel> stats_label_;
  gtk::TaskHandle watcher_;
};

gtk::Task session_ui_loop(gtk::MainLoopReceiver<SessionMsg> messages, UiLoop loop) {
  for (;;) {
    std::optional<SessionMsg> msg = co_await messages.next();
    if (!msg) {
      loop.on_closed();
      co_return;
    }
    if (!loop.handle(std::move(*msg))) co_return;
  }
}

}  // namespace

gtk::TaskHandle spawn_session_ui_loop(SessionUiInputs inputs) {
  gtk::MainLoopReceiver<SessionMsg> messages(std::move(inputs.ui_rx));
  return gtk::spawn(session_ui_loop(std::move(messages), UiLoop(std::move(inputs))));
}

}  // namespace lumivar::client::stream
