/*
 * Converts the list of known hosts between its JSON file and memory. Loading goes from file text
 * through json::parse to the decoders here, which accept records written either as objects or as
 * positional arrays; saving writes objects only. Decoding is all or nothing, while
 * load_known_hosts turns every failure into an empty store.
 */
#include "client/known_hosts.h"

#include <limits>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/store_json.h"

namespace lumivar::client {
namespace {

using json::Value;
using store_json::take_once;

// The limit is checked before the cast, so nothing is truncated: 65535 passes and 65536 gives
// nullopt.
std::optional<std::uint16_t> as_port(const Value& v) {
  const auto n = json::as_unsigned(v, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<KnownHost> decode_host(const Value& v) {
  std::optional<std::string> name, addr, fp_hex;
  std::optional<std::uint16_t> port;
  std::optional<bool> paired;
  if (v.kind == Value::Kind::Array) {
    // In the positional form the order is name, addr, port, fp_hex, paired, and the count must
    // match exactly.
    if (v.items.size() != 5) return std::nullopt;
    name = json::as_string(v.items[0]);
    addr = json::as_string(v.items[1]);
    port = as_port(v.items[2]);
    fp_hex = json::as_string(v.items[3]);
    paired = json::as_bool(v.items[4]);
  } else if (v.kind == Value::Kind::Object) {
    for (const auto& [key, value] : v.members) {
      bool ok = true;
      if (key == "name") {
        ok = take_once(name, value, json::as_string);
      } else if (key == "addr") {
        ok = take_once(addr, value, json::as_string);
      } else if (key == "port") {
        ok = take_once(port, value, as_port);
      } else if (key == "fp_hex") {
        ok = take_once(fp_hex, value, json::as_string);
      } else if (key == "paired") {
        ok = take_once(paired, value, json::as_bool);
      }
      // An unknown key leaves `ok` true and is skipped; a known key that take_once refuses rejects
      // the whole record.
      if (!ok) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // No field has a default. This check also catches array elements of the wrong kind, which were
  // stored above as nullopt.
  if (!name || !addr || !port || !fp_hex || !paired) return std::nullopt;
  return KnownHost{std::move(*name), std::move(*addr), *port, std::move(*fp_hex), *paired};
}

std::optional<std::vector<KnownHost>> decode_host_list(const Value& v) {
  if (v.kind != Value::Kind::Array) return std::nullopt;
  std::vector<KnownHost> hosts;
  hosts.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto host = decode_host(item);
    // One bad record rejects the entire list; it is not skipped.
    if (!host) return std::nullopt;
    hosts.push_back(std::move(*host));
  }
  return hosts;
}

}  // namespace

// The fingerprint identifies a host, so a new name or address updates the existing entry in its
// place. `paired` only ever goes from false to true here: an entry that is paired stays so when a
// report with false arrives.
void KnownHosts::upsert(KnownHost entry) {
  for (KnownHost& h : hosts) {
    if (h.fp_hex == entry.fp_hex) {
      h.name = std::move(entry.name);
      h.addr = std::move(entry.addr);
      h.port = entry.port;
      h.paired = h.paired || entry.paired;
      return;
    }
  }
  hosts.push_back(std::move(entry));
}

std::optional<KnownHosts> parse_known_hosts(std::string_view text) {
  const auto root = json::parse(text);
  if (!root) return std::nullopt;
  std::optional<std::vector<KnownHost>> hosts;
  if (root->kind == Value::Kind::Array) {
    if (root->items.size() != 1) return std::nullopt;
    hosts = decode_host_list(root->items[0]);
  } else if (root->kind == Value::Kind::Object) {
    for (const auto& [key, value] : root->members) {
      if (key == "hosts" && !take_once(hosts, value, decode_host_list)) return std::nullopt;
    }
  }
  // An object without "hosts" is refused, whereas an empty "hosts" array is a valid store with no
  // entries.
  if (!hosts) return std::nullopt;
  return KnownHosts{std::move(*hosts)};
}

AppResult<std::string> known_hosts_json(std::span<const KnownHost> hosts) {
  // The ordered variant writes keys in the order they are inserted below, not alphabetically.
  auto list = nlohmann::ordered_json::array();
  for (const KnownHost& h : hosts) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = h.name;
    entry["addr"] = h.addr;
    entry["port"] = static_cast<std::uint64_t>(h.port);
    entry["fp_hex"] = h.fp_hex;
    entry["paired"] = h.paired;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["hosts"] = std::move(list);
  return store_json::dump(doc);
}

// A caller cannot tell a missing directory, an unreadable file or undecodable text from a store
// without hosts.
KnownHosts load_known_hosts() {
  const auto dir = config_dir();
  if (!dir) return {};
  const auto text = read_file(*dir / kKnownHostsFileName);
  if (!text) return {};
  return parse_known_hosts(*text).value_or(KnownHosts{});
}

AppResult<void> save_known_hosts(std::span<const KnownHost> hosts) {
  const auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_dir_all(*dir); !made) return made;
  // The text is complete before the file is touched, so a serialization error leaves the previous
  // store in place.
  const auto text = known_hosts_json(hosts);
  if (!text) return std::unexpected(text.error());
  return write_file(*dir / kKnownHostsFileName, *text);
}

}  // namespace lumivar::client
