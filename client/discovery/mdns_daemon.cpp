/*
 * Wraps an embedded Avahi server and its callbacks as a queue that the caller polls. start builds
 * the event loop and the server, browse attaches a service browser, and next_event turns the loop.
 * Callbacks run inside that turn: a found instance gets a resolver, whose answers are queued as
 * ServiceResolved events. The queue and the closed flag in Impl are shared without a lock, so all
 * of this must stay on one thread.
 */
#include "client/discovery/mdns_daemon.h"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <format>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "client/discovery/avahi_txt.h"
#include "core/support/log.h"

namespace lumivar::client::discovery {
namespace {

constexpr std::string_view kLog = "lumivar_client::discovery";
// Avahi's own messages keep a target of their own, so they can be filtered apart.
constexpr std::string_view kAvahiLog = "avahi";

// Avahi's levels below warning move down one step, its notices becoming Info and its info messages
// Debug, which keeps routine responder chatter out of the normal log.
log::Level our_level(AvahiLogLevel level) {
  switch (level) {
    case AVAHI_LOG_ERROR: return log::Level::Error;
    case AVAHI_LOG_WARN: return log::Level::Warn;
    case AVAHI_LOG_NOTICE: return log::Level::Info;
    case AVAHI_LOG_INFO: return log::Level::Debug;
    case AVAHI_LOG_DEBUG:
    case AVAHI_LOG_LEVEL_MAX: break;
  }
  return log::Level::Trace;
}

void route_avahi_log(AvahiLogLevel level, const char* text) {
  const log::Level ours = our_level(level);
  if (log::enabled(ours, kAvahiLog)) log::emit(ours, kAvahiLog, text);
}

AppError avahi_error(std::string_view operation, int code) {
  return AppError(std::format("{}: {}", operation, avahi_strerror(code)));
}

// These deleters let unique_ptr own Avahi's C handles, each of which has its own free function.
struct FreePoll {
  void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
struct FreeServer {
  void operator()(AvahiServer* s) const { avahi_server_free(s); }
};
struct FreeBrowser {
  void operator()(AvahiSServiceBrowser* b) const { avahi_s_service_browser_free(b); }
};
struct FreeResolver {
  void operator()(AvahiSServiceResolver* r) const { avahi_s_service_resolver_free(r); }
};

// One browsed instance as Avahi tells them apart: the same service seen on
// another interface or over the other IP version is an instance of its own.
struct InstanceKey {
  AvahiIfIndex interface;
  AvahiProtocol protocol;
  std::string name, type, domain;
  // The default comparison goes through the members in declaration order and gives the map its
  // ordering, so two keys are equal only when all five members are.
  friend auto operator<=>(const InstanceKey&, const InstanceKey&) = default;
};

// Joins the parts with dots and a closing one: "Study PC", "_lumivar._udp" and "local" give "Study
// PC._lumivar._udp.local.". A null part becomes empty, since formatting a null char pointer is
// undefined.
std::string full_name(const char* name, const char* type, const char* domain) {
  return std::format("{}.{}.{}.", name != nullptr ? name : "", type != nullptr ? type : "",
                     domain != nullptr ? domain : "");
}

BrowseEvent named_event(BrowseEventKind kind, std::string name) {
  BrowseEvent event{.kind = kind, .service = {}};
  event.service.full_name = std::move(name);
  return event;
}

// Avahi stores both address kinds in network order, so the bytes are copied unchanged; for IPv4
// the last twelve stay zero.
ServiceAddress service_address(const AvahiAddress& a, AvahiIfIndex interface) {
  ServiceAddress out;
  if (a.proto == AVAHI_PROTO_INET) {
    out.family = ServiceAddress::Family::V4;
    std::memcpy(out.bytes.data(), &a.data.ipv4.address, 4);
  } else {
    out.family = ServiceAddress::Family::V6;
    std::memcpy(out.bytes.data(), a.data.ipv6.address, 16);
  }
  // Avahi marks an unspecified interface with a negative index, which becomes 0 here rather than
  // wrapping to a huge unsigned number.
  out.interface_index = interface > 0 ? static_cast<unsigned>(interface) : 0;
  return out;
}

}  // namespace

// Avahi's callbacks receive a raw pointer to this object as userdata, so it must keep its address
// for as long as the server lives. It sits behind a unique_ptr for that reason: moving the owner
// does not move the object.
struct MdnsDaemon::Impl {
  // Released in reverse order: resolvers and browser before the server, the
  // server before the event loop it runs on.
  std::unique_ptr<AvahiSimplePoll, FreePoll> poll;
  std::unique_ptr<AvahiServer, FreeServer> server;
  std::unique_ptr<AvahiSServiceBrowser, FreeBrowser> browser;
  // Avahi resolves only while a resolver lives; each found instance keeps
  // one until it is removed, so changed records are reported again.
  std::map<InstanceKey, std::unique_ptr<AvahiSServiceResolver, FreeResolver>> resolvers;
  std::string browsed_type, browsed_domain;
  // Callbacks append at the back and next_event takes from the front, so events leave in the order
  // Avahi reported them.
  std::deque<BrowseEvent> pending;
  bool closed = false;

  // Only the first reason is logged, and closed is not reset afterwards. Events already queued
  // stay and are still delivered.
  void close(std::string_view why) {
    if (closed) return;
    closed = true;
    log::debug(kLog, "mDNS browse stream closed", log::field("reason", why));
  }

  static void on_server_state(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    if (state == AVAHI_SERVER_FAILURE) {
      // The error is read from the server argument because Avahi may call this from within
      // avahi_server_new, before the server member is set.
      self.close(std::format("responder failed: {}", avahi_strerror(avahi_server_errno(server))));
    }
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: self.found(interface, protocol, name, type, domain); break;
      case AVAHI_BROWSER_REMOVE: self.removed(interface, protocol, name, type, domain); break;
      case AVAHI_BROWSER_FAILURE:
        self.close(std::format("browsing failed: {}", avahi_strerror(avahi_server_errno(self.server.get()))));
        break;
      // These two only tell how far the initial answers have come; browsing goes on, so neither
      // queues an event nor closes the stream.
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND) {
      // A resolver that timed out stays and reports the instance once its records arrive.
      log::debug(kLog, "mDNS resolve failed", log::field("name", full_name(name, type, domain)),
                 log::field("error", avahi_strerror(avahi_server_errno(self.server.get()))));
      return;
    }
    BrowseEvent resolved{.kind = BrowseEventKind::ServiceResolved, .service = {}};
    resolved.service.full_name = full_name(name, type, domain);
    // Avahi passes one address per callback, so the list holds one entry, or none when the pointer
    // is null.
    if (address != nullptr) resolved.service.addresses.push_back(service_address(*address, interface));
    resolved.service.port = port;
    resolved.service.txt = txt_strings(txt);
    self.pending.push_back(std::move(resolved));
  }

  // A pointer record of the browsed type may name an instance of another
  // type; that is not a service of ours, and Avahi would not resolve it.
  bool browsed(const char* name, const char* type, const char* domain) const {
    // The null checks come first because the comparisons, and the strings of InstanceKey built by
    // the callers, need real pointers. The domain comparison follows DNS rules, so letter case
    // does not matter.
    return name != nullptr && type != nullptr && domain != nullptr &&
           avahi_domain_equal(type, browsed_type.c_str()) != 0 && avahi_domain_equal(domain, browsed_domain.c_str()) != 0;
  }

  void found(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
             const char* domain) {
    if (!browsed(name, type, domain)) return;
    // The resolver is bound to the interface and protocol the instance was seen on, while
    // AVAHI_PROTO_UNSPEC lets its address be of either IP version.
    AvahiSServiceResolver* resolver =
        avahi_s_service_resolver_new(server.get(), interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                     static_cast<AvahiLookupFlags>(0), on_resolve, this);
    if (resolver == nullptr) {
      log::debug(kLog, "mDNS resolver failed", log::field("name", full_name(name, type, domain)),
                 log::field("error", avahi_strerror(avahi_server_errno(server.get()))));
    } else {
      // If the instance is reported again under the same key, the new resolver replaces the old
      // one, which is freed here, so there is at most one per key.
      resolvers.insert_or_assign(InstanceKey{interface, protocol, name, type, domain},
                                 std::unique_ptr<AvahiSServiceResolver, FreeResolver>(resolver));
    }
    // Queued even when no resolver could be made: the event tells of the sighting, not of a
    // resolution.
    pending.push_back(named_event(BrowseEventKind::ServiceFound, full_name(name, type, domain)));
  }

  void removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
    if (!browsed(name, type, domain)) return;
    // Erasing frees the resolver, which ends further reports for this instance. A key without a
    // resolver, as after a failed creation, is simply not found.
    resolvers.erase(InstanceKey{interface, protocol, name, type, domain});
    pending.push_back(named_event(BrowseEventKind::ServiceRemoved, full_name(name, type, domain)));
  }
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsDaemon::~MdnsDaemon() = default;

AppResult<std::unique_ptr<MdnsDaemon>> MdnsDaemon::start() {
  // Avahi has one process-wide log hook; every responder shares it.
  static std::once_flag log_routed;
  // The hook is set before the first server exists, so messages from its startup are routed as
  // well.
  std::call_once(log_routed, [] { avahi_set_log_function(route_avahi_log); });

  auto impl = std::make_unique<Impl>();
  impl->poll.reset(avahi_simple_poll_new());
  if (!impl->poll) return std::unexpected(AppError("avahi_simple_poll_new: out of memory"));

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.use_ipv4 = 1;
  config.use_ipv6 = 1;
  // A browser only: no host name, address, workstation or domain records of its own.
  config.disable_publishing = 1;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  // Users may run a system responder on the same port; share it with them.
  config.disallow_other_stacks = 0;
  int error = 0;
  impl->server.reset(
      avahi_server_new(avahi_simple_poll_get(impl->poll.get()), &config, Impl::on_server_state, impl.get(), &error));
  // The server works on its own copy of the configuration, so this one is freed at once, before
  // the error check, and neither path leaks it.
  avahi_server_config_free(&config);
  if (!impl->server) return std::unexpected(avahi_error("avahi_server_new", error));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<MdnsDaemon>(new MdnsDaemon(std::move(impl)));
}

AppResult<void> MdnsDaemon::browse(std::string_view service_type, std::string_view domain) {
  // Stored before the browser exists because on_browse compares against these strings, and because
  // Avahi needs NUL-terminated text, which a string_view does not promise.
  impl_->browsed_type = service_type;
  impl_->browsed_domain = domain;
  impl_->browser.reset(avahi_s_service_browser_new(impl_->server.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   impl_->browsed_type.c_str(), impl_->browsed_domain.c_str(),
                                                   static_cast<AvahiLookupFlags>(0), Impl::on_browse, impl_.get()));
  if (!impl_->browser) {
    return std::unexpected(avahi_error("avahi_s_service_browser_new", avahi_server_errno(impl_->server.get())));
  }
  return {};
}

std::optional<BrowseEvent> MdnsDaemon::next_event(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so passes that handle unrelated packets or timers do not prolong
  // the wait.
  const auto deadline = Clock::now() + wait;
  while (impl_->pending.empty() && !impl_->closed) {
    // Rounding up keeps a remainder of 0.4 ms as 1 ms; rounded down to 0 it would end the wait
    // early. A zero wait returns without running the loop and so only takes events already queued.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The lower bound is checked above, since a negative time would make Avahi block without
    // limit; the upper one keeps a long wait from overflowing int.
    const int sleep_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    // One pass: wait for a packet or a timer, then run what became due.
    if (avahi_simple_poll_iterate(impl_->poll.get(), sleep_ms) != 0) impl_->close("event loop failed");
  }
  // The queue is tested before the end is reported, so events gathered before the stream closed
  // are handed out first. One pass may queue several, and later calls return those without
  // polling.
  if (impl_->pending.empty()) return BrowseEvent{.kind = BrowseEventKind::StreamClosed, .service = {}};
  BrowseEvent event = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  return event;
}

}  // namespace lumivar::client::discovery
