#pragma once
// The mDNS responder that discovery browses with, inside this process: it
// binds the standard mDNS port 5353 for IPv4 and IPv6 on every suitable
// interface, shares the port with any other responder on the machine, and
// publishes nothing of its own. One thread uses it: every call, and every
// event it produces, happens on the thread that waits in next_event.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "client/app_error.h"
#include "client/discovery/resolved_service.h"

namespace lumivar::client::discovery {

class MdnsDaemon {
 public:
  static AppResult<std::unique_ptr<MdnsDaemon>> start();

  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;
  // Stops browsing and shuts the responder down.
  ~MdnsDaemon();

  // Starts browsing for instances of `service_type` ("_lumivar._udp") in
  // `domain` ("local"); each found instance is resolved, with one of its
  // addresses, its port and its TXT strings, and resolved again whenever its
  // records change.
  AppResult<void> browse(std::string_view service_type, std::string_view domain);

  // Runs the responder until the next browse event or until `wait` has
  // passed (nullopt). After StreamClosed every call returns StreamClosed.
  std::optional<BrowseEvent> next_event(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit MdnsDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::client::discovery
