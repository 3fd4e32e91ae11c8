// Two latencies of the stream page, on a private Xvfb desktop with a window
// manager:
//   - a 1920x1080 software picture forced into the frame queue at 60 Hz ->
//     the presenter sets its texture on the picture (notify::paintable);
//     peer: a bare wake-up of the main loop from the same thread;
//   - a key press (XTest, xdotool) reaching the window's first key
//     controller -> its input datagram received by the in-process test host
//     on loopback; peer: send_input straight into the session -> host.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <adwaita.h>

#include "client/stream/present_frames.h"
#include "client/stream/stream_input.h"
#include "core/client/client_session.h"
#include "core/support/log.h"
#include "testhost/pattern/test_pattern.h"
#include "testhost/session/host_session.h"
#include "tests/integration/stream/x11_window_id.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/gtk_main_loop.h"
#include "bench/support/spread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
namespace stream = lumivar::client::stream;
using lumivar::core::client::ClientSession;
using lumivar::core::client::InputEvent;
using lumivar::core::client::InputKind;
using lumivar::testhost::SessionRecord;
using lumivar::testhost::TestHost;
using lumivar::bench::Spread;
using lumivar::bench::spread;

constexpr std::size_t kFrames = 600;  // ten seconds at 60 Hz
// Sent as 300 direct key-downs for the peer, then as 150 taps through GTK, each a press and a
// release.
constexpr std::size_t kKeys = 300;

void print(const char* what, const Spread& f) {
  std::printf("%-44s p50 %8.1f us   p99 %8.1f us   mean %8.1f us\n", what, f.p50, f.p99, f.mean);
}

// Shared between the main loop and the bench thread.
struct Stamps {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  Clock::time_point last;
  // Callbacks on the main loop call this while the bench thread sleeps in wait(); the mutex keeps
  // `last` and `count` in step.
  void stamp() {
    std::lock_guard lock(mutex);
    last = Clock::now();
    ++count;
    changed.notify_all();
  }
  // The time of stamp number `n` (1-based), or nullopt after a second.
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 1s, [&] { return count >= n; })) return std::nullopt;
    // `last` is the newest stamp, so it belongs to number `n` as long as the next one has not been
    // triggered. The producer waits for one stamp before causing the next of its kind.
    return last;
  }
};

// The main thread runs the GTK loop while a producer thread sends pictures and waits for the
// stamps. Samples from the producer are read after it is joined, and paint times are recorded and
// read on the main thread, so neither needs a lock.
void frame_bench(GtkWindow* window) {
  GtkWidget* picture = gtk_picture_new();
  gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_CONTAIN);
  GtkWidget* offload = gtk_graphics_offload_new(picture);
  gtk_graphics_offload_set_black_background(GTK_GRAPHICS_OFFLOAD(offload), TRUE);
  gtk_window_set_child(window, offload);
  // The condition is never true, so this simply runs the loop for 300 ms and lets the new child be
  // laid out.
  lumivar::testkit::run_until([] { return false; }, 300ms);

  // How long GTK spends on each frame from layout to the end of its paint
  // (the window's render runs in the paint phase), software GL here.
  std::vector<double> paint;
  Clock::time_point paint_start;
  // A widget has a frame clock once it is realized; main() waits for the window to be mapped
  // before coming here.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
  struct PaintWatch {
    Clock::time_point* start;
    std::vector<double>* spans;
  } watch{&paint_start, &paint};
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast. State therefore travels through the data pointer.
  g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     *static_cast<PaintWatch*>(data)->start = Clock::now();
                   }),
                   &watch);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     auto* w = static_cast<PaintWatch*>(data);
                     w->spans->push_back(Micros(Clock::now() - *w->start).count());
                   }),
                   &watch);

  Stamps shown;
  // The signal is emitted as the property is set, so the stamp marks the texture's arrival on the
  // picture, not its appearance on screen.
  g_signal_connect(picture, "notify::paintable", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     static_cast<Stamps*>(data)->stamp();
                   }),
                   &shown);
  auto [frame_tx, frame_rx] = lumivar::core::make_bounded_queue<lumivar::client::video::DecodedFrame>(2);
  auto presenter = stream::spawn_present_frames(
      std::move(frame_rx), lumivar::client::gtk::WeakPtr<GtkPicture>(GTK_PICTURE(picture)), nullptr);

  // Two source pictures, alternated, so each texture differs.
  std::vector<lumivar::testhost::pattern::Picture> sources;
  // Rendered ahead of time, so that drawing the pattern costs nothing inside the 60 Hz loop.
  for (std::uint32_t n : {0u, 1u}) sources.push_back(lumivar::testhost::pattern::render(n, 1920, 1080));

  std::vector<double> to_picture, wake;
  std::atomic<bool> done = false;
  std::thread producer([&] {
    Stamps woke;
    auto tick = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
      // The tick advances from the previous tick, not from the current time, so a late wake-up
      // does not shift later frames.
      tick += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(tick);
      const auto& src = sources[i % 2];
      // Each frame needs its own buffer because it is moved into the queue. The copy of 1920 *
      // 1080 * 4 = 8,294,400 bytes is made before t0 and stays out of the latency.
      lumivar::client::video::Rgba rgba{.data = lumivar::client::video::PictureBytes(src.rgba.size()),
                                        .stride = 1920 * 4, .width = 1920, .height = 1080};
      std::memcpy(rgba.data.data(), src.rgba.data(), src.rgba.size());
      const auto t0 = Clock::now();
      frame_tx.force_send(std::move(rgba));
      if (const auto at = shown.wait(i + 1)) to_picture.push_back(Micros(*at - t0).count());
      // The peer, half a frame later: a bare wake-up of the loop.
      std::this_thread::sleep_until(tick + std::chrono::microseconds(8'000));
      const auto w0 = Clock::now();
      // The main thread owns the default context while iterating it, so the call is queued there
      // as a one-shot source instead of running on this thread.
      g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
        static_cast<Stamps*>(data)->stamp();
        return G_SOURCE_REMOVE;
      }, &woke);
      if (const auto at = woke.wait(i + 1)) wake.push_back(Micros(*at - w0).count());
    }
    done = true;
    // The main loop may be blocked in its iteration with nothing to dispatch. Waking it after
    // `done` is set makes it test the flag again.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  producer.join();
  frame_tx = {};
  lumivar::testkit::run_pending();

  // A frame counts as shown if its stamp came within the one-second wait.
  std::printf("picture latency, 1920x1080 RGBA at 60 Hz, window %dx%d, %zu of %zu frames shown\n",
              gtk_widget_get_width(picture), gtk_widget_get_height(picture), to_picture.size(), kFrames);
  const Spread f = spread(to_picture);
  const Spread w = spread(wake);
  print("queue -> texture on the picture", f);
  print("main-loop wake-up half a frame later (peer)", w);
  print("GTK frame, before-paint -> after-paint", spread(paint));
  std::printf("frame interval 16667 us: queue -> picture p50 is %.1f%% of it, p99 %.1f%%\n", 100 * f.p50 / 16667,
              100 * f.p99 / 16667);
  // The clock belongs to the window, which outlives this function, while `watch` is a local;
  // handlers left connected would write through a dangling pointer.
  g_signal_handlers_disconnect_by_data(clock, &watch);
  gtk_window_set_child(window, nullptr);
}

void key_bench(GtkWindow* window, const lumivar::testkit::Desktop& desktop) {
  TestHost host{lumivar::testhost::HostOptions{}};
  lumivar::core::client::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = host.port();
  params.mode = lumivar::core::Mode{1920, 1080, 60};
  auto connected = ClientSession::connect(std::move(params), 10s);
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().debug().c_str());
    std::exit(1);
  }
  std::shared_ptr<ClientSession> session = *connected;
  // `index` is zero-based, so received(0) waits for one datagram. The time returned was recorded
  // by the host, so a late wake-up of this thread adds nothing to the sample.
  const auto received = [&](std::size_t index) -> std::optional<Clock::time_point> {
    if (!host.wait_for(2s, [&](const SessionRecord& r) { return r.datagrams.size() > index; })) return std::nullopt;
    return host.record().datagram_times[index];
  };

  // The peer first: the datagram pushed straight into the session.
  std::vector<double> direct;
  std::size_t next = 0;
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::this_thread::sleep_for(2ms);
    const auto t0 = Clock::now();
    session->send_input(InputEvent{InputKind::KeyDown, 0x41, 0, 0, 0});
    // `next` advances even when the wait runs out. After the loop it is 300, the index from which
    // the GTK path's datagrams are searched.
    if (const auto at = received(next++)) direct.push_back(Micros(*at - t0).count());
  }

  GtkWidget* stream_widget = gtk_overlay_new();
  // An overlay takes no keyboard focus by default, and the later grab_focus needs it to.
  gtk_widget_set_focusable(stream_widget, TRUE);
  GtkWidget* hint = gtk_label_new("");
  gtk_overlay_add_overlay(GTK_OVERLAY(stream_widget), hint);
  gtk_window_set_child(window, stream_widget);
  auto input = std::make_shared<stream::StreamInput>(stream::session_input(session), window, stream_widget, hint, false);
  stream::attach_stream_controllers(input, stream_widget);
  // The first place GTK hands a key to: a capture-phase controller on the window.
  std::vector<Clock::time_point> reached;
  GtkEventController* first = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(first, GTK_PHASE_CAPTURE);
  // Returning FALSE lets the key travel on to the stream's own controllers. The same callback
  // serves key-released, whose handlers return nothing, so its result is ignored there.
  const auto stamp = +[](GtkEventController*, guint, guint, GdkModifierType, gpointer data) -> gboolean {
    static_cast<std::vector<Clock::time_point>*>(data)->push_back(Clock::now());
    return FALSE;
  };
  g_signal_connect(first, "key-pressed", G_CALLBACK(stamp), &reached);
  g_signal_connect(first, "key-released", G_CALLBACK(stamp), &reached);
  gtk_widget_add_controller(GTK_WIDGET(window), first);
  lumivar::testkit::run_until([] { return false; }, 300ms);
  // XTest keys go to whichever window has the focus, so this one must be active before typing
  // starts.
  lumivar::testkit::run({"/usr/bin/xdotool", "windowactivate", "--sync",
                         std::to_string(lumivar::test::x11_window_id(window))},
                        desktop.environment(), 10s);
  lumivar::testkit::run_until([&] { return gtk_window_is_active(window); }, 5s);
  gtk_widget_grab_focus(stream_widget);
  input->capture_input();
  lumivar::testkit::run_until([] { return false; }, 300ms);

  // xdotool takes each further argument as another key to tap, so 150 times "a" gives 300 key
  // events.
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--delay", "8"};
  for (std::size_t i = 0; i < kKeys / 2; ++i) argv.push_back("a");
  lumivar::testkit::Background keys(argv, desktop.environment());
  // The keys are typed by a background process so that this thread can dispatch them meanwhile.
  // The iteration does not block, so the exit and the 30 s limit are tested on each turn.
  const auto deadline = Clock::now() + 30s;
  while (!keys.wait_exit(0ms) && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  lumivar::testkit::run_until([] { return false; }, 500ms);

  // The key datagrams after the peer's, in order (pointer motion from the
  // window's arrival may sit among them).
  std::vector<double> key_to_host;
  (void)received(next + reached.size() - 1);
  {
    const SessionRecord record = host.record();
    std::size_t k = 0;
    // The n-th key datagram is paired with the n-th event in `reached`, which relies on one
    // datagram per key event, in order. Other datagrams are skipped without advancing `k`, so
    // pointer motion in between does not shift the pairs.
    for (std::size_t i = next; i < record.datagrams.size() && k < reached.size(); ++i) {
      const auto& d = record.datagrams[i];
      // The size is tested first because both leading bytes are read.
      if (d.size() < 2 || d[0] != 0xC8 || d[1] > 1) continue;  // KeyDown or KeyUp only
      key_to_host.push_back(Micros(record.datagram_times[i] - reached[k++]).count());
    }
  }
  std::printf("input latency, %zu key events through GTK, %zu pushed straight\n", key_to_host.size(), direct.size());
  const Spread k = spread(key_to_host);
  const Spread d = spread(direct);
  print("key reaching GTK -> datagram at the host", k);
  print("send_input -> datagram at the host (peer)", d);
  std::printf("ratio GTK path / peer: p50 %.1fx   p99 %.1fx\n", k.p50 / d.p50, k.p99 / d.p99);
  input->release_input();
  gtk_window_set_child(window, nullptr);
}

}  // namespace

int main() {
  lumivar::log::configure(*lumivar::log::Filter::parse("error"), false);
  lumivar::testkit::Desktop desktop({.window_manager = true});
  if (!desktop.up()) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  // The desktop is entered before GTK starts, since GTK picks its display from the environment at
  // initialization.
  desktop.enter();
  if (!gtk_init_check()) return 1;
  adw_init();
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_default_size(window, 1280, 720);
  gtk_window_present(window);
  lumivar::testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });
  // Both benches use the same window in turn, and each removes its child widget before returning.
  frame_bench(window);
  key_bench(window, desktop);
  gtk_window_destroy(window);
  lumivar::testkit::run_pending();
  return 0;
}
