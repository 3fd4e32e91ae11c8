/*
 * Builds a session request from the settings, the host target and the optional pin, starts a
 * session thread on it and hands the receiving ends of two queues to a main-loop task. Session
 * messages come back through an unbounded queue and decoded frames through a bounded one, while
 * the shared stop flag carries the order to end from the window to the thread. The settings are
 * read on the calling thread before the session thread exists.
 */
#include "client/stream/session_start.h"

#include <format>
#include <system_error>
#include <utility>

#include "client/app_error.h"
#include "client/session/run_session.h"
#include "client/stream/session_choices.h"
#include "client/stream/session_threads.h"
#include "client/stream/session_ui_loop.h"
#include "core/support/log.h"

namespace lumivar::client::stream {

namespace {

constexpr std::string_view kLog = "lumivar_client::app";

MonitorInfo info_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // GDK gives the size in application pixels, hence the scale factor beside it, and the rate in
  // millihertz: 60 Hz arrives as 60000.
  return {.width = geometry.width,
          .height = geometry.height,
          .scale_factor = gdk_monitor_get_scale_factor(monitor),
          .refresh_mhz = gdk_monitor_get_refresh_rate(monitor)};
}

// The monitor that shows the window; else the display's first monitor.
std::optional<MonitorInfo> window_monitor(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSurface* surface = window != nullptr ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
  if (surface != nullptr) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface)) return info_of(monitor);
  }
  GListModel* monitors = gdk_display_get_monitors(display);
  // g_list_model_get_item returns a reference that the caller owns, and null when the list is
  // empty, which ends in nullopt.
  auto first = gtk::adopt(G_OBJECT(g_list_model_get_item(monitors, 0)));
  if (first && GDK_IS_MONITOR(first.get())) return info_of(GDK_MONITOR(first.get()));
  return std::nullopt;
}

}  // namespace

void start_session(const window::AppStatePtr& state, HostTarget target, std::optional<core::client::Fingerprint> pin,
                   ConnectOptions options) {
  // Another session or a speed test runs: the start goes, unseen.
  if (state->busy) return;
  // Stays set for the whole session; the UI loop clears it when the connection fails, the session
  // ends or the message queue closes.
  state->busy = true;

  const Settings& settings = *state->settings;
  session::SessionRequest request;
  request.mode = choose_mode(settings, [&] { return window_monitor(GTK_WINDOW(state->window.get())); });
  request.addr = target.addr;
  request.port = target.port;
  request.compositor = compositor_code(settings.compositor);
  request.gamepad = gamepad_code(settings.gamepad, [&]() -> std::optional<gamepad::PadInfo> {
    const auto& slots = state->gamepad_handle.slots;
    return slots ? slots->active_pad.get() : std::nullopt;
  });
  request.bitrate_kbps = settings.bitrate_kbps;
  request.mic_enabled = settings.mic_enabled;
  request.audio_channels = settings.audio_channels;
  request.cert_pem = state->identity.cert_pem;
  request.key_pem = state->identity.key_pem;
  request.pinned_fp = pin;
  request.connect_timeout = options.timeout;
  const bool inhibit_shortcuts = settings.inhibit_shortcuts;

  auto [ui_tx, ui_rx] = core::make_unbounded_queue<session::SessionMsg>();
  auto [frame_tx, frame_rx] = core::make_bounded_queue<video::DecodedFrame>(session::kDecodedFrameQueueCapacity);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);

  try {
    // The session thread ends by itself; the application waits for it only
    // when it shuts down.
    spawn_session_thread(
        [request = std::move(request), to_ui = std::move(ui_tx), to_window = std::move(frame_tx),
         stop_flag]() mutable {
          // The senders were moved into this body, so start_session keeps none that would hold the
          // queues open once the thread is done.
          session::run_session(std::move(request), std::move(to_ui), std::move(to_window), std::move(stop_flag));
        },
        stop_flag);
  } catch (const std::system_error& e) {
    log::fatal(kLog, std::format("{:#}", AppError("spawn session thread", AppError::os(e.code().value()))));
  }

  // The pin was copied into the request, so it can still tell here whether the host's fingerprint
  // is to be stored on first use.
  spawn_session_ui_loop(SessionUiInputs{
      .state = state,
      .target = std::move(target),
      .frame_rx = std::move(frame_rx),
      .ui_rx = std::move(ui_rx),
      .stop_flag = std::move(stop_flag),
      .cancel = std::move(options.cancel),
      .approval_dialog = std::move(options.approval_dialog),
      .request_access = options.request_access,
      .trust_on_first_use = !pin.has_value(),
      .inhibit_shortcuts = inhibit_shortcuts,
  });
}

}  // namespace lumivar::client::stream
