#pragma once
// One run of run_session on its own "lumivar-session" thread, as the
// window starts it: the messages it sends, in order, and every picture it
// hands over, taken by a consumer that stands in for the presenter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/session/run_session.h"
#include "testhost/session/host_session.h"
#include "testhost/video/video_stream.h"

namespace lumivar::test {

// A SessionMsg as the test keeps it: the Connected message's session
// reference is let go at once, as a window would at Ended.
struct Received {
  enum class Kind { Connected, ConnectFailed, Ended, Stats } kind;
  core::Mode mode{};
  core::client::Fingerprint host_fp{};
  bool has_session = false;
  bool trust_rejected = false;
  std::string msg;
  std::optional<std::string> reason;
  client::session::Stats stats{};
};

// Events of one session in the order they happened, from the log and from
// the message queue ("log: session ended", "msg: Ended").
class Timeline {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A client identity made once per test process.
const core::client::ClientIdentity& test_identity();

// A request for the in-process test host on loopback.
client::session::SessionRequest request_for(std::uint16_t port, core::Mode mode = {1280, 720, 60});
inline client::session::SessionRequest request_for(testhost::TestHost& host, core::Mode mode = {1280, 720, 60}) {
  return request_for(host.port(), mode);
}

class PlaybackRun {
 public:
  using PictureHook = std::function<void(client::video::DecodedFrame&)>;

  explicit PlaybackRun(client::session::SessionRequest request, PictureHook on_picture = {},
                       Timeline* timeline = nullptr, bool stop_before_start = false);
  ~PlaybackRun();
  PlaybackRun(const PlaybackRun&) = delete;
  PlaybackRun& operator=(const PlaybackRun&) = delete;

  // Waits for the first message; nullopt on time-out.
  std::optional<Received> wait_first(std::chrono::milliseconds max);
  // Waits until run_session has returned and both queues are drained.
  bool wait_done(std::chrono::milliseconds max);
  // Asks the session to end (the window leaving the stream page).
  void stop() { stop_flag_->store(true); }
  bool stop_flag() const { return stop_flag_->load(); }

  std::vector<Received> messages() const;
  std::size_t pictures() const { return pictures_.load(); }

 private:
  void on_message(client::session::SessionMsg msg);

  client::session::StopFlag stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  Timeline* timeline_;
  PictureHook on_picture_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  bool messages_closed_ = false;
  bool pictures_closed_ = false;
  bool session_returned_ = false;
  std::atomic<std::size_t> pictures_{0};
  std::thread messages_thread_;
  std::thread pictures_thread_;
  std::thread session_thread_;
};

// The stand-in presenter's record: each picture in arrival order, with the
// frame number its bar code shows (none when unreadable) and its PSNR
// against the host's source of that number.
class PictureLog {
 public:
  struct Entry {
    std::optional<std::uint32_t> frame;
    double psnr = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  PlaybackRun::PictureHook hook();
  std::vector<Entry> entries() const;
  // Pictures whose number is above every number before them. A damaged
  // picture may show a stale frame's bar code (the decoder conceals with an
  // old buffer); it is left out here, as are repeats.
  std::vector<Entry> in_sequence() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Sends the stored test-pattern stream `fixture` from the host at `fps`.
testhost::video::VideoStreamReport replay(testhost::TestHost& host, std::string_view fixture, std::size_t frames,
                                          unsigned fps, const testhost::Faults& faults = {},
                                          std::vector<testhost::Clock::time_point>* last_sent = nullptr);

}  // namespace lumivar::test
