#pragma once
// What the gamepad tests attach the service to and read back: a session
// whose queues the test holds itself (exact order, nothing else in
// between), the client-to-host datagrams the test host recorded, and the
// log lines of a test.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/client_session.h"
#include "core/client/datagram_formats.h"
#include "core/support/log.h"
#include "core/support/queue.h"
#include "testhost/session/host_session.h"

namespace lumivar::client::gamepad::testing {

using core::client::ClientSession;
using core::client::GamepadExtra;
using core::client::HidOutput;
using core::client::InputEvent;
using core::client::InputKind;
using core::client::Rumble;

InputEvent button(std::uint32_t code, bool pressed);
InputEvent axis(std::uint32_t axis, std::int32_t value);

// A connected ClientSession without a network: the session task hands the
// queue ends it would serve to the test and waits for the stop flag.
struct QueueSession {
  static QueueSession open();

  std::shared_ptr<ClientSession> session;
  core::Receiver<InputEvent> input;
  core::Receiver<GamepadExtra> extras;
  core::Sender<Rumble> rumble;
  core::Sender<HidOutput> hid;

  // Everything queued now.
  std::vector<InputEvent> take_input();
  std::vector<GamepadExtra> take_extras();
  // Waits for `n` more input records (fewer on time-out).
  std::vector<InputEvent> next_input(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(2));
};

// The input and controller-extras datagrams of a test host's record, decoded.
std::vector<InputEvent> host_input(const testhost::SessionRecord& record);
std::vector<GamepadExtra> host_extras(const testhost::SessionRecord& record);
std::shared_ptr<ClientSession> connect_to(testhost::TestHost& host);

// Log events while it lives, at the filter it is given.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info");
  ~LogCapture();
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> find(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace lumivar::client::gamepad::testing
