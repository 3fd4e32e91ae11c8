/*
 * Pairs with a host by PIN. pair_with_pin blocks while a private io_context runs pairing_exchange,
 * which races connect_and_pair against a timer. connect_and_pair takes the certificate fingerprint
 * recorded during the handshake and hands it to talk, which runs the SPAKE2 exchange and then the
 * key confirmation. That one fingerprint is both an input to SPAKE2 and the value returned, so the
 * caller gets exactly the certificate the PIN proof covered.
 */
#include "core/client/pairing.h"

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <format>
#include <optional>
#include <system_error>

#include "core/client/control_stream.h"
#include "core/client/pairing_messages.h"
#include "core/client/udp_endpoint.h"
#include "core/client/spake2.h"
#include "core/quic/quic.h"
#include "core/support/log.h"

namespace lumivar::core::client {

namespace {

constexpr std::string_view kLog = "lumivar_core::client";
constexpr std::uint64_t kPairOk = 0;
constexpr std::uint64_t kPairFailed = 1;
constexpr std::string_view kPairDone = "pair done";

ByteSpan bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// True once the time-out has won: from then on nothing more may be sent.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The SPAKE2 exchange: PairRequest out, PairChallenge in, and the host's
// proof that it knows the PIN checked before anything derived from the key
// leaves this side. Gives the confirmation tags.
asio::awaitable<Result<Spake2Tags>> exchange_pin_proof(quic::Stream& stream, const Fingerprint& client_fp,
                                                       const Fingerprint& host_fp, const std::string& pin,
                                                       const std::string& device_name) {
  // The client takes side A. Both fingerprints go in beside the PIN, so the two ends agree only if
  // they saw the same pair of certificates.
  Spake2Start start = spake2_start(Spake2Side::A, bytes_of(pin), client_fp, host_fp);
  if (auto w = co_await async_write_control_frame(stream, encode_pair_request(device_name, start.message)); !w)
    co_return fail(quic::to_core_error(w.error()));

  auto challenge_bytes = co_await async_read_control_frame(stream);
  if (!challenge_bytes) co_return fail(quic::to_core_error(challenge_bytes.error()));
  auto challenge = parse_pair_challenge(*challenge_bytes);
  if (!challenge) co_return fail(challenge.error());

  // With a wrong PIN, SPAKE2 still yields keys, only different ones on each side, so a mistyped
  // PIN shows at the tag check below and not here. The state is moved in because it serves one
  // exchange only.
  auto tags = spake2_finish(std::move(start.state), challenge->host_message);
  if (!tags) co_return fail(CoreError::crypto());
  if (auto proven = check_host_tag(*tags, challenge->host_tag); !proven) co_return fail(proven.error());
  co_return std::move(*tags);
}

// Key confirmation: our tag out, the host's PairResult in.
asio::awaitable<Result<void>> confirm_pairing(quic::Stream& stream, const Spake2Tags& tags) {
  if (auto w = co_await async_write_control_frame(stream, encode_pair_confirm(tags.client_tag)); !w)
    co_return fail(quic::to_core_error(w.error()));

  auto result = co_await async_read_control_frame(stream);
  if (!result) co_return fail(quic::to_core_error(result.error()));
  // The host has the last word: it can still refuse after its own proof has passed here.
  co_return check_pair_result(*result);
}

// Everything said on the stream.
asio::awaitable<Result<Fingerprint>> talk(quic::Stream& stream, const Fingerprint& client_fp,
                                          const Fingerprint& host_fp, const std::string& pin,
                                          const std::string& device_name) {
  auto tags = co_await exchange_pin_proof(stream, client_fp, host_fp, pin, device_name);
  if (!tags) co_return fail(tags.error());
  if (auto confirmed = co_await confirm_pairing(stream, *tags); !confirmed) co_return fail(confirmed.error());
  // Returns the fingerprint seen in the handshake; nothing the host says on the stream can replace
  // it.
  co_return host_fp;
}

// The connection, the talk on its stream and the close, raced against the
// time-out by the caller.
asio::awaitable<Result<Fingerprint>> connect_and_pair(quic::ClientEndpoint& endpoint,
                                                      std::shared_ptr<quic::ObservedSlot> observed,
                                                      asio::ip::udp::endpoint address, const Fingerprint& client_fp,
                                                      const std::string& pin, const std::string& device_name) {
  auto conn = endpoint.connect(address, quic::kServerName);
  if (!conn) co_return fail(quic::to_core_error(conn.error()));
  if (auto up = co_await conn->established(); !up) {
    if (co_await cancelled()) co_return fail(CoreError::timeout());
    co_return fail(quic::to_core_error(up.error()));
  }

  // This starting value stands when no fingerprint was recorded: there is then nothing to bind the
  // exchange to, so no stream is opened and the result is Crypto.
  Result<Fingerprint> outcome = fail(CoreError::crypto());
  if (const auto host_fp = observed->load()) {
    auto stream = co_await conn->open_bi();
    if (!stream) {
      outcome = fail(quic::to_core_error(stream.error()));
    } else {
      outcome = co_await talk(*stream, client_fp, *host_fp, pin, device_name);
    }
  }
  if (co_await cancelled()) co_return fail(CoreError::timeout());
  // The reason text is the same for success and failure; only the code, 0 or 1, tells the host
  // which it was.
  conn->close(outcome ? kPairOk : kPairFailed, kPairDone);
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<Fingerprint>> pairing_exchange(asio::ip::udp::endpoint address, ClientIdentity identity,
                                                      Fingerprint client_fp, std::string pin, std::string device_name,
                                                      std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // No pin is given, as the host's certificate is not known yet. The identity presented here must
  // be the one client_fp was computed from, since SPAKE2 mixes that fingerprint in; pair_with_pin
  // takes both from the same PEM.
  auto built = quic::build_client_endpoint(executor, std::nullopt,
                                           quic::IdentityPem{identity.cert_pem, identity.key_pem});
  if (!built) co_return fail(quic::to_core_error(built.error()));

  // The clock starts after the endpoint is built, and the idle wait below lies outside it: a
  // 10-second timeout can mean a call of about 12 seconds.
  asio::steady_timer deadline(executor, timeout);
  // The first side to finish without an exception wins and the other is cancelled. A failed Result
  // is still a normal finish, so an early error ends the race at once instead of waiting for the
  // timer. The arguments passed by reference live in this coroutine's frame, which waits for both
  // sides to end.
  auto raced = co_await (connect_and_pair(built->endpoint, built->observed, address, client_fp, pin, device_name) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // Dropped at once: the endpoint goes without a close and without the
    // idle wait.
    co_return fail(CoreError::timeout());
  }
  Result<Fingerprint> outcome = std::move(std::get<0>(raced));
  // Failed exchanges wait here too, so that their close code also has time to leave.
  co_await built->endpoint.wait_idle(kPairIdleWait);
  co_return outcome;
}

Result<Fingerprint> pair_with_pin(std::string_view host, std::uint16_t port, const ClientIdentity& identity,
                                  std::string_view pin, std::string_view device_name,
                                  std::chrono::milliseconds timeout) {
  // Checked before the runtime and the address, so a bad certificate is the error reported when
  // several inputs are wrong.
  const auto client_fp = cert_fingerprint(identity.cert_pem);
  if (!client_fp) return fail(CoreError::invalid_arg("client cert pem"));

  std::optional<asio::io_context> io;
  try {
    // The hint of 1 says that a single thread will run this context. Construction can throw when
    // the system refuses a resource, which becomes an Io error here.
    io.emplace(1);
  } catch (const std::system_error& e) {
    return fail(CoreError::io(IoError::os(e.code().value())));
  }

  const auto address = parse_udp_endpoint(std::format("{}:{}", host, port));
  if (!address) return fail(CoreError::invalid_arg("host:port"));

  std::optional<Result<Fingerprint>> result;
  asio::co_spawn(*io,
                 pairing_exchange(*address, identity, *client_fp, std::string(pin), std::string(device_name), timeout),
                 [&result](std::exception_ptr error, Result<Fingerprint> r) {
                   // After an exception `r` is only a default value, not an outcome, so the error
                   // is looked at first.
                   if (error) log::fatal(kLog, "pairing task stopped by an exception");
                   result = std::move(r);
                 });
  // Returns once no work is left, which is after the completion handler has filled `result`. The
  // handler holds a reference to `result`, so the context is torn down while that variable still
  // exists.
  io->run();
  io.reset();
  if (!result) log::fatal(kLog, "pairing runtime ended without a result");
  return std::move(*result);
}

}  // namespace lumivar::core::client
