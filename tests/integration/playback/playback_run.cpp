/*
 * Runs one client session against the test host and gathers what comes out of it. A run has three
 * threads: one inside run_session, and one each to empty the message queue and the picture queue
 * it fills. Messages are cut down to Received records, while pictures go straight to the hook,
 * which PictureLog uses to score each one against the host's pattern. Each thread sets its own
 * closing flag under one mutex and signals one condition variable, and the wait methods sleep on
 * that.
 */
#include "tests/integration/playback/playback_run.h"

#include <cstdlib>
#include <variant>

#include "core/support/thread_name.h"
#include "testhost/pattern/test_pattern.h"
#include "tests/testkit/video_testkit.h"

namespace lumivar::test {

using namespace std::chrono_literals;
namespace session = client::session;

void Timeline::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Timeline::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

const core::client::ClientIdentity& test_identity() {
  static const core::client::ClientIdentity identity = [] {
    auto made = core::client::generate_client_identity();
    // No session can be requested without an identity, so a failure here ends the whole test
    // process.
    if (!made) std::abort();
    return *made;
  }();
  return identity;
}

session::SessionRequest request_for(std::uint16_t port, core::Mode mode) {
  session::SessionRequest r;
  r.addr = "127.0.0.1";
  r.port = port;
  r.cert_pem = test_identity().cert_pem;
  r.key_pem = test_identity().key_pem;
  r.connect_timeout = 10s;
  r.mode = mode;
  r.bitrate_kbps = 20'000;
  return r;
}

PlaybackRun::PlaybackRun(session::SessionRequest request, PictureHook on_picture, Timeline* timeline,
                         bool stop_before_start)
    : timeline_(timeline), on_picture_(std::move(on_picture)) {
  // Set before the session thread exists, so run_session finds the stop request at its first look
  // at the flag.
  if (stop_before_start) stop_flag_->store(true);
  auto [ui_tx, ui_rx] = core::make_unbounded_queue<session::SessionMsg>();
  auto [frame_tx, frame_rx] = core::make_bounded_queue<client::video::DecodedFrame>(session::kDecodedFrameQueueCapacity);
  messages_thread_ = std::thread([this, rx = std::move(ui_rx)]() mutable {
    while (auto msg = rx.recv()) on_message(std::move(*msg));
    std::lock_guard lock(mutex_);
    messages_closed_ = true;
    changed_.notify_all();
  });
  pictures_thread_ = std::thread([this, rx = std::move(frame_rx)]() mutable {
    while (auto picture = rx.recv()) {
      // Counted before the hook runs, so pictures() may already include a picture the hook is
      // still working on.
      ++pictures_;
      if (on_picture_) on_picture_(*picture);
    }
    std::lock_guard lock(mutex_);
    pictures_closed_ = true;
    changed_.notify_all();
  });
  // Both senders move into this thread and on into run_session. The object keeps none of its own,
  // which could hold a queue open and leave the consumer loops waiting.
  session_thread_ = std::thread([this, request = std::move(request), ui_tx = std::move(ui_tx),
                                 frame_tx = std::move(frame_tx)]() mutable {
    core::name_this_thread("lumivar-session");
    session::run_session(std::move(request), std::move(ui_tx), std::move(frame_tx), stop_flag_);
    std::lock_guard lock(mutex_);
    session_returned_ = true;
    changed_.notify_all();
  });
}

PlaybackRun::~PlaybackRun() {
  // The stop must come first, since joining the session thread waits for run_session to return.
  // The consumers are joined after it because their loops run until the queues end.
  stop();
  session_thread_.join();
  messages_thread_.join();
  pictures_thread_.join();
}

void PlaybackRun::on_message(session::SessionMsg msg) {
  Received r{};
  std::string name;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, session::Connected>) {
          r.kind = Received::Kind::Connected;
          r.mode = m.mode;
          r.host_fp = m.host_fp;
          r.has_session = m.session != nullptr;
          m.session.reset();
          name = "Connected";
        } else if constexpr (std::is_same_v<T, session::ConnectFailed>) {
          r.kind = Received::Kind::ConnectFailed;
          r.trust_rejected = m.trust_rejected;
          r.msg = m.msg;
          name = "ConnectFailed";
        } else if constexpr (std::is_same_v<T, session::Ended>) {
          r.kind = Received::Kind::Ended;
          r.reason = m.reason;
          name = "Ended";
        } else {
          r.kind = Received::Kind::Stats;
          r.stats = m;
          name = "Stats";
        }
      },
      msg);
  // Written before the message is published, so a test woken by wait_first already finds the
  // entry.
  if (timeline_) timeline_->add("msg: " + name);
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(r));
  changed_.notify_all();
}

std::optional<Received> PlaybackRun::wait_first(std::chrono::milliseconds max) {
  std::unique_lock lock(mutex_);
  // The closed flag is part of the condition so that a run without messages ends the wait early
  // instead of using up `max`.
  if (!changed_.wait_for(lock, max, [&] { return !messages_.empty() || messages_closed_; })) return std::nullopt;
  if (messages_.empty()) return std::nullopt;
  return messages_.front();
}

bool PlaybackRun::wait_done(std::chrono::milliseconds max) {
  std::unique_lock lock(mutex_);
  // The return of run_session alone is not enough: messages or pictures may still be queued for
  // the consumers.
  return changed_.wait_for(lock, max, [&] { return session_returned_ && messages_closed_ && pictures_closed_; });
}

std::vector<Received> PlaybackRun::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

PlaybackRun::PictureHook PictureLog::hook() {
  // The hook keeps a pointer to this log and runs on the picture thread, so the log must outlive
  // the run.
  return [this](client::video::DecodedFrame& frame) {
    const auto& p = std::get<client::video::Rgba>(frame);
    Entry e{testhost::pattern::read_frame_number(p.data, p.stride, p.width, p.height), 0, p.width, p.height};
    // Rendered and compared outside the lock. Without a readable number there is no source to
    // compare with, and psnr stays 0.
    if (e.frame) e.psnr = testkit::psnr(testhost::pattern::render(*e.frame, p.width, p.height), p.data, p.stride);
    std::lock_guard lock(mutex_);
    entries_.push_back(e);
  };
}

std::vector<PictureLog::Entry> PictureLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<PictureLog::Entry> PictureLog::in_sequence() const {
  std::vector<Entry> out;
  for (const Entry& e : entries()) {
    // Numbers 3, 5, 4, 5, 6 give 3, 5, 6.
    if (e.frame && (out.empty() || *e.frame > *out.back().frame)) out.push_back(e);
  }
  return out;
}

testhost::video::VideoStreamReport replay(testhost::TestHost& host, std::string_view fixture, std::size_t frames,
                                          unsigned fps, const testhost::Faults& faults,
                                          std::vector<testhost::Clock::time_point>* last_sent) {
  testhost::video::VideoStreamOptions options;
  options.file = testkit::hevc_fixture_path(fixture);
  options.frames = frames;
  options.fps = fps;
  return testhost::video::stream_video(host, options, faults, last_sent);
}

}  // namespace lumivar::test
