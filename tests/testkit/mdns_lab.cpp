/*
 * Builds a two-machine network on one computer for mDNS tests: a host and a client network
 * namespace joined by a virtual cable, with an avahi-daemon on the host side and, if asked, one on
 * the client's. Each daemon has a system bus of its own, and its configuration, log and bus socket
 * lie in one temporary directory. The constructor needs its order: link, then bus, then daemon.
 * Services are then published through the host's daemon, while raw packets bypass it through
 * sockets opened in the host namespace on first use.
 */
#include "tests/testkit/mdns_lab.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/testkit/mdns_packets.h"

namespace lumivar::testkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroupV4 = "224.0.0.251";
constexpr const char* kMdnsGroupV6 = "ff02::fb";

// A file that does not exist yet reads as empty, so wait_for_text can start polling before the
// process has created its log.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file holds `needle`; false when `limit` passes first.
bool wait_for_text(const std::filesystem::path& path, const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The file is read whole on each pass, so text written in pieces is still found; a limit of zero
  // fails without reading.
  while (Clock::now() < deadline) {
    if (read_file(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The interface named here must be the one connect_namespaces creates for the host side, or the
// daemon has no link to serve.
std::string host_daemon_config(MdnsLab::Family family) {
  const bool v4 = family == MdnsLab::Family::Ipv4;
  // One family only, and only its own kind of address record, so that a
  // resolved service has exactly one possible address.
  return std::string("[server]\nhost-name=lumivar-test-host\n") + "use-ipv4=" + (v4 ? "yes" : "no") + "\n" +
         "use-ipv6=" + (v4 ? "no" : "yes") + "\n" +
         "allow-interfaces=lvh0\nenable-dbus=yes\n"
         "[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n";
}

// A responder as distributions configure it, on the client's side of the link.
std::string client_daemon_config() {
  return "[server]\nhost-name=lumivar-test-client\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lvc0\n"
         "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n";
}

int udp_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  return fd;
}

void set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw std::runtime_error("setsockopt failed");
}

// Bound to 5353 next to avahi-daemon: mDNS responders take only answers sent from that port.
void bind_mdns_port_v4(int fd) {
  // Has to come before bind, which would otherwise find the port taken by the daemon.
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kMdnsPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind v4");
}

void bind_mdns_port_v6(int fd) {
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Leaves IPv4 on this port to the separate IPv4 socket.
  set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(kMdnsPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind v6");
}

void multicast_out_v4(int fd) {
  // The outgoing interface is chosen by its address, so the link must already carry kHostIpv4 when
  // this runs.
  in_addr out{};
  ::inet_pton(AF_INET, MdnsLab::kHostIpv4, &out);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) throw std::runtime_error("IP_MULTICAST_IF");
  // mDNS packets are sent with 255, while the system's default for multicast is 1.
  set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
  // The host side's own daemon need not see what goes to the client.
  set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0);
}

}  // namespace

MdnsLab::MdnsLab(Family family, bool avahi_on_client)
    : host_(NetworkNamespace::unique_name("mdns-host")), client_(NetworkNamespace::unique_name("mdns-client")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-mdns-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  connect_namespaces();
  start_avahi(host_avahi_, host_, "host", host_daemon_config(family));
  if (avahi_on_client) start_avahi(client_avahi_, client_, "client", client_daemon_config());
}

MdnsLab::~MdnsLab() {
  for (int fd : {send_v4_, send_v4_other_port_, send_v6_}) {
    if (fd >= 0) ::close(fd);
  }
  // Each daemon goes before the bus it is connected to, and the directory goes last because their
  // logs and sockets are in it.
  for (Avahi* avahi : {&client_avahi_, &host_avahi_}) {
    avahi->daemon.reset();
    avahi->bus.reset();
  }
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void MdnsLab::connect_namespaces() {
  // Both ends are created directly inside their namespaces, so neither name has to be free in the
  // caller's.
  run_checked({kIp, "link", "add", "lvh0", "netns", host_.name(), "type", "veth", "peer", "name", kClientInterface,
               "netns", client_.name()});
  const struct {
    const NetworkNamespace& ns;
    const char* interface;
    const char* ipv4;
    const char* ipv6;
  } sides[] = {{host_, "lvh0", "192.168.77.1/24", "fe80::10/64"},
               {client_, kClientInterface, "192.168.77.2/24", "fe80::20/64"}};
  for (const auto& side : sides) {
    // Fixed link-local addresses only (no generated ones, no duplicate
    // detection delay), so the address a service resolves to is known.
    side.ns.ip({"link", "set", "dev", side.interface, "addrgenmode", "none"});
    side.ns.ip({"addr", "add", side.ipv4, "dev", side.interface});
    side.ns.ip({"addr", "add", side.ipv6, "dev", side.interface, "nodad"});
    // Comes last: the kernel would generate a link-local address when the link comes up, and by
    // now that is turned off.
    side.ns.ip({"link", "set", "dev", side.interface, "up"});
  }
}

void MdnsLab::start_avahi(Avahi& avahi, const NetworkNamespace& ns, const std::string& tag,
                          const std::string& config) {
  const std::string socket = (dir_ / (tag + "-system-bus")).string();
  avahi.bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/system.conf",
                                             "--nofork", "--nopidfile", "--address=unix:path=" + socket,
                                             "--print-address=1"},
                    EnvChanges{});
  const auto address = avahi.bus->next_line(10s);
  // The printed address carries a guid after the path, so it is searched for the socket rather
  // than compared. Once it is printed, the bus accepts connections.
  if (!address || address->find(socket) == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  avahi.bus_address = "unix:path=" + socket;

  const auto config_file = dir_ / (tag + "-avahi-daemon.conf");
  std::ofstream(config_file) << config;
  // Each daemon gets a /run/avahi-daemon of its own (pid file, socket) in a
  // mount namespace of its own, so parallel tests do not meet there.
  std::filesystem::create_directories("/run/avahi-daemon");
  avahi.log = dir_ / (tag + "-avahi-daemon.log");
  // Its output goes to a file: a pipe nobody reads would stall it once full.
  avahi.daemon.emplace(
      std::vector<std::string>{kIp, "netns", "exec", ns.name(), "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                               "mount -t tmpfs tmpfs /run/avahi-daemon && exec \"$0\" \"$@\" >\"$LOG\" 2>&1",
                               "/usr/sbin/avahi-daemon", "--no-drop-root", "--no-rlimits", "--no-chroot", "-f",
                               config_file.string()},
      EnvChanges{{"DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address}, {"LOG", avahi.log.string()}});
  // publish needs a daemon that is ready, so the constructor does not return before this line is
  // in the log.
  if (!wait_for_text(avahi.log, "Server startup complete", 15s)) {
    throw std::runtime_error("avahi-daemon did not start:\n" + read_file(avahi.log));
  }
}

MdnsLab::Publication MdnsLab::publish(const std::string& instance, std::uint16_t port,
                                      const std::vector<std::string>& txt) const {
  // Shared by all labs in the process, so two publications never write to the same log name.
  static std::atomic<unsigned> counter{0};
  const auto log = dir_ / ("publish-" + std::to_string(counter++) + ".log");
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1",
                                   "/usr/bin/avahi-publish-service", instance, "_lumivar._udp",
                                   std::to_string(port)};
  argv.insert(argv.end(), txt.begin(), txt.end());
  // The publisher runs outside the host namespace: it talks to the daemon over a bus socket in the
  // file system, which network namespaces do not separate.
  auto process = std::make_unique<Background>(argv, EnvChanges{{"DBUS_SYSTEM_BUS_ADDRESS", host_avahi_.bus_address},
                                                               {"LOG", log.string()}});
  // Only the phrase is looked for; the name after it is not compared with `instance`.
  if (!wait_for_text(log, "Established under name", 15s)) {
    throw std::runtime_error("avahi-publish-service did not establish " + instance + ":\n" + read_file(log));
  }
  return Publication(std::move(process));
}

void MdnsLab::open_senders() {
  // send and flood both call this, so it returns at once when the socket is there.
  if (send_v4_ >= 0) return;
  std::string failure;
  // Sockets stay in the namespace they were made in, whichever thread uses them later.
  std::thread maker([&] {
    try {
      // Changes the namespace of this short-lived thread only; the caller's thread stays where it
      // was.
      if (!host_.enter_this_thread()) throw std::runtime_error("cannot enter the host namespace");
      send_v4_ = udp_socket(AF_INET);
      bind_mdns_port_v4(send_v4_);
      multicast_out_v4(send_v4_);
      send_v4_other_port_ = udp_socket(AF_INET);
      multicast_out_v4(send_v4_other_port_);
      // Interface indexes belong to a namespace, so the lookup has to happen in here. send uses
      // the result as its scope.
      host_interface_ = ::if_nametoindex("lvh0");
      send_v6_ = udp_socket(AF_INET6);
      bind_mdns_port_v6(send_v6_);
      set_int(send_v6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(host_interface_));
      set_int(send_v6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
      set_int(send_v6_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0);
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the program, so its text is carried out and thrown
      // again after the join.
      failure = e.what();
    }
  });
  maker.join();
  if (!failure.empty()) throw std::runtime_error("host-side sockets: " + failure);
}

void MdnsLab::send(std::span<const std::uint8_t> packet) {
  open_senders();
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, kMdnsGroupV4, &to4.sin_addr);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(kMdnsPort);
  // A link-local multicast address does not say which link is meant; the scope does.
  to6.sin6_scope_id = host_interface_;
  ::inet_pton(AF_INET6, kMdnsGroupV6, &to6.sin6_addr);
  // A full socket buffer drops a datagram; floods do not care.
  ::sendto(send_v4_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to4), sizeof to4);
  ::sendto(send_v6_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to6), sizeof to6);
}

MdnsLab::FloodReport MdnsLab::flood(std::size_t packets, std::uint32_t seed, std::chrono::milliseconds over) {
  open_senders();
  std::mt19937 rng(seed);
  Announcement model;
  model.instance = "Flood Model";
  model.txt = {"id=model", "fp=00", "pair=optional"};
  const auto valid = announcement_packet(model);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, kMdnsGroupV4, &to4.sin_addr);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < packets; ++i) {
    // Times are counted from the start, so one late packet does not delay the rest. Multiplying
    // first keeps the whole-number division useful: with 4000 packets over 1000 ms, packet 2000 is
    // due at 500 ms, and four packets share each millisecond. With no packets the loop, and so the
    // division, never runs.
    std::this_thread::sleep_until(start + over * i / packets);
    const auto packet = malformed_packet(rng, valid);
    // Packets 0, 16, 32 and so on leave from a port other than 5353, over IPv4 only. The others go
    // out over both families, so 32 packets make 2 + 30 * 2 = 62 datagrams.
    if (i % 16 == 0) {
      ::sendto(send_v4_other_port_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to4),
               sizeof to4);
    } else {
      send(packet);
    }
  }
  // Counts packets, not datagrams. The time can fall just short of `over`, because the last packet
  // is due before its end: at 998 ms for 500 packets in 1000 ms.
  return {packets, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// Read anew on each call, so it holds what the host's daemon has written so far.
std::string MdnsLab::daemon_log() const { return read_file(host_avahi_.log); }

}  // namespace lumivar::testkit
