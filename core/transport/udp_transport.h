#pragma once
// The UDP data socket: set-up toward the host's data port and the socket
// operations of a data session. A temporary network condition never surfaces
// as an error here: receives report nothing pending, sends report not sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/support/core_error.h"
#include "core/transport/socket_address.h"

namespace lumivar::core::transport {

// Largest datagram the data plane accepts, and the receive buffer size that
// lets a longer one be recognised (it arrives cut to one byte more).
inline constexpr std::size_t kMaxDatagramBytes = 2048;
inline constexpr std::size_t kRecvBufferBytes = kMaxDatagramBytes + 1;

// At most this many datagrams go to the kernel in one send-many call.
inline constexpr std::size_t kSendChunk = 64;

using Datagram = std::span<const std::uint8_t>;

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // True when sent, false when a temporary error dropped it.
  virtual Result<bool> send(Datagram datagram) = 0;
  // How many of the datagrams went out, in order.
  virtual Result<std::size_t> send_batch(std::span<const Datagram> datagrams) = 0;
  // As send_batch, with equal-sized datagrams handed to the kernel as one
  // segmentation-offload message where the process allows it.
  virtual Result<std::size_t> send_batch_gso(std::span<const Datagram> datagrams) = 0;
  // One datagram, or nothing when none is pending (or it was oversized).
  virtual Result<std::optional<std::vector<std::uint8_t>>> recv() = 0;
  // Fills buffers[i] and lengths[i] for each datagram received; returns how
  // many (0 when none is pending). A datagram longer than its buffer arrives
  // cut to the buffer's length.
  virtual Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<std::size_t> lengths) = 0;
  // Waits until a datagram is pending or `max` has passed, whichever comes
  // first; true when one is pending. A socket with nothing to wait on
  // sleeps for `max` and cannot tell.
  virtual Result<bool> wait_readable(std::chrono::microseconds max);
};

// A connected, non-blocking UDP socket; owns its descriptor.
class UdpTransport final : public DatagramSocket {
 public:
  explicit UdpTransport(int fd) : fd_(fd) {}
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  int fd() const { return fd_; }

  Result<bool> send(Datagram datagram) override;
  Result<std::size_t> send_batch(std::span<const Datagram> datagrams) override;
  Result<std::size_t> send_batch_gso(std::span<const Datagram> datagrams) override;
  Result<std::optional<std::vector<std::uint8_t>>> recv() override;
  Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers,
                                 std::span<std::size_t> lengths) override;
  Result<bool> wait_readable(std::chrono::microseconds max) override;

 private:
  int fd_;
  // The packed segments of one offload send, kept between calls.
  std::vector<std::uint8_t> gso_buffer_;
};

// Opens the data socket: bound to `bind_addr`, connected to `peer_addr`
// (both "ip:port", IPv6 in brackets; a name in the peer text is looked up),
// buffers enlarged, QoS marked when asked for, non-blocking. Returns the
// descriptor, which the caller owns.
Result<int> connect_data_socket(std::string_view bind_addr, std::string_view peer_addr);
// The same with both addresses given (nothing to look up).
Result<int> connect_data_socket(const SocketAddress& bind_addr, const SocketAddress& peer_addr);

// A second descriptor for the same socket (close-on-exec, number 3 or above),
// for the hole-punch thread.
Result<int> duplicate_descriptor(int fd);

// Conditions that mean "nothing this time" on every socket operation.
bool is_temporary_error(int code);
// Errors by which the kernel refuses segmentation offload.
bool is_gso_unsupported(int code);

// The process-wide segmentation-offload setting.
enum class GsoState : std::uint8_t { Undecided, On, Off };
GsoState gso_state();

}  // namespace lumivar::core::transport
