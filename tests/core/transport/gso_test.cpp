// Segmentation offload is decided once per process, so each case runs in a
// child of its own with the environment it needs.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/transport/udp_transport.h"
#include "tests/core/transport/child_process.h"
#include "tests/core/transport/loopback.h"

namespace lumivar::core::transport {
namespace {

using namespace std::chrono_literals;

constexpr int kSolUdp = 17;
constexpr int kUdpGro = 104;

// What the receiver saw: with receive offload on, one segmented send arrives
// as one read of all its bytes.
struct Read {
  std::size_t bytes;
  int segment;  // the segment size the kernel reports, 0 for a plain datagram
};

std::vector<Read> read_all(int fd) {
  std::vector<Read> out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) != 1) break;
    alignas(cmsghdr) char control[64];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) break;
    int segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == kSolUdp && c->cmsg_type == kUdpGro) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    }
    out.push_back({static_cast<std::size_t>(n), segment});
  }
  return out;
}

std::string describe(const std::vector<Read>& reads) {
  std::string s;
  for (const auto& r : reads) s += std::to_string(r.bytes) + "/" + std::to_string(r.segment) + " ";
  return s;
}

struct GsoCase {
  const char* name;
  const char* env;  // LUMIVAR_GSO, nullptr for unset
  bool no_checksum;  // makes the kernel refuse segmentation offload (EINVAL)
  std::vector<std::size_t> sizes;
  std::string reads;  // what the receiver sees, "bytes/segment " per read
  GsoState state_after;
};

void PrintTo(const GsoCase& c, std::ostream* os) { *os << c.name; }

class GsoTest : public ::testing::TestWithParam<GsoCase> {};

TEST_P(GsoTest, GroupsOnlyEqualDatagrams) {
  const GsoCase c = GetParam();
  const std::string result = testing::run_in_child([&]() -> std::string {
    if (c.env) {
      ::setenv("LUMIVAR_GSO", c.env, 1);
    } else {
      ::unsetenv("LUMIVAR_GSO");
    }
    testing::PeerSocket peer;
    const int on = 1;
    ::setsockopt(peer.fd(), kSolUdp, kUdpGro, &on, sizeof on);
    auto fd = connect_data_socket("127.0.0.1:0", peer.address());
    if (!fd) return "connect: " + fd.error().debug();
    UdpTransport t(*fd);
    if (c.no_checksum) ::setsockopt(*fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);

    std::vector<std::vector<std::uint8_t>> data;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) data.emplace_back(c.sizes[i], std::uint8_t(i));
    const std::vector<Datagram> list(data.begin(), data.end());
    if (gso_state() != GsoState::Undecided) return "decided before first use";
    auto sent = t.send_batch_gso(list);
    if (!sent) return "send: " + sent.error().debug();
    if (*sent != c.sizes.size()) return "sent " + std::to_string(*sent);
    // The decision stands whatever the environment says later.
    ::unsetenv("LUMIVAR_GSO");
    if (gso_state() != c.state_after) return "state after differs";
    const std::string got = describe(read_all(peer.fd()));
    if (got != c.reads) return "receiver saw: " + got;
    return "";
  });
  EXPECT_EQ(result, "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GsoTest,
    ::testing::Values(
        GsoCase{"equal with short last", "1", false, {1200, 1200, 800}, "3200/1200 ", GsoState::On},
        GsoCase{"empty value turns it on", "", false, {1200, 1200, 800}, "3200/1200 ", GsoState::On},
        GsoCase{"short one in the middle", "1", false, {1200, 800, 1200}, "1200/0 800/0 1200/0 ", GsoState::On},
        GsoCase{"longer last", "1", false, {800, 800, 1200}, "800/0 800/0 1200/0 ", GsoState::On},
        GsoCase{"single datagram", "1", false, {1000}, "1000/0 ", GsoState::On},
        GsoCase{"unset leaves it off", nullptr, false, {1200, 1200, 800}, "1200/0 1200/0 800/0 ", GsoState::Off},
        // 65535 / 1200 = 54 segments per send.
        GsoCase{"split by the 64 KiB limit", "1", false, std::vector<std::size_t>(100, 1200), "64800/1200 55200/1200 ",
                GsoState::On},
        // 64 segments at most per send even when they would fit.
        GsoCase{"split by the segment limit", "1", false, std::vector<std::size_t>(70, 100), "6400/100 600/100 ",
                GsoState::On},
        GsoCase{"refused by the kernel falls back for good", "1", true, {1200, 1200, 800}, "1200/0 1200/0 800/0 ",
                GsoState::Off}),
    [](const auto& param_info) {
      std::string n = param_info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(GsoTest, EmptyListDecidesNothing) {
  const std::string result = testing::run_in_child([]() -> std::string {
    ::setenv("LUMIVAR_GSO", "1", 1);
    testing::PeerSocket peer;
    auto fd = connect_data_socket("127.0.0.1:0", peer.address());
    if (!fd) return "connect";
    UdpTransport t(*fd);
    auto sent = t.send_batch_gso({});
    if (!sent || *sent != 0) return "empty list not 0";
    if (gso_state() != GsoState::Undecided) return "decided on an empty list";
    return "";
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace lumivar::core::transport
