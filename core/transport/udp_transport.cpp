/*
 * Sends and receives datagrams on a connected UDP socket, and sets such sockets up.
 * connect_data_socket binds, connects, tunes and makes the socket non-blocking, then hands the
 * caller a descriptor to own; a transport closes the one it holds when destroyed. Sends and
 * receives share one error rule: a passing condition is reported as nothing, or only part, having
 * moved, and other codes become a failed Result. Segmented sending hangs on one process-wide
 * state, taken from the environment at first use and switched off when the kernel refuses it.
 */
#include "core/transport/udp_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/transport/qos.h"
#include "core/transport/socket_address.h"

namespace lumivar::core::transport {
namespace {

// The kernel's segmentation-offload socket option and its level, spelled out
// so the build does not depend on the libc headers carrying them.
constexpr int kSolUdp = 17;
constexpr int kUdpSegment = 103;
// The kernel takes at most this many bytes in one segmented send.
constexpr std::size_t kMaxGsoBytes = 65535;

// Shared by all transports without a lock. It leaves Undecided once and may later go from On to
// Off, but never back. Relaxed order is enough because no other data is published through it.
std::atomic<GsoState> g_gso{GsoState::Undecided};

GsoState decide_gso() {
  GsoState s = g_gso.load(std::memory_order_relaxed);
  if (s != GsoState::Undecided) return s;
  // Present with any value, also empty, turns it on.
  const GsoState decided = std::getenv("LUMIVAR_GSO") != nullptr ? GsoState::On : GsoState::Off;
  GsoState expected = GsoState::Undecided;
  // If another thread decided first, the exchange fails and expected receives that thread's value.
  // This way a late decision cannot overwrite an Off stored after a refused send.
  if (g_gso.compare_exchange_strong(expected, decided, std::memory_order_relaxed)) return decided;
  return expected;
}

CoreError os_error(int code) { return CoreError::io(IoError::os(code)); }

// Message headers for up to `n` messages: on the stack for the batch sizes a
// data session uses, on the heap beyond.
template <typename T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n) : n_(n) {
    // data() repeats this test, so the two must stay alike: exactly N elements still fit on the
    // stack.
    if (n > N) heap_.resize(n);
  }
  T* data() { return n_ > N ? heap_.data() : stack_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }

 private:
  std::size_t n_;
  std::array<T, N> stack_{};
  std::vector<T> heap_;
};

}  // namespace

// Codes after which the socket stays usable and the caller may simply try again. On a connected
// UDP socket ECONNREFUSED reports an ICMP answer to an earlier datagram, so it says nothing about
// the one being sent now.
bool is_temporary_error(int code) {
  switch (code) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since duplicate case labels are an error.
    case EWOULDBLOCK:
#endif
    case ENETDOWN:
    case ENETUNREACH:
    case ENOBUFS:
    case EHOSTDOWN:
    case EHOSTUNREACH: return true;
    default: return false;
  }
}

// Codes that make send_batch_gso give up segmentation instead of failing. The list shares no code
// with is_temporary_error, which is asked first.
bool is_gso_unsupported(int code) {
  switch (code) {
    case EIO:
    case EINVAL:
    case EMSGSIZE:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

GsoState gso_state() { return g_gso.load(std::memory_order_relaxed); }

UdpTransport::~UdpTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> UdpTransport::send(Datagram datagram) {
  const ssize_t rc = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (rc >= 0) return true;
  const int e = errno;
  if (is_temporary_error(e)) return false;
  return fail(os_error(e));
}

// Returns how many datagrams, counted from the front, the kernel took. A count below the input
// size is no error: the rest starts at that index.
Result<std::size_t> UdpTransport::send_batch(std::span<const Datagram> datagrams) {
  std::array<mmsghdr, kSendChunk> msgs;
  std::array<iovec, kSendChunk> iovs;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kSendChunk, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram d = datagrams[sent + i];
      // iovec has no const form; sending only reads through this pointer.
      iovs[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int rc = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
    if (rc < 0) {
      const int e = errno;
      if (is_temporary_error(e)) return sent;
      return fail(os_error(e));
    }
    sent += static_cast<std::size_t>(rc);
    // The kernel stopped early, at the datagram after the last one counted. Trying on at once
    // would most likely meet the same obstacle, so the caller gets the partial count.
    if (static_cast<std::size_t>(rc) < n) return sent;
  }
  return sent;
}

// Copies datagrams back to back into one buffer and lets the kernel cut it into packets of seg
// bytes. Batches that do not fit this scheme, or a state of Off, go through send_batch with the
// same meaning of the result.
Result<std::size_t> UdpTransport::send_batch_gso(std::span<const Datagram> datagrams) {
  if (datagrams.empty()) return std::size_t{0};
  if (decide_gso() == GsoState::Off) return send_batch(datagrams);

  const std::size_t seg = datagrams.front().size();
  // The kernel cuts at fixed steps, so only the last datagram may be shorter. Sizes 1200, 1200,
  // 700 qualify; 1200, 700, 1200 do not, since the cuts would fall inside the wrong datagrams.
  bool uniform = seg != 0 && datagrams.back().size() <= seg;
  for (std::size_t i = 0; uniform && i + 1 < datagrams.size(); ++i) uniform = datagrams[i].size() == seg;
  if (!uniform) return send_batch(datagrams);

  // With seg 1200 the byte limit allows 65535 / 1200 = 54 datagrams, or kSendChunk if that is
  // smaller. A seg above the limit would divide to 0 and the loop would never advance, hence the
  // 1.
  const std::size_t per_send = seg > kMaxGsoBytes ? 1 : std::min(kSendChunk, kMaxGsoBytes / seg);
  // The buffer is kept between calls and only grows here, so steady traffic does not allocate.
  // Nothing guards it: calls on one transport must not overlap.
  if (gso_buffer_.size() < per_send * seg) gso_buffer_.resize(per_send * seg);
  std::uint8_t* packed = gso_buffer_.data();

  // CMSG_FIRSTHDR hands out a cmsghdr pointer into these bytes, so they need that type's
  // alignment.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(per_send, datagrams.size() - sent);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram d = datagrams[sent + i];
      std::memcpy(packed + bytes, d.data(), d.size());
      bytes += d.size();
    }
    iovec iov{packed, bytes};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for a
    // header.
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = kSolUdp;
    cm->cmsg_type = kUdpSegment;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);

    if (::sendmsg(fd_, &msg, 0) < 0) {
      const int e = errno;
      if (is_temporary_error(e)) return sent;
      if (!is_gso_unsupported(e)) return fail(os_error(e));
      // Off applies to the whole process from here on. The refused group was not sent, so
      // send_batch starts with it, and the result adds what went out before: 54 already sent and
      // 10 more give 64.
      g_gso.store(GsoState::Off, std::memory_order_relaxed);
      auto rest = send_batch(datagrams.subspan(sent));
      if (!rest) return rest;
      return sent + *rest;
    }
    // A datagram send is taken whole or not at all, so the full group counts.
    sent += n;
  }
  return sent;
}

// An empty optional means nothing to hand over, while a datagram without payload comes back as an
// empty vector.
Result<std::optional<std::vector<std::uint8_t>>> UdpTransport::recv() {
  std::vector<std::uint8_t> buf(kRecvBufferBytes);
  const ssize_t rc = ::recv(fd_, buf.data(), buf.size(), 0);
  if (rc < 0) {
    const int e = errno;
    if (is_temporary_error(e)) return std::optional<std::vector<std::uint8_t>>{};
    return fail(os_error(e));
  }
  // An oversized datagram is consumed and dropped, and looks to the caller like an empty queue
  // even if more are waiting.
  if (static_cast<std::size_t>(rc) > kMaxDatagramBytes) return std::optional<std::vector<std::uint8_t>>{};
  buf.resize(static_cast<std::size_t>(rc));
  return std::optional<std::vector<std::uint8_t>>{std::move(buf)};
}

Result<std::size_t> UdpTransport::recv_batch(std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<std::size_t> lengths) {
  // The shorter span sets the limit, so each buffer used has a slot for its length.
  const std::size_t n = std::min(buffers.size(), lengths.size());
  if (n == 0) return std::size_t{0};
  SmallArray<mmsghdr, 64> msgs(n);
  SmallArray<iovec, 64> iovs(n);
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_DONTWAIT takes what is already queued and returns, even on a blocking descriptor.
  const int rc = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (rc < 0) {
    const int e = errno;
    if (is_temporary_error(e)) return std::size_t{0};
    return fail(os_error(e));
  }
  // Only the first rc lengths are written; later entries keep their old values. For a datagram
  // longer than its buffer, this is the part that fitted.
  for (int i = 0; i < rc; ++i) lengths[static_cast<std::size_t>(i)] = msgs[static_cast<std::size_t>(i)].msg_len;
  return static_cast<std::size_t>(rc);
}

// Fallback without a descriptor to poll: it sleeps the full time and answers false, so a caller
// must try a receive whatever the answer.
Result<bool> DatagramSocket::wait_readable(std::chrono::microseconds max) {
  std::this_thread::sleep_for(max);
  return false;
}

Result<bool> UdpTransport::wait_readable(std::chrono::microseconds max) {
  pollfd p{fd_, POLLIN, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max);
  // Split because the nanosecond field must stay below one second: 1500000 microseconds become 1 s
  // and 500000000 ns. A negative max would be refused by ppoll.
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(max - seconds).count())};
  const int rc = ::ppoll(&p, 1, &timeout, nullptr);
  if (rc < 0) {
    // A signal cut the wait short: the caller looks again.
    if (errno == EINTR) return false;
    return fail(os_error(errno));
  }
  // An error the socket holds (a refused send, say) also ends the wait; the
  // next receive reports it as nothing pending.
  return rc > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

namespace {

// A socket bound to the first of `local` that takes the bind.
Result<int> bound_socket(std::span<const SocketAddress> local) {
  // Both callers pass at least one address, so this holds a real error code whenever the loop runs
  // out.
  int last_error = 0;
  for (const auto& a : local) {
    // Made anew for each address because the family may differ between them.
    const int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    if (::bind(fd, a.get(), a.length) == 0) return fd;
    last_error = errno;
    ::close(fd);
  }
  return fail(os_error(last_error));
}

// Connects the bound `fd` and gives it the data socket's settings; closes it
// on failure.
Result<int> connected_data_socket(int fd, std::span<const SocketAddress> peers) {
  if (auto connected = connect_first(fd, peers); !connected) {
    ::close(fd);
    return fail(connected.error());
  }

  set_socket_buffers(fd);
  apply_qos(fd, QosClass::Video);

  int on = 1;
  // From here a call that would block fails with EAGAIN instead, which is_temporary_error reports
  // as nothing moved.
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  return fd;
}

}  // namespace

Result<int> connect_data_socket(std::string_view bind_addr, std::string_view peer_addr) {
  auto local = resolve_socket_addresses(bind_addr);
  if (!local) return fail(local.error());
  // bound_socket has no message for an empty list, so it is caught here; for the peers
  // connect_first does this itself.
  if (local->empty()) return fail(CoreError::io(IoError::other("could not resolve to any addresses")));
  auto fd = bound_socket(*local);
  if (!fd) return fail(fd.error());

  // The socket is already open, so a failed lookup must close it. After this step
  // connected_data_socket owns the descriptor and closes it on its own failures.
  auto peers = resolve_socket_addresses(peer_addr);
  if (!peers) {
    ::close(*fd);
    return fail(peers.error());
  }
  return connected_data_socket(*fd, *peers);
}

Result<int> connect_data_socket(const SocketAddress& bind_addr, const SocketAddress& peer_addr) {
  auto fd = bound_socket(std::span(&bind_addr, 1));
  if (!fd) return fail(fd.error());
  return connected_data_socket(*fd, std::span(&peer_addr, 1));
}

Result<int> duplicate_descriptor(int fd) {
  // The copy gets the lowest free number from 3 up, clear of the standard streams. It shares the
  // socket and its non-blocking mode but is closed separately, and the socket lives until the last
  // copy is closed.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(CoreError::io(IoError::last_os_error()));
  return dup;
}

}  // namespace lumivar::core::transport
