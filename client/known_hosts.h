#pragma once
// Saved hosts: client-known-hosts.json in the configuration directory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/app_error.h"

namespace lumivar::client {

struct KnownHost {
  std::string name;  // label shown in the hosts list
  std::string addr;  // address as used to connect
  std::uint16_t port = 0;
  std::string fp_hex;  // certificate fingerprint text, matched byte for byte
  bool paired = false;

  friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

struct KnownHosts {
  std::vector<KnownHost> hosts;  // insertion order

  // The first entry with a byte-equal fp_hex takes the new name, addr and
  // port and stays paired once paired; without one the entry is appended.
  void upsert(KnownHost entry);

  friend bool operator==(const KnownHosts&, const KnownHosts&) = default;
};

// The saved hosts; an empty list when HOME, the file or its content is unusable.
KnownHosts load_known_hosts();
// Writes the whole list, creating the directory first.
AppResult<void> save_known_hosts(std::span<const KnownHost> hosts);

// The file's codec. Parsing accepts the object form and the positional
// (array) form of each record and gives nullopt for anything else.
std::optional<KnownHosts> parse_known_hosts(std::string_view text);
// Two-space pretty JSON, keys in record order, no final newline. Fails only
// for text that is not valid UTF-8.
AppResult<std::string> known_hosts_json(std::span<const KnownHost> hosts);

}  // namespace lumivar::client
