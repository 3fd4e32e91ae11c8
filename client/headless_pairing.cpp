/*
 * Pairs with one host from the command line and returns the texts and exit status instead of
 * printing or exiting. The steps run in order: target, identity, PIN exchange, saving the host.
 * Each failure returns at once, so nothing is saved unless the exchange succeeded.
 */
#include "client/headless_pairing.h"

#include <format>

#include "client/command_line.h"
#include "client/known_hosts.h"
#include "client/utf8.h"

namespace lumivar::client {

HeadlessOutcome run_headless_pairing(std::span<const std::string> args, std::string_view pair_value,
                                     const IdentityLoader& load_identity, const PairFunction& pair) {
  // Starts with exit status 1, so the early returns set only their error text.
  HeadlessOutcome outcome;
  const auto connect = arg_value(args, "--connect");
  if (!connect) {
    outcome.stderr_text = "--pair requires --connect host[:port]\n";
    return outcome;
  }
  const ConnectTarget target = parse_connect_target(*connect);
  const std::string device_name = arg_value(args, "--name").value_or(std::string(kDefaultDeviceName));

  const auto identity = load_identity();
  if (!identity) {
    outcome.stderr_text = std::format("client identity: {:#}\n", identity.error());
    return outcome;
  }

  const std::string pin(trim_unicode_whitespace(pair_value));
  // The time-out converts implicitly from seconds, so 90 s arrives as 90000 ms.
  const auto fp = pair(target.host, target.port, *identity, pin, device_name, kPairTimeout);
  if (!fp) {
    outcome.stderr_text =
        std::format("pairing failed: {} (wrong PIN, or pairing not armed on the host?)\n", fp.error().debug());
    return outcome;
  }

  const std::string fp_hex = fp_to_hex(*fp);
  KnownHosts known = load_known_hosts();
  // Without --host-label, the host text from --connect serves as both name and address.
  known.upsert(KnownHost{
      .name = arg_value(args, "--host-label").value_or(target.host),
      .addr = target.host,
      .port = target.port,
      .fp_hex = fp_hex,
      .paired = true,
  });
  // The host is paired whether or not it could be saved; the line says so.
  (void)save_known_hosts(known.hosts);

  outcome.exit_status = 0;
  outcome.stdout_text = std::format("paired {}:{} fp={}\n", target.host, target.port, fp_hex);
  return outcome;
}

}  // namespace lumivar::client
