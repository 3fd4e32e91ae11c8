// Discovery against a real responder: avahi-daemon publishing on a veth link
// between two network namespaces of the test's own, with run_discovery
// browsing from a thread inside the client namespace.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/discovery/discovery.h"
#include "core/support/log.h"
#include "tests/testkit/mdns_lab.h"
#include "tests/testkit/mdns_packets.h"

namespace lumivar::client::discovery {
namespace {

using namespace std::chrono_literals;
using testkit::MdnsLab;
using testkit::NetworkNamespace;
using Clock = std::chrono::steady_clock;

const std::string kFingerprint = "3f0a9c1d2e4b5a6978c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2";

std::string full_name(const std::string& instance) { return instance + "._lumivar._udp.local."; }

// run_discovery on a thread of its own inside `ns`, as the window's thread
// runs it; the receiving end goes first when the object goes, which must
// end the thread.
class DiscoveryThread {
 public:
  explicit DiscoveryThread(const NetworkNamespace& ns) {
    auto [tx, rx] = core::make_unbounded_queue<DiscoveredHost>();
    rx_ = std::move(rx);
    thread_ = std::thread([&ns, sender = std::move(tx)]() mutable {
      // Never browse the machine's own network.
      if (!ns.enter_this_thread()) return;
      run_discovery(std::move(sender));
    });
  }
  DiscoveryThread(const DiscoveryThread&) = delete;
  DiscoveryThread& operator=(const DiscoveryThread&) = delete;
  ~DiscoveryThread() {
    rx_.close();
    thread_.join();
  }

  core::Receiver<DiscoveredHost>& rx() { return rx_; }

  // The latest host received per name, until every name in `names` has
  // arrived or `limit` has passed.
  std::map<std::string, DiscoveredHost> wait_for(const std::set<std::string>& names, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!std::ranges::all_of(names, [&](const auto& n) { return received_.contains(n); })) {
      const auto left = deadline - Clock::now();
      if (left <= 0s) break;
      auto host = rx_.recv_for(left);
      if (!host) break;
      received_[host->name] = *host;
    }
    return received_;
  }

  std::chrono::nanoseconds cpu_time() const {
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &ts) != 0) {
      return {};
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  core::Receiver<DiscoveredHost> rx_;
  std::thread thread_;
  std::map<std::string, DiscoveredHost> received_;
};

// Every log event of the test, from any thread.
class LogCapture {
 public:
  LogCapture() {
    log::set_capture([this](const log::Event& e) {
      Captured c{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields[std::string(f.name)] = f.value;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(c));
    });
  }
  ~LogCapture() { log::set_capture({}); }

  struct Captured {
    log::Level level;
    std::string target, message;
    std::map<std::string, std::string> fields;
  };
  std::vector<Captured> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

TEST(DiscoveryMdns, HostsArriveWithTheirTxtProperties) {
  MdnsLab lab(MdnsLab::Family::Ipv4);
  const struct {
    std::string instance;
    std::uint16_t port;
    std::vector<std::string> txt;
    std::string id, fp, pair;
  } cases[] = {
      {"Study PC", 9777, {"id=abc", "fp=" + kFingerprint, "pair=optional"}, "abc", kFingerprint, "optional"},
      {"Bare Host", 9778, {}, full_name("Bare Host"), "", ""},
      {"Caps Host", 9779, {"ID=caps", "FP=" + kFingerprint, "PAIR=optional"}, "caps", kFingerprint, "optional"},
      {"Empty Id", 9780, {"id=", "pair=required"}, "", "", "required"},
      {"Repeated Keys", 9781, {"ID=first", "id=second", "fp=aa", "FP=bb"}, "first", "aa", ""},
      {"Bad Bytes", 9782, {"id=\xff\xfe", "fp=\xc3", "pair=opt\xed\xa0\x80"}, full_name("Bad Bytes"), "", ""},
  };
  std::vector<MdnsLab::Publication> published;
  std::set<std::string> names;
  for (const auto& c : cases) {
    published.push_back(lab.publish(c.instance, c.port, c.txt));
    names.insert(c.instance);
  }

  DiscoveryThread discovery(lab.client());
  const auto hosts = discovery.wait_for(names, 30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    ASSERT_TRUE(hosts.contains(c.instance)) << lab.daemon_log();
    EXPECT_EQ(hosts.at(c.instance), (DiscoveredHost{.id = c.id, .name = c.instance, .addr = MdnsLab::kHostIpv4,
                                                    .port = c.port, .fp = c.fp, .pair = c.pair}));
  }
}

TEST(DiscoveryMdns, LinkLocalIpv6HostCarriesTheInterfaceName) {
  MdnsLab lab(MdnsLab::Family::Ipv6LinkLocal);
  const auto published = lab.publish("Study PC", 9777, {"id=ll"});
  DiscoveryThread discovery(lab.client());
  const auto hosts = discovery.wait_for({"Study PC"}, 30s);
  ASSERT_TRUE(hosts.contains("Study PC")) << lab.daemon_log();
  EXPECT_EQ(hosts.at("Study PC").addr, std::string(MdnsLab::kHostIpv6) + "%" + MdnsLab::kClientInterface);
  EXPECT_EQ(hosts.at("Study PC").id, "ll");
}

TEST(DiscoveryMdns, WithdrawnHostSendsNothingAndComesBackWhenPublishedAgain) {
  MdnsLab lab(MdnsLab::Family::Ipv4);
  DiscoveryThread discovery(lab.client());
  auto first = lab.publish("Study PC", 9777, {"id=abc", "pair=optional"});
  ASSERT_EQ(discovery.wait_for({"Study PC"}, 30s).at("Study PC").pair, "optional");

  first.withdraw();
  const auto after_withdrawal = discovery.rx().recv_for(3s);
  EXPECT_FALSE(after_withdrawal.has_value()) << "a withdrawn host produced " << after_withdrawal->id;

  // The same host again, with a changed property: a second resolution for an
  // id already sent, which the window uses to update its row.
  const auto second = lab.publish("Study PC", 9777, {"id=abc", "pair=required"});
  const auto again = discovery.rx().recv_for(30s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "abc");
  EXPECT_EQ(again->pair, "required");
}

TEST(DiscoveryMdns, WorksNextToTheUsersOwnResponder) {
  // Many desktops run avahi-daemon on port 5353 already; discovery shares the port with it.
  MdnsLab lab(MdnsLab::Family::Ipv4, /*avahi_on_client=*/true);
  const auto published = lab.publish("Study PC", 9777, {"id=abc"});
  DiscoveryThread discovery(lab.client());
  const auto hosts = discovery.wait_for({"Study PC"}, 30s);
  ASSERT_TRUE(hosts.contains("Study PC")) << lab.daemon_log();
  EXPECT_EQ(hosts.at("Study PC").id, "abc");
  EXPECT_EQ(hosts.at("Study PC").addr, MdnsLab::kHostIpv4);
}

// Sends `a` every `interval` until a host named `name` arrives for which
// `done` holds, for at most 20 s.
template <typename Done>
std::optional<DiscoveredHost> announce_until(MdnsLab& lab, DiscoveryThread& discovery, const testkit::Announcement& a,
                                             const std::string& name, Done done,
                                             std::chrono::milliseconds interval = 500ms) {
  const auto packet = testkit::announcement_packet(a);
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    lab.send(packet);
    const auto until = Clock::now() + interval;
    for (auto left = until - Clock::now(); left > 0s; left = until - Clock::now()) {
      auto host = discovery.rx().recv_for(left);
      if (!host) break;
      if (host->name == name && done(*host)) return host.value();
    }
  }
  return std::nullopt;
}

TEST(DiscoveryMdns, ChangedRecordsArriveAsAnotherResolution) {
  // The host stays announced throughout; only its TXT record changes.
  MdnsLab lab(MdnsLab::Family::Ipv4);
  DiscoveryThread discovery(lab.client());
  testkit::Announcement host;
  host.instance = "Raw Host";
  host.txt = {"id=raw", "pair=required"};
  const auto first = announce_until(lab, discovery, host, "Raw Host", [](const auto&) { return true; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pair, "required");

  host.txt = {"id=raw", "pair=optional"};
  host.port = 9800;
  // Announcements at least a second apart, as responders send them: each one
  // with the cache-flush bit gives the replaced records another second.
  const auto second = announce_until(
      lab, discovery, host, "Raw Host", [](const DiscoveredHost& h) { return h.pair == "optional"; }, 1500ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "raw");
  EXPECT_EQ(second->port, 9800);
}

TEST(DiscoveryMdns, InstanceLabelsThatAreNotUtf8NeverArrive) {
  // The window shows names as text. avahi-publish-service passes names as
  // D-Bus strings, so the bytes come from raw announcements here: the one
  // with a valid label shows that such announcements are taken at all.
  MdnsLab lab(MdnsLab::Family::Ipv4);
  DiscoveryThread discovery(lab.client());
  testkit::Announcement good;
  good.instance = "Raw Host";
  good.txt = {"id=raw", "fp=" + kFingerprint};
  testkit::Announcement bad = good;
  bad.instance = "Raw\xff Host";
  bad.host = {"raw-host-2", "local"};
  bad.txt = {"id=bad"};
  // Both in one message, the good one first: once it is taken, the bad one
  // has been read as well (a responder stops reading a message at its first bad record).
  const auto packet = testkit::announcement_packet(std::vector{good, bad});
  std::map<std::string, DiscoveredHost> hosts;
  for (int i = 0; i < 40 && !hosts.contains("Raw Host"); ++i) {
    lab.send(packet);
    hosts = discovery.wait_for({"Raw Host"}, 500ms);
  }
  ASSERT_TRUE(hosts.contains("Raw Host"));
  EXPECT_EQ(hosts.at("Raw Host"), (DiscoveredHost{.id = "raw", .name = "Raw Host", .addr = MdnsLab::kHostIpv4,
                                                  .port = 9777, .fp = kFingerprint, .pair = ""}));
  hosts = discovery.wait_for({"never"}, 1s);
  for (const auto& [name, host] : hosts) EXPECT_NE(host.id, "bad") << name;
}

// UDP datagrams the namespace dropped because a socket's receive buffer was full.
std::uint64_t receive_buffer_drops(const NetworkNamespace& ns) {
  std::uint64_t drops = 0;
  std::thread([&] {
    if (!ns.enter_this_thread()) return;
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
      if (!header.starts_with("Udp:")) continue;
      std::istringstream names(header), numbers(values);
      std::string name, number;
      while (names >> name && numbers >> number) {
        if (name == "RcvbufErrors") drops = std::stoull(number);
      }
    }
  }).join();
  return drops;
}

TEST(DiscoveryMdns, MalformedFloodLeavesDiscoveryWorking) {
  MdnsLab lab(MdnsLab::Family::Ipv4);
  DiscoveryThread discovery(lab.client());
  const auto before = lab.publish("Before Flood", 9777, {"id=before"});
  ASSERT_TRUE(discovery.wait_for({"Before Flood"}, 30s).contains("Before Flood"));

  const auto cpu_before = discovery.cpu_time();
  const auto drops_before = receive_buffer_drops(lab.client());
  const auto report = lab.flood(20000, 20240611, 2s);
  const auto after = lab.publish("After Flood", 9778, {"id=after"});
  const auto hosts = discovery.wait_for({"After Flood"}, 30s);
  ASSERT_TRUE(hosts.contains("After Flood"));
  EXPECT_EQ(hosts.at("After Flood").id, "after");
  const auto cpu_flood = discovery.cpu_time() - cpu_before;

  // Once the flood is over the thread waits again instead of spinning.
  const auto cpu_settled = discovery.cpu_time();
  std::this_thread::sleep_for(2s);
  const auto cpu_idle = discovery.cpu_time() - cpu_settled;
  EXPECT_LT(cpu_idle, 500ms);
  std::printf("flood: %zu packets sent in %lld ms, %llu dropped for a full receive buffer; discovery thread CPU %lld ms "
              "through the flood, %lld ms in 2 s after\n",
              report.packets, static_cast<long long>(report.took.count()),
              static_cast<unsigned long long>(receive_buffer_drops(lab.client()) - drops_before),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu_flood).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu_idle).count()));
}

// Takes port 5353 for IPv4 and IPv6 without address or port sharing, so no
// other socket can bind it.
struct ExclusiveMdnsPort {
  int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool bound = false;
  ExclusiveMdnsPort() {
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(5353);
    const int only = 1;
    bound = v4 >= 0 && v6 >= 0 && ::bind(v4, reinterpret_cast<const sockaddr*>(&a4), sizeof a4) == 0 &&
            ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0 &&
            ::bind(v6, reinterpret_cast<const sockaddr*>(&a6), sizeof a6) == 0;
  }
  ~ExclusiveMdnsPort() {
    ::close(v4);
    ::close(v6);
  }
};

TEST(DiscoveryMdns, DaemonThatCannotBindWarnsOnceAndSendsNothing) {
  NetworkNamespace ns(NetworkNamespace::unique_name("mdns-busy"));
  LogCapture logs;
  auto [tx, rx] = core::make_unbounded_queue<DiscoveredHost>();
  std::promise<bool> port_taken;
  auto port_taken_result = port_taken.get_future();
  std::promise<void> ended;
  auto ended_result = ended.get_future();
  std::thread thread([&ns, &port_taken, &ended, sender = std::move(tx)]() mutable {
    if (!ns.enter_this_thread()) {
      port_taken.set_value(false);
      return;
    }
    ExclusiveMdnsPort taken;
    port_taken.set_value(taken.bound);
    if (taken.bound) run_discovery(std::move(sender));
    ended.set_value();
  });
  if (!port_taken_result.get()) {
    thread.join();
    FAIL() << "port 5353 could not be taken in the test's namespace";
  }
  if (ended_result.wait_for(20s) != std::future_status::ready) {
    thread.detach();
    FAIL() << "run_discovery did not end";
  }
  thread.join();

  std::vector<LogCapture::Captured> warnings;
  bool avahi_explained = false;
  for (const auto& e : logs.events()) {
    if (e.target == "lumivar_client::discovery" && e.level == log::Level::Warn) warnings.push_back(e);
    if (e.target == "avahi" && e.message.find("Address already in use") != std::string::npos) avahi_explained = true;
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "mDNS daemon failed — discovery disabled");
  ASSERT_TRUE(warnings[0].fields.contains("error"));
  EXPECT_TRUE(warnings[0].fields.at("error").starts_with("avahi_server_new: ")) << warnings[0].fields.at("error");
  // Avahi's own account of the failure comes through the same log under its own target.
  EXPECT_TRUE(avahi_explained);
  // No host, and the channel is closed: the window keeps its placeholder.
  const auto host = rx.try_recv();
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), core::RecvError::Disconnected);
}

std::vector<pid_t> threads_named(std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return found;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(DiscoveryMdns, SpawnedThreadIsNamedAndEndsWhenTheWindowGoes) {
  NetworkNamespace ns(NetworkNamespace::unique_name("mdns-spawn"));
  ASSERT_TRUE(threads_named(kDiscoveryThreadName).empty());
  // The discovery thread inherits the network namespace of the thread that spawns it.
  std::optional<AppResult<core::Receiver<DiscoveredHost>>> spawned;
  std::thread([&] {
    if (ns.enter_this_thread()) spawned.emplace(spawn_discovery());
  }).join();
  ASSERT_TRUE(spawned.has_value());
  ASSERT_TRUE(spawned->has_value()) << spawned->error().chain_text();
  EXPECT_TRUE(eventually([] { return threads_named(kDiscoveryThreadName).size() == 1; }, 5s));

  // The window's receiving end goes; with no host ever arriving the thread
  // notices by itself, shuts its responder down and ends.
  spawned.reset();
  EXPECT_TRUE(eventually([] { return threads_named(kDiscoveryThreadName).empty(); }, 10s));
}

}  // namespace
}  // namespace lumivar::client::discovery
