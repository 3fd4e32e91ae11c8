#pragma once
// Keeps the path from the host's data port to ours open through NATs and
// firewalls: small marker datagrams from our data port, often at first and
// then every 2 s, for as long as the session lives. The host does not answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace lumivar::core::transport {

inline constexpr std::uint8_t kPunchDatagram[8] = {'L', 'V', 'p', 'u', 'n', 'c', 'h', '1'};
inline constexpr std::string_view kPunchThreadName = "lumivar-data-punch";
inline constexpr unsigned kFastPunches = 15;
inline constexpr std::chrono::milliseconds kFastPunchInterval{200};
inline constexpr std::chrono::milliseconds kSlowPunchInterval{2000};

using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Starts the detached thread "lumivar-data-punch" on `fd` (a duplicate of the
// data socket's descriptor, now owned by the thread). If the thread cannot be
// started the descriptor is closed and the flag released.
void spawn_hole_punch(int fd, StopFlag stop);

// The thread's body: sends until `stop` is set or a send fails, then closes
// `fd` and releases `stop`.
void punch_loop(int fd, StopFlag stop);

}  // namespace lumivar::core::transport
