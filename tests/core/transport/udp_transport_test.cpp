/*
 * Runs the UDP transport against real loopback sockets and checks batches, single receives, waits,
 * error classes and the functions that connect or duplicate descriptors. Link joins a transport to
 * a live peer for the working paths, while RefusedLink aims one at a closed port so that errors
 * come back. Receive tests follow a fixed order: send, wait until the kernel has queued that many
 * datagrams, then read. Without the wait, a non-blocking read could run first and find fewer
 * datagrams than expected.
 */
#include "core/transport/udp_transport.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/transport/qos.h"
#include "core/transport/socket_address.h"
#include "tests/core/transport/loopback.h"

namespace lumivar::core::transport {
namespace {

using namespace std::chrono_literals;
using testing::PeerSocket;

// Each byte depends on its index and on the seed, so shifted or swapped data does not compare
// equal. The cast wraps modulo 256: pattern(3, 250) gives 250, 1, 8.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
  return d;
}

// A data socket connected to a plain peer socket that is connected back.
struct Link {
  PeerSocket peer;
  std::unique_ptr<UdpTransport> transport;

  // Connecting takes two steps. The data socket can name the peer at once, but its own port 0 is
  // replaced by a port the kernel picks, so the peer can connect back only after that port has
  // been read from the descriptor.
  Link() {
    auto fd = connect_data_socket("127.0.0.1:0", peer.address());
    EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().debug());
    // gtest's ASSERT macros cannot be used in a constructor, so after a failed connect the test
    // goes on with descriptor -1.
    transport = std::make_unique<UdpTransport>(fd.value_or(-1));
    peer.connect_to(testing::bound_port(transport->fd()));
  }
};

// Receive memory in the form recv_batch takes it. The spans point into storage, which therefore
// has its full size before they are made and must not grow later; a copied Batch would still have
// spans into the original.
struct Batch {
  std::vector<std::array<std::uint8_t, kRecvBufferBytes>> storage;
  std::vector<std::span<std::uint8_t>> buffers;
  std::vector<std::size_t> lengths;
  explicit Batch(std::size_t n) : storage(n), lengths(n, 0) {
    for (auto& b : storage) buffers.emplace_back(b);
  }
};

TEST(UdpTransport, RecvBatchTakesAtMostOneBatchPerCall) {
  Link link;
  // Length and seed both follow i, so a received datagram shows which one it was. With 40 queued
  // and 32 buffers, the three calls below return 32, 8 and 0.
  for (std::uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(link.peer.send(pattern(100 + i, i)));
  ASSERT_TRUE(testing::wait_queued(link.transport->fd(), 40));

  Batch batch(32);
  auto first = link.transport->recv_batch(batch.buffers, batch.lengths);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    ASSERT_EQ(batch.lengths[i], 100 + i);
    EXPECT_EQ(std::vector<std::uint8_t>(batch.storage[i].begin(), batch.storage[i].begin() + long(100 + i)),
              pattern(100 + i, std::uint8_t(i)));
  }
  auto second = link.transport->recv_batch(batch.buffers, batch.lengths);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 8u);
  // The second call fills the slots from 0 again: datagram 32 has 100 + 32 = 132 bytes, and the
  // last one, 39, has 139 in slot 7.
  EXPECT_EQ(batch.lengths[0], 132u);
  EXPECT_EQ(batch.lengths[7], 139u);
  // An empty queue is a success with count 0, not an error.
  auto third = link.transport->recv_batch(batch.buffers, batch.lengths);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, 0u);
}

// The frame pump's idle wait: an idle socket ends the wait at the bound, a
// pending datagram ends it at once, and one that arrives while the wait runs
// ends it when it arrives, not at the bound.
TEST(UdpTransport, WaitReadableEndsWithTheFirstDatagramOrTheBound) {
  Link link;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link.transport->wait_readable(20ms), false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  ASSERT_TRUE(link.peer.send(pattern(10, 1)));
  ASSERT_TRUE(testing::wait_queued(link.transport->fd(), 1));
  // Even a bound of zero reports a datagram that is already queued.
  EXPECT_EQ(link.transport->wait_readable(0us), true);
  Batch batch(4);
  // Empties the queue; otherwise the wait below would return at once and the late arrival would go
  // untested.
  ASSERT_EQ(link.transport->recv_batch(batch.buffers, batch.lengths).value(), 1u);

  // The delay gives the main thread time to be inside wait_readable when the datagram arrives.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    (void)link.peer.send(pattern(10, 2));
  });
  const auto t1 = std::chrono::steady_clock::now();
  // EXPECT, not ASSERT: returning before the join would destroy a joinable thread, which ends the
  // process. The thread also uses link by reference, so it must finish before link goes away.
  EXPECT_EQ(link.transport->wait_readable(std::chrono::seconds(30)), true);
  late.join();
  // Woken by the datagram: far from the bound even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(20));
}

TEST(UdpTransport, RecvBatchCutsLongDatagramsAndHonoursTheShorterList) {
  Link link;
  ASSERT_TRUE(link.peer.send(pattern(3000, 1)));
  ASSERT_TRUE(link.peer.send(pattern(2048, 2)));
  ASSERT_TRUE(link.peer.send(pattern(5, 3)));
  ASSERT_TRUE(testing::wait_queued(link.transport->fd(), 3));

  Batch batch(4);
  // Two length slots for four buffers: two datagrams per call.
  auto got = link.transport->recv_batch(batch.buffers, std::span(batch.lengths).first(2));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, 2u);
  // The 3000-byte datagram fills its buffer and is reported with the cut length; its remaining
  // bytes do not turn up in the next slot.
  EXPECT_EQ(batch.lengths[0], kRecvBufferBytes);
  EXPECT_EQ(batch.lengths[1], 2048u);
  // With no length slots nothing may be taken from the queue, which the next call proves by still
  // finding the 5-byte datagram. The fallback 99 keeps an error from passing as 0.
  EXPECT_EQ(link.transport->recv_batch(batch.buffers, std::span(batch.lengths).first(0)).value_or(99), 0u);
  EXPECT_EQ(link.transport->recv_batch(batch.buffers, batch.lengths).value_or(0), 1u);
  EXPECT_EQ(batch.lengths[0], 5u);
}

TEST(UdpTransport, RecvDropsOversizedDatagrams) {
  Link link;
  ASSERT_TRUE(link.peer.send(pattern(2049, 1)));
  ASSERT_TRUE(link.peer.send(pattern(2048, 2)));
  ASSERT_TRUE(testing::wait_queued(link.transport->fd(), 2));
  // Unlike recv_batch, recv does not hand over a cut datagram. One byte over 2048 gives a
  // successful result with an empty optional, the same answer as for an empty queue, and the
  // datagram behind it stays readable.
  auto oversized = link.transport->recv();
  ASSERT_TRUE(oversized.has_value());
  EXPECT_FALSE(oversized->has_value());
  auto fits = link.transport->recv();
  ASSERT_TRUE(fits.has_value() && fits->has_value());
  EXPECT_EQ(**fits, pattern(2048, 2));
  auto empty = link.transport->recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

// poll reports POLLERR without being asked for it, hence the empty event mask. It leaves the error
// pending, so a test can look without using up what the next socket call should receive.
bool error_pending(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Polls for about one second at most, 100 rounds of 10 ms, and looks once more after the last
// sleep.
bool wait_error_pending(int fd) {
  for (int i = 0; i < 100 && !error_pending(fd); ++i) std::this_thread::sleep_for(10ms);
  return error_pending(fd);
}

// A data socket toward a loopback port nobody listens on: each send draws an
// ICMP refusal that the kernel reports on the next socket call.
struct RefusedLink {
  std::unique_ptr<UdpTransport> transport;
  RefusedLink() {
    std::uint16_t dead_port;
    {
      // Lives only inside this block: it yields a port number that was just in use and is released
      // before the connect below.
      PeerSocket gone;
      dead_port = gone.port();
    }
    auto fd = connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(dead_port));
    EXPECT_TRUE(fd.has_value());
    transport = std::make_unique<UdpTransport>(fd.value_or(-1));
  }
  // Sends on the raw descriptor, so the transport has not yet seen the refusal when the operation
  // under test starts. A failed ASSERT here leaves only this method, not the calling test.
  void provoke() {
    const std::uint8_t x[1] = {0};
    ASSERT_EQ(::send(transport->fd(), x, 1, 0), 1);
    ASSERT_TRUE(wait_error_pending(transport->fd()));
  }
};

TEST(UdpTransport, RefusalsAreTemporaryOnEveryOperation) {
  RefusedLink link;
  const std::vector<std::uint8_t> d = pattern(10, 0);
  const std::vector<Datagram> list = {d, d};
  Batch batch(32);

  link.provoke();
  // The call collects the refusal of the earlier datagram. False means that this one was not sent,
  // though the transport remains usable.
  EXPECT_EQ(link.transport->send(d), Result<bool>(false));
  EXPECT_FALSE(error_pending(link.transport->fd()));

  link.provoke();
  // The refusal is met before anything from the list has gone out, so the count is 0 within a
  // successful result.
  EXPECT_EQ(link.transport->send_batch(list), Result<std::size_t>(0u));

  link.provoke();
  auto r = link.transport->recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(error_pending(link.transport->fd()));

  link.provoke();
  EXPECT_EQ(link.transport->recv_batch(batch.buffers, batch.lengths), Result<std::size_t>(0u));
  EXPECT_FALSE(error_pending(link.transport->fd()));
}

TEST(UdpTransport, OtherErrorsAreReturned) {
  // Every operation on a descriptor that is not a socket fails for good.
  const CoreError not_a_socket = CoreError::io(IoError::os(ENOTSOCK));
  const std::vector<std::uint8_t> d = pattern(10, 0);
  const std::vector<Datagram> list = {d};
  Batch batch(2);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(fds[1]);
  // The read end of a pipe is an open descriptor but no socket, which gives ENOTSOCK rather than
  // EBADF. It now belongs to t, so the test closes only the write end.
  UdpTransport t(fds[0]);
  EXPECT_EQ(t.send(d), Result<bool>(fail(not_a_socket)));
  EXPECT_EQ(t.send_batch(list), Result<std::size_t>(fail(not_a_socket)));
  EXPECT_EQ(t.recv_batch(batch.buffers, batch.lengths), Result<std::size_t>(fail(not_a_socket)));
  EXPECT_FALSE(t.recv().has_value());
  EXPECT_EQ(not_a_socket.debug(), "Io(Os { code: 88, kind: Uncategorized, message: \"Socket operation on non-socket\" })");
}

TEST(UdpTransport, TemporaryAndGsoErrorClasses) {
  for (int e : {ECONNREFUSED, ECONNRESET, EAGAIN, EWOULDBLOCK, ENETDOWN, ENETUNREACH, ENOBUFS, EHOSTDOWN, EHOSTUNREACH}) {
    EXPECT_TRUE(is_temporary_error(e)) << e;
  }
  for (int e : {EINTR, EINVAL, EPERM, EMSGSIZE, ENOTSOCK, EBADF, ETIMEDOUT}) EXPECT_FALSE(is_temporary_error(e)) << e;
  // The two classes are separate questions: EINVAL and EMSGSIZE count here but are not temporary,
  // while ENOBUFS is temporary and says nothing against GSO.
  for (int e : {EIO, EINVAL, EMSGSIZE, ENOPROTOOPT, EOPNOTSUPP}) EXPECT_TRUE(is_gso_unsupported(e)) << e;
  for (int e : {EAGAIN, ENOBUFS, EPERM, ENOTSOCK, ECONNREFUSED}) EXPECT_FALSE(is_gso_unsupported(e)) << e;
}

TEST(UdpTransport, SendBatchGoesOutInOrderAcrossChunks) {
  Link link;
  std::vector<std::vector<std::uint8_t>> data;
  // Lengths run from 200 to 349 without a repeat, so a lost, merged or swapped datagram shows up
  // at its index.
  for (std::size_t i = 0; i < 150; ++i) data.push_back(pattern(200 + i, std::uint8_t(i)));
  const std::vector<Datagram> list(data.begin(), data.end());
  EXPECT_EQ(link.transport->send_batch(list), Result<std::size_t>(150u));
  for (int i = 0; i < 150; ++i) {
    auto got = link.peer.recv(1000ms);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, data[std::size_t(i)]) << i;
  }
  EXPECT_EQ(link.transport->send_batch({}), Result<std::size_t>(0u));
  EXPECT_EQ(link.transport->send(data[0]), Result<bool>(true));
  // Receiving data[0] next also shows that the empty batch before it sent nothing.
  EXPECT_EQ(link.peer.recv(1000ms), data[0]);
}

TEST(ConnectDataSocket, ConnectedNonBlockingCloseOnExec) {
  PeerSocket peer;
  auto fd = connect_data_socket("127.0.0.1:0", peer.address());
  ASSERT_TRUE(fd.has_value()) << fd.error().debug();
  // Takes over the descriptor before the next ASSERT can leave the test.
  UdpTransport owner(*fd);
  // Non-blocking is a status flag of the open file and close-on-exec a flag of the descriptor,
  // hence two different fcntl commands.
  EXPECT_NE(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  auto remote = peer_address(*fd);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->text(), peer.address());
}

TEST(ConnectDataSocket, NamesAreLookedUpAndTheFirstWorkingAddressWins) {
  PeerSocket peer;
  const std::string port = std::to_string(peer.port());
  // "localhost" usually gives ::1 first, which an IPv4 socket cannot reach.
  auto fd = connect_data_socket("127.0.0.1:0", "localhost:" + port);
  ASSERT_TRUE(fd.has_value()) << fd.error().debug();
  UdpTransport owner(*fd);
  EXPECT_EQ(peer_address(*fd)->text(), "127.0.0.1:" + port);

  // The same with the order fixed: the first address refuses, the second takes.
  const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::vector<SocketAddress> both = {*parse_socket_address("[::1]:" + port),
                                           *parse_socket_address("127.0.0.1:" + port)};
  // The IPv6 address fails on this IPv4 socket with EAFNOSUPPORT, which leaves the descriptor
  // usable for the second address.
  EXPECT_TRUE(connect_first(v4, both).has_value());
  EXPECT_EQ(peer_address(v4)->text(), "127.0.0.1:" + port);
  // Only refusing addresses: the last refusal is the error.
  EXPECT_EQ(connect_first(v4, std::span(both).first(1)), Result<void>(fail(CoreError::io(IoError::os(EAFNOSUPPORT)))));
  ::close(v4);
}

TEST(ConnectDataSocket, SetUpFailures) {
  PeerSocket taken;
  // The rows fail at successive stages: a peer without a port, a port above 65535, a bind to an
  // address already held by taken, and a connect across address families.
  const struct {
    std::string bind, peer;
    std::string error;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "Io(Custom { kind: Other, error: \"invalid socket address\" })"},
      {"127.0.0.1:0", "127.0.0.1:70000", "Io(Custom { kind: Other, error: \"invalid port value\" })"},
      {taken.address(), "127.0.0.1:9", "Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })"},
      {"127.0.0.1:0", "[::1]:9", "Io(Os { code: 97, kind: Uncategorized, message: \"Address family not supported by protocol\" })"},
  };
  for (const auto& c : cases) {
    auto fd = connect_data_socket(c.bind, c.peer);
    ASSERT_FALSE(fd.has_value()) << c.bind << " " << c.peer;
    EXPECT_EQ(fd.error().debug(), c.error);
  }
  // An empty list has no refusal to pass on, so connect_first reports an error of its own.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect_first(s, {}).error().debug(),
            "Io(Custom { kind: Other, error: \"could not resolve to any addresses\" })");
  ::close(s);
}

TEST(DuplicateDescriptor, AtLeastThreeAndCloseOnExec) {
  PeerSocket peer;
  auto dup = duplicate_descriptor(peer.fd());
  ASSERT_TRUE(dup.has_value());
  // Descriptors 0 to 2 are the standard streams, and the duplicate must not land on one of them.
  EXPECT_GE(*dup, 3);
  EXPECT_NE(*dup, peer.fd());
  EXPECT_NE(::fcntl(*dup, F_GETFD) & FD_CLOEXEC, 0);
  // Both descriptors refer to one socket, so the port is the same; the duplicate still needs its
  // own close.
  EXPECT_EQ(testing::bound_port(*dup), peer.port());
  ::close(*dup);
  EXPECT_EQ(duplicate_descriptor(-1).error(), CoreError::io(IoError::os(EBADF)));
}

}  // namespace
}  // namespace lumivar::core::transport
