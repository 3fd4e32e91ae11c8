/*
 * Builds expected input records, opens sessions, decodes recorded datagrams and collects log
 * events for the gamepad tests. A queue session goes through the client's own connect call, but
 * its task moves the queue ends out through a promise and then idles until told to stop. The test
 * then drains those ends itself, either at once or up to a deadline. The decoders skip datagrams
 * whose tag or length does not fit. Log capture sets process-wide state that its destructor
 * resets.
 */
#include "tests/client/gamepad/gamepad_test_support.h"

#include <cstdlib>
#include <future>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/client/session_task.h"

#include "core/support/byte_order.h"

namespace lumivar::client::gamepad::testing {

using namespace std::chrono_literals;
using core::bytes::read_le;

InputEvent button(std::uint32_t code, bool pressed) {
  return InputEvent{InputKind::GamepadButton, code, pressed ? 1 : 0, 0, 0};
}

InputEvent axis(std::uint32_t a, std::int32_t value) { return InputEvent{InputKind::GamepadAxis, a, value, 0, 0}; }

QueueSession QueueSession::open() {
  struct Ends {
    core::Receiver<InputEvent> input;
    core::Receiver<GamepadExtra> extras;
    core::Sender<Rumble> rumble;
    core::Sender<HidOutput> hid;
  };
  // A promise can only be moved; holding it by shared_ptr keeps the lambda that captures it
  // copyable.
  auto handed = std::make_shared<std::promise<Ends>>();
  auto ends = handed->get_future();
  core::client::ConnectParams params;
  params.host = "127.0.0.1";
  auto connected = core::client::connect_with(
      std::move(params), 5s,
      [handed](core::client::SessionRuntime&, core::client::ConnectParams,
               core::client::SessionPlumbing pl) -> asio::awaitable<void> {
        // The ends are handed over before ConnectReady is sent, so they are already waiting when
        // the connect succeeds.
        handed->set_value(Ends{std::move(pl.input_rx), std::move(pl.gamepad_extra_rx), std::move(pl.rumble_tx),
                               std::move(pl.hid_tx)});
        pl.status_tx.try_send(core::client::ConnectReady{});
        auto ex = co_await asio::this_coro::executor;
        // Returning would end the session task, so it stays alive and looks at the stop flag every
        // 2 ms.
        while (!pl.stop->load()) {
          asio::steady_timer t(ex, 2ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      });
  // gtest's ASSERT macros need a function returning void, so a failed connect ends the process
  // here.
  if (!connected) std::abort();
  Ends e = ends.get();
  return QueueSession{*connected, std::move(e.input), std::move(e.extras), std::move(e.rumble), std::move(e.hid)};
}

// Does not wait: it stops at the first failed receive, whether the queue is empty or closed. Tests
// sync with the service first so that pending records have arrived.
std::vector<InputEvent> QueueSession::take_input() {
  std::vector<InputEvent> out;
  while (auto e = input.try_recv()) out.push_back(*e);
  return out;
}

std::vector<GamepadExtra> QueueSession::take_extras() {
  std::vector<GamepadExtra> out;
  while (auto e = extras.try_recv()) out.push_back(*e);
  return out;
}

std::vector<InputEvent> QueueSession::next_input(std::size_t n, std::chrono::milliseconds max) {
  std::vector<InputEvent> out;
  // One deadline covers all n records. With a limit of 2 s, a first record after 1.5 s leaves 0.5
  // s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + max;
  while (out.size() < n) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    auto e = input.recv_for(left);
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

std::vector<InputEvent> host_input(const testhost::SessionRecord& record) {
  std::vector<InputEvent> out;
  for (const auto& d : record.datagrams) {
    // Both the exact length and the tag must match before any field is read.
    if (d.size() != core::client::kInputDatagramBytes || d[0] != core::client::kInputDatagram) continue;
    // Little-endian layout: kind in byte 1, then four-byte fields at 2, 6, 10 and 14.
    out.push_back(InputEvent{static_cast<InputKind>(d[1]), read_le<std::uint32_t>(d, 2), read_le<std::int32_t>(d, 6),
                             read_le<std::int32_t>(d, 10), read_le<std::uint32_t>(d, 14)});
  }
  return out;
}

std::vector<GamepadExtra> host_extras(const testhost::SessionRecord& record) {
  std::vector<GamepadExtra> out;
  for (const auto& d : record.datagrams) {
    // The length check comes first, because d[1] is read next to tell touch from motion.
    if (d.size() < 2 || d[0] != core::client::kGamepadExtraDatagram) continue;
    if (d[1] == core::client::kExtraTouch && d.size() == 9) {
      out.push_back(core::client::Touchpad{d[2], d[3], d[4] != 0, read_le<std::uint16_t>(d, 5),
                                           read_le<std::uint16_t>(d, 7)});
    } else if (d[1] == core::client::kExtraMotion && d.size() == 15) {
      core::client::Motion m{d[2], {}, {}};
      for (std::size_t i = 0; i < 3; ++i) {
        // Gyro values sit at offsets 3, 5 and 7 and accelerometer values at 9, 11 and 13; with two
        // bytes each they end at the required length of 15.
        m.gyro[i] = read_le<std::int16_t>(d, 3 + 2 * i);
        m.accel[i] = read_le<std::int16_t>(d, 9 + 2 * i);
      }
      out.push_back(m);
    }
  }
  return out;
}

std::shared_ptr<ClientSession> connect_to(testhost::TestHost& host) {
  core::client::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = host.port();
  params.mode = core::Mode{1920, 1080, 60};
  auto s = ClientSession::connect(std::move(params), 10s);
  if (!s) std::abort();
  return *s;
}

LogCapture::LogCapture(std::string_view filter) {
  log::configure(*log::Filter::parse(filter), false);
  // The callback holds this object's address, so the object must stay in place until the
  // destructor clears the capture. The entry is built before locking, which leaves only the append
  // under the mutex.
  log::set_capture([this](const log::Event& e) {
    Entry entry{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) entry.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  });
}

LogCapture::~LogCapture() {
  log::set_capture({});
  log::configure(log::Filter::info_default(), false);
}

// Matches the whole message, not a part, and returns copies in arrival order, so the result stays
// valid while other threads go on logging.
std::vector<LogCapture::Entry> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace lumivar::client::gamepad::testing
