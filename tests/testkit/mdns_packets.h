#pragma once
// mDNS messages built by hand for tests: a DNS-SD announcement of one service
// (PTR, SRV, TXT and A records in one response), and malformed messages of
// many kinds derived from it, for flooding a link.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace lumivar::testkit {

struct Announcement {
  std::string instance = "Raw Host";           // one label, any bytes
  std::vector<std::string> service = {"_lumivar", "_udp", "local"};
  std::vector<std::string> host = {"raw-host", "local"};
  std::uint16_t port = 9777;
  std::vector<std::string> txt;                // in record order
  std::array<std::uint8_t, 4> ipv4 = {192, 168, 77, 1};
  std::uint32_t ttl = 120;
};

// An unsolicited response (authoritative, id 0) announcing the service.
std::vector<std::uint8_t> announcement_packet(const Announcement& a);
// One response announcing several services, their records in that order.
std::vector<std::uint8_t> announcement_packet(std::span<const Announcement> services);

// One malformed message: random bytes, a damaged or cut copy of `valid`,
// impossible counts, compression loops, oversized labels and names, record
// and TXT lengths past the end, and well-formed announcements of throw-away
// instances. Which kind comes from `rng`.
std::vector<std::uint8_t> malformed_packet(std::mt19937& rng, std::span<const std::uint8_t> valid);

}  // namespace lumivar::testkit
