// The window streams from the test host: the page shows the host's picture,
// the statistics line follows the stream, and the session ends both ways.

#include <atomic>
#include <charconv>
#include <format>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/application.h"
#include "client/gtk/object_ptr.h"
#include "client/known_hosts.h"
#include "client/settings.h"
#include "client/stream/session_start.h"
#include "client/stream/stream_page.h"
#include "testhost/pattern/test_pattern.h"
#include "tests/integration/stream/stream_window.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/video_testkit.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Small enough for the picture to sit 1:1 in a window on the test screen.
constexpr std::uint32_t kWidth = 960, kHeight = 540;

struct StatsSeen {
  std::vector<std::pair<Clock::time_point, std::string>> lines;
};

void on_label_changed(GtkLabel* label, GParamSpec*, gpointer data) {
  static_cast<StatsSeen*>(data)->lines.emplace_back(Clock::now(), gtk_label_get_label(label));
}

class StreamPicture : public StreamWindow {
 protected:
  // Threads of this process named as the session thread (the decoder's
  // threads, started from it, carry its name too).
  static std::size_t session_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "lumivar-session") ++n;
    }
    return n;
  }
  // Makes the picture's area exactly as wide as the video and 60 rows
  // taller (the window shrinks around it), so the picture sits 1:1
  // between two 30-row bars.
  bool fit_window_to_video() {
    GtkWidget* widget = gtk_widget_get_parent(GTK_WIDGET(picture()));  // the offload
    gtk_widget_set_size_request(widget, static_cast<int>(kWidth), static_cast<int>(kHeight) + 60);
    gtk_window_set_default_size(GTK_WINDOW(state_->window.get()), 1, 1);
    bar_ = 30;
    return testkit::run_until([&] {
      return gtk_widget_get_width(widget) == static_cast<int>(kWidth) &&
             gtk_widget_get_height(widget) == static_cast<int>(kHeight) + 60;
    }, 5s);
  }
  int bar_ = 0;  // rows above (and below) the picture
};

TEST_F(StreamPicture, ShowsTheHostsPictureUpdatesTheStatisticsAndLeavingEndsTheSessionQuietly) {
  start_host({"--mode", "960x540x30", "--frames", "200", "--fps", "30"});
  ASSERT_TRUE(connect(kWidth, kHeight, 30)) << "the stream page did not come";
  EXPECT_TRUE(state_->busy);
  ASSERT_TRUE(fit_window_to_video()) << gtk_widget_get_width(gtk_widget_get_parent(GTK_WIDGET(picture()))) << "x"
                                     << gtk_widget_get_height(gtk_widget_get_parent(GTK_WIDGET(picture())));
  StatsSeen stats;
  g_signal_connect(stats_label(), "notify::label", G_CALLBACK(on_label_changed), &stats);
  host_->say("stream");

  // Pictures: the page, less its bars, against the source picture of the
  // frame number it carries.
  std::vector<std::uint32_t> numbers;
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    testkit::run_until([] { return false; }, 400ms);
    if (gtk_picture_get_paintable(picture()) == nullptr) continue;
    const auto shot = capture_picture();
    if (shot.rgba.empty()) continue;
    ASSERT_EQ(shot.width, static_cast<int>(kWidth));
    ASSERT_EQ(shot.height, static_cast<int>(kHeight) + 2 * bar_);
    const std::size_t stride = static_cast<std::size_t>(shot.width) * 4;
    const std::span<const std::uint8_t> inside(shot.rgba.data() + static_cast<std::size_t>(bar_) * stride, kHeight * stride);
    const auto n = testhost::pattern::read_frame_number(inside, stride, kWidth, kHeight);
    ASSERT_TRUE(n.has_value()) << "the frame number does not read";
    const double db = testkit::psnr(testhost::pattern::render(*n, kWidth, kHeight), inside, stride);
    EXPECT_GE(db, 30.0) << "frame " << *n;
    // The bars above and below stay black.
    // The bars are black.
    const std::size_t bar = static_cast<std::size_t>(bar_);
    for (std::size_t row : {std::size_t{0}, bar - 1, bar + kHeight, 2 * bar + kHeight - 1}) {
      const std::uint8_t* px = shot.rgba.data() + row * stride + stride / 2;
      EXPECT_TRUE(px[0] < 8 && px[1] < 8 && px[2] < 8) << "row " << row << " is not a bar";
    }
    numbers.push_back(*n);
  }
  ASSERT_GE(numbers.size(), 5u);
  EXPECT_GT(std::ranges::count_if(numbers, [&](std::uint32_t n) { return n != numbers.front(); }), 0)
      << "the picture moves";

  // About one statistics line a second, each plausible for a 30 fps stream.
  ASSERT_GE(stats.lines.size(), 3u);
  const std::regex line(R"((\d+) fps · (\d+\.\d) Mbit/s · dec (\d+\.\d) ms · lat (\d+\.\d) ms)");
  for (std::size_t i = 0; i < stats.lines.size(); ++i) {
    const auto& [at, text] = stats.lines[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    if (i == 0) continue;  // the first covers the start
    const double fps = std::stod(m[1]), mbps = std::stod(m[2]), dec = std::stod(m[3]), lat = std::stod(m[4]);
    // Live encoding on a loaded machine may fall short of 30.
    EXPECT_TRUE(fps >= 10 && fps <= 40) << text;
    EXPECT_TRUE(mbps > 0.5 && mbps < 30) << text;
    EXPECT_TRUE(dec > 0 && dec < 100) << text;
    EXPECT_TRUE(lat >= 0 && lat < 500) << text;
    const auto gap = std::chrono::duration<double>(at - stats.lines[i - 1].first).count();
    EXPECT_TRUE(gap > 0.6 && gap < 1.6) << "updated after " << gap << " s";
  }

  // Going back ends the session: the hosts page again, no toast.
  const auto toasts_before = toasts();
  adw_navigation_view_pop(state_->nav_view.get());
  ASSERT_TRUE(testkit::run_until([&] { return !state_->busy; }, 10s)) << "the session did not end";
  EXPECT_EQ(visible_tag(), client::stream::kHostsPageTag);
  testkit::run_until([] { return false; }, 300ms);
  EXPECT_EQ(toasts(), toasts_before);
  const auto ended = events_with("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("reason"), "user");
}

TEST_F(StreamPicture, TheHostEndingTheSessionToastsAndReturnsToTheHosts) {
  start_host({"--mode", "960x540x30", "--frames", "30", "--fps", "30"});
  ASSERT_TRUE(connect(kWidth, kHeight, 30));
  host_->say("stream");
  ASSERT_TRUE(testkit::run_until([&] { return gtk_picture_get_paintable(picture()) != nullptr; }, 10s));
  host_->say("close");
  ASSERT_TRUE(testkit::run_until([&] { return !state_->busy; }, 15s));
  EXPECT_TRUE(testkit::run_until([&] {
    return visible_tag() == client::stream::kHostsPageTag && std::ranges::count(toasts(), "Host ended the session") == 1;
  }, 5s));
}

TEST_F(StreamPicture, ASecondStartWhileOneStreamsChangesNothing) {
  start_host({"--mode", "960x540x30"});
  ASSERT_TRUE(connect(kWidth, kHeight, 30));
  const std::size_t threads = session_threads();
  EXPECT_GE(threads, 1u);

  TestHostProcess other({});
  auto dialog = client::gtk::retain(ADW_ALERT_DIALOG(adw_alert_dialog_new("Waiting for Approval", nullptr)));
  bool closed = false;
  g_signal_connect(dialog.get(), "closed", G_CALLBACK(+[](AdwDialog*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &closed);
  adw_dialog_present(ADW_DIALOG(dialog.get()), GTK_WIDGET(state_->window.get()));
  client::stream::start_session(state_, client::HostTarget{"Other", "127.0.0.1", std::nullopt, other.port(), false},
                                std::nullopt,
                                client::stream::ConnectOptions{.timeout = 185s,
                                                               .approval_dialog = dialog,
                                                               .cancel = std::make_shared<std::atomic<bool>>(false),
                                                               .request_access = true});
  EXPECT_FALSE(other.wait_event("connection", 2s).has_value()) << "no second session";
  EXPECT_EQ(session_threads(), threads);
  EXPECT_TRUE(state_->busy);
  EXPECT_EQ(visible_tag(), client::stream::kStreamPageTag);
  EXPECT_FALSE(closed) << "the refused start lets go of its dialog without closing it";
  adw_dialog_force_close(ADW_DIALOG(dialog.get()));
  // The session thread is not joined: it must be over before the test ends.
  adw_navigation_view_pop(state_->nav_view.get());
  EXPECT_TRUE(testkit::run_until([&] { return !state_->busy; }, 10s));
}

bool stream_page_shown(GtkWindow* window) {
  GtkWidget* overlay = adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
  if (!ADW_IS_TOAST_OVERLAY(overlay)) return false;
  GtkWidget* nav = adw_toast_overlay_get_child(ADW_TOAST_OVERLAY(overlay));
  if (!ADW_IS_NAVIGATION_VIEW(nav)) return false;
  AdwNavigationPage* page = adw_navigation_view_get_visible_page(ADW_NAVIGATION_VIEW(nav));
  const char* tag = page != nullptr ? adw_navigation_page_get_tag(page) : nullptr;
  return tag != nullptr && tag == std::string_view(client::stream::kStreamPageTag);
}

// The user closes the window while a session streams: the application's
// run ends only once the session thread has, so that no thread of ours runs
// on while the process exits.
TEST_F(StreamPicture, ClosingTheWindowWhileStreamingEndsTheSessionBeforeTheApplicationReturns) {
  // A bounded stream: the closed window's own share of the connection is
  // still held when the run returns, and a host that encodes on and on is
  // slow to stop at the end of the test.
  start_host({"--mode", "960x540x30", "--frames", "60", "--fps", "30"});
  client::save_settings(client::Settings{.width = kWidth, .height = kHeight, .refresh_hz = 30});
  ASSERT_TRUE(client::save_known_hosts(std::vector<client::KnownHost>{
      {"Test host", "127.0.0.1", host_->port(), host_->fingerprint_hex(), true}}));
  auto services = this->services();
  services.load_identity = []() -> client::AppResult<core::client::ClientIdentity> {
    auto made = core::client::generate_client_identity();
    if (!made) return std::unexpected(client::AppError(made.error()));
    return *made;
  };

  // Polled while the application runs: once a picture is decoded, the
  // application's own window is closed.
  struct Quit {
    std::function<void()> say_stream;
    std::function<bool()> decoded;
    GtkApplication* fixture_app;
    bool streaming = false, closed = false;
    Clock::time_point give_up = Clock::now() + 30s;
  } quit{[this] { host_->say("stream"); }, [this] { return !events_with("first frame decoded").empty(); },
         GTK_APPLICATION(app_)};
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto& q = *static_cast<Quit*>(data);
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWindow* ours = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto w = client::gtk::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
      GtkApplication* app = gtk_window_get_application(w.get());
      if (app != nullptr && app != q.fixture_app) ours = w.get();
    }
    if (!q.streaming && ours != nullptr && stream_page_shown(ours)) {
      q.say_stream();
      q.streaming = true;
    }
    const bool decoded = q.decoded();
    if (ours != nullptr && (decoded || Clock::now() > q.give_up)) {
      gtk_window_close(ours);
      q.closed = true;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &quit);

  const int status = client::app::run_window_application(
      {"lumivar", "--connect", std::format("127.0.0.1:{}", host_->port())}, services);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(quit.closed);
  EXPECT_FALSE(events_with("first frame decoded").empty()) << "the window streamed before it closed";
  EXPECT_EQ(session_threads(), 0u) << "the session thread ended before the run returned";
  const auto ended = events_with("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("reason"), "user");
}

}  // namespace
}  // namespace lumivar::test
