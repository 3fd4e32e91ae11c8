#include "core/transport/qos.h"

#include <cstddef>
#include <cstdio>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/log.h"
#include "core/transport/udp_transport.h"
#include "tests/core/transport/child_process.h"
#include "tests/core/transport/loopback.h"

namespace lumivar::core::transport {
namespace {

constexpr const char* kBufferWarning =
    "UDP socket buffer capped well below target \u2014 high-resolution streaming may drop frames; raise "
    "net.core.wmem_max / net.core.rmem_max (Linux) for clean 4K/5K";

struct Captured {
  log::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class QosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::configure(*log::Filter::parse("lumivar_core::transport=debug"), false);
    log::set_capture([this](const log::Event& e) {
      Captured c{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
      events.push_back(std::move(c));
    });
    const char* old = std::getenv("LUMIVAR_DSCP");
    if (old != nullptr) saved = old;
  }
  void TearDown() override {
    log::set_capture({});
    log::configure(log::Filter::info_default(), false);
    if (saved) {
      ::setenv("LUMIVAR_DSCP", saved->c_str(), 1);
    } else {
      ::unsetenv("LUMIVAR_DSCP");
    }
  }
  std::vector<Captured> warnings() const {
    std::vector<Captured> out;
    for (const auto& e : events) {
      if (e.level == log::Level::Warn) out.push_back(e);
    }
    return out;
  }
  std::vector<Captured> events;
  std::optional<std::string> saved;
};

std::size_t sysctl_value(const char* path) {
  std::size_t v = 0;
  if (FILE* f = std::fopen(path, "r")) {
    if (std::fscanf(f, "%zu", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v;
}

int get_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST_F(QosTest, MarkingOnlyForTheExactWords) {
  testing::PeerSocket peer;
  const struct {
    const char* value;  // nullptr: unset
    bool marked;
  } cases[] = {
      {"1", true},    {"on", true},   {"true", true},  {"ON", false}, {"True", false},
      {"yes", false}, {"0", false},   {"", false},     {" 1", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("LUMIVAR_DSCP");
    } else {
      ::setenv("LUMIVAR_DSCP", c.value, 1);
    }
    auto fd = connect_data_socket("127.0.0.1:0", peer.address());
    ASSERT_TRUE(fd.has_value());
    UdpTransport owner(*fd);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(get_int(*fd, IPPROTO_IP, IP_TOS), c.marked ? 0xA0 : 0) << shown;
    EXPECT_EQ(get_int(*fd, SOL_SOCKET, SO_PRIORITY), c.marked ? 5 : 0) << shown;
  }
}

TEST_F(QosTest, ClassesMapToTosAndPriority) {
  ::setenv("LUMIVAR_DSCP", "1", 1);
  for (auto [c, tos, prio, name] : {std::tuple{QosClass::Video, 0xA0, 5, "Video"}, std::tuple{QosClass::Audio, 0xC0, 6, "Audio"}}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    apply_qos(fd, c);
    EXPECT_EQ(get_int(fd, IPPROTO_IP, IP_TOS), tos);
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_PRIORITY), prio);
    EXPECT_EQ(qos_class_name(c), name);
    ::close(fd);
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(QosTest, FailedMarkingIsLoggedAtDebugAndBothAreTried) {
  ::setenv("LUMIVAR_DSCP", "true", 1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  apply_qos(fds[0], QosClass::Video);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "lumivar_core::transport::qos");
  EXPECT_EQ(events[0].message, "set IP_TOS (DSCP) failed \u2014 QoS marking skipped");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"error", "Socket operation on non-socket (os error 88)"}, {"class", "Video"}}));
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[1].message, "set SO_PRIORITY failed");
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"error", "Socket operation on non-socket (os error 88)"}}));
}

TEST_F(QosTest, BufferWarningCarriesTheKernelsGrantedSize) {
  testing::PeerSocket peer;
  ::unsetenv("LUMIVAR_DSCP");
  auto fd = connect_data_socket("127.0.0.1:0", peer.address());
  ASSERT_TRUE(fd.has_value());
  UdpTransport owner(*fd);
  const int snd = get_int(*fd, SOL_SOCKET, SO_SNDBUF);
  const int rcv = get_int(*fd, SOL_SOCKET, SO_RCVBUF);
  const std::size_t granted = static_cast<std::size_t>(std::min(snd, rcv));
  // The kernel grants twice the request, capped at twice the system maximum.
  const std::size_t expected =
      2 * std::min<std::size_t>(32u << 20, std::min(sysctl_value("/proc/sys/net/core/wmem_max"),
                                                     sysctl_value("/proc/sys/net/core/rmem_max")));
  EXPECT_EQ(granted, expected);
  const auto w = warnings();
  if (granted >= 8u * 1024 * 1024) {
    EXPECT_TRUE(w.empty());
    return;
  }
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "lumivar_core::transport::qos");
  EXPECT_EQ(w[0].message, kBufferWarning);
  EXPECT_EQ(w[0].fields, (std::vector<std::pair<std::string, std::string>>{{"granted_kb", std::to_string(granted / 1024)}}));
}

// Makes every SO_SNDBUF and SO_RCVBUF request of this process fail, as a
// kernel that refuses them would; everything else passes.
bool refuse_buffer_requests() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_SNDBUF, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVBUF, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(QosTest, RefusedBufferRequestsWarnWithTheDefaultSizes) {
  testing::PeerSocket peer;
  const std::string result = testing::run_in_child([&]() -> std::string {
    if (!refuse_buffer_requests()) return "seccomp filter refused";
    auto fd = connect_data_socket("127.0.0.1:0", peer.address());
    if (!fd) return "connect failed: " + fd.error().debug();
    const int snd = get_int(*fd, SOL_SOCKET, SO_SNDBUF);
    const int rcv = get_int(*fd, SOL_SOCKET, SO_RCVBUF);
    ::close(*fd);
    // Nothing was granted beyond the defaults.
    if (std::size_t(snd) != sysctl_value("/proc/sys/net/core/wmem_default") ||
        std::size_t(rcv) != sysctl_value("/proc/sys/net/core/rmem_default")) {
      return "buffer sizes changed despite the filter";
    }
    const auto w = warnings();
    if (w.size() != 1) return "warnings: " + std::to_string(w.size());
    if (w[0].message != kBufferWarning) return "message: " + w[0].message;
    const std::string want = std::to_string(std::size_t(std::min(snd, rcv)) / 1024);
    if (w[0].fields.size() != 1 || w[0].fields[0].first != "granted_kb" || w[0].fields[0].second != want) {
      return "fields differ, want granted_kb=" + want;
    }
    return "";
  });
  EXPECT_EQ(result, "");
}

TEST_F(QosTest, UnreadableSizesWarnWithZero) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  set_socket_buffers(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, kBufferWarning);
  EXPECT_EQ(w[0].fields, (std::vector<std::pair<std::string, std::string>>{{"granted_kb", "0"}}));
}

}  // namespace
}  // namespace lumivar::core::transport
