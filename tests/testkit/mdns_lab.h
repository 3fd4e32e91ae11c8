#pragma once
// A small real mDNS network for discovery tests. Two network namespaces of
// the test's own are joined by a veth pair: on the "host" side avahi-daemon
// runs on a private system bus (and its own /run/avahi-daemon) and publishes
// services; the "client" side is where the code under test browses, from a
// thread that entered it. Everything is started and stopped by the ids saved
// here, and the namespaces go with the object.
//
//   host namespace  lvh0 192.168.77.1/24 fe80::10/64 ── veth ── lvc0 192.168.77.2/24 fe80::20/64  client namespace
//
// Needs root and avahi-daemon, avahi-utils and dbus-daemon; the constructor
// throws std::runtime_error when something does not start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/testkit/child_process.h"
#include "tests/testkit/network_namespace.h"

namespace lumivar::testkit {

class MdnsLab {
 public:
  // Which addresses avahi-daemon speaks mDNS over and announces for its host.
  enum class Family { Ipv4, Ipv6LinkLocal };

  static constexpr const char* kHostIpv4 = "192.168.77.1";
  static constexpr const char* kHostIpv6 = "fe80::10";
  static constexpr const char* kClientInterface = "lvc0";

  // With `avahi_on_client`, the client namespace runs an avahi-daemon of its
  // own as well, the way users' machines often do.
  explicit MdnsLab(Family family, bool avahi_on_client = false);
  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;
  ~MdnsLab();

  const NetworkNamespace& client() const { return client_; }
  const NetworkNamespace& host() const { return host_; }

  // One service published by avahi-publish-service; withdrawn (avahi sends
  // its goodbye) by withdraw() or when the object goes.
  class Publication {
   public:
    explicit Publication(std::unique_ptr<Background> process) : process_(std::move(process)) {}
    void withdraw() { process_.reset(); }

   private:
    std::unique_ptr<Background> process_;
  };

  // Publishes `instance` of "_lumivar._udp" on `port` with the TXT strings as
  // given, in that order and byte for byte, and waits until avahi has
  // established it.
  Publication publish(const std::string& instance, std::uint16_t port, const std::vector<std::string>& txt) const;

  // Sends one mDNS message from the host side onto the link: over IPv4 from
  // port 5353 to 224.0.0.251, and over IPv6 to ff02::fb.
  void send(std::span<const std::uint8_t> packet);

  struct FloodReport {
    std::size_t packets = 0;
    std::chrono::milliseconds took{0};
  };
  // Sends `packets` malformed messages (testkit::malformed_packet, from
  // `seed`), a few from a port other than 5353, spread evenly over `over`.
  FloodReport flood(std::size_t packets, std::uint32_t seed, std::chrono::milliseconds over);

  // What the host side's avahi-daemon has written so far (for failure messages).
  std::string daemon_log() const;

 private:
  // avahi-daemon in one namespace, on a system bus of its own.
  struct Avahi {
    std::optional<Background> bus;
    std::optional<Background> daemon;
    std::string bus_address;
    std::filesystem::path log;
  };
  void connect_namespaces();
  void start_avahi(Avahi& avahi, const NetworkNamespace& ns, const std::string& tag, const std::string& config);
  void open_senders();

  std::filesystem::path dir_;
  NetworkNamespace host_;
  NetworkNamespace client_;
  Avahi host_avahi_;
  Avahi client_avahi_;
  // Sockets of the host namespace, made there by a thread that entered it.
  int send_v4_ = -1, send_v4_other_port_ = -1, send_v6_ = -1;
  unsigned host_interface_ = 0;
};

}  // namespace lumivar::testkit
