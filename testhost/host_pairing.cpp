/*
 * Plays the host's half of one pairing exchange: read the request, send a challenge with the
 * host's tag, check the client's tag, send the result. The message builders take the configured
 * mode and bend an otherwise correct message, so the exchange itself runs through the same steps
 * for nearly every mode. Both tags come from one SPAKE2 run, which is given the PIN and the two
 * certificate fingerprints. The messages share a five-byte header, and their lengths are
 * little-endian.
 */
#include "testhost/host_pairing.h"

#include <gnutls/crypto.h>

#include <map>

#include "core/client/control_stream.h"
#include "core/client/pairing_messages.h"
#include "core/client/spake2.h"
#include "testhost/event_log.h"

namespace lumivar::testhost {

using core::client::Bytes;
using core::client::ByteSpan;

namespace {

constexpr std::uint8_t kPairRequest = 0x10, kPairChallenge = 0x11, kPairConfirm = 0x12, kPairResult = 0x13;

Bytes header(std::uint8_t type) { return Bytes{'L', 'M', 'V', 'c', type}; }

struct Request {
  std::string device_name;
  Bytes spake2_message;
};

// The host's reading of a PairRequest: nullopt for anything malformed.
std::optional<Request> parse_request(ByteSpan m) {
  if (m.size() < 6 || m[0] != 'L' || m[1] != 'M' || m[2] != 'V' || m[3] != 'c' || m[4] != kPairRequest)
    return std::nullopt;
  const std::size_t n = m[5];
  // The name's length n is at most 255, and two length bytes must follow the name. With n = 3 they
  // sit at m[9] and m[10] and the SPAKE2 message starts at m[11]; this check keeps both reads in
  // bounds.
  if (6 + n + 2 > m.size()) return std::nullopt;
  const std::size_t len = m[6 + n] | (std::size_t{m[7 + n]} << 8);
  // The message must end exactly where its lengths say, so spare bytes are refused like missing
  // ones.
  if (8 + n + len != m.size()) return std::nullopt;
  return Request{std::string(reinterpret_cast<const char*>(m.data() + 6), n), Bytes(m.begin() + static_cast<std::ptrdiff_t>(8 + n), m.end())};
}

// Without a fault the parts are the header (5 bytes), the length m (2), the message (m) and the
// tag (32), which makes 39 + m.
Bytes challenge(PairMode mode, ByteSpan host_message, const core::client::Digest& tag) {
  Bytes out = header(mode == PairMode::ChallengeWrongType ? kPairConfirm : kPairChallenge);
  Bytes message(host_message.begin(), host_message.end());
  if (mode == PairMode::ChallengeEmpty) message.clear();
  std::uint16_t m = static_cast<std::uint16_t>(message.size());
  // Only the announced length changes here; the real message and the tag still follow it.
  if (mode == PairMode::ChallengeOverrun) m = 200;
  out.push_back(static_cast<std::uint8_t>(m));
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  if (mode == PairMode::ChallengeTruncated) return Bytes(out.begin(), out.begin() + 6);
  out.insert(out.end(), message.begin(), message.end());
  core::client::Digest sent = tag;
  if (mode == PairMode::WrongTag) sent[0] ^= 0x01;
  out.insert(out.end(), sent.begin(), sent.end());
  if (mode == PairMode::ChallengeShort) out.pop_back();
  if (mode == PairMode::ChallengeLong) out.push_back(0);
  return out;
}

Bytes result(PairMode mode, bool accepted) {
  Bytes out = header(mode == PairMode::ResultWrongType ? kPairConfirm : kPairResult);
  std::uint8_t value = accepted ? 1 : 0;
  if (mode == PairMode::Refuse) value = 0;
  // A failed exchange still answers 0 in this mode, so the value 2 only ever stands for an
  // accepted client.
  if (mode == PairMode::ResultTwo && accepted) value = 2;
  out.push_back(value);
  if (mode == PairMode::ResultLong) out.push_back(0);
  return out;
}

}  // namespace

std::optional<PairMode> parse_pair_mode(const std::string& text) {
  static const std::map<std::string, PairMode> modes = {
      {"normal", PairMode::Normal},
      {"refuse", PairMode::Refuse},
      {"result-two", PairMode::ResultTwo},
      {"result-long", PairMode::ResultLong},
      {"result-wrong-type", PairMode::ResultWrongType},
      {"challenge-empty", PairMode::ChallengeEmpty},
      {"challenge-short", PairMode::ChallengeShort},
      {"challenge-long", PairMode::ChallengeLong},
      {"challenge-truncated", PairMode::ChallengeTruncated},
      {"challenge-wrong-type", PairMode::ChallengeWrongType},
      {"challenge-overrun", PairMode::ChallengeOverrun},
      {"wrong-tag", PairMode::WrongTag},
      {"silent", PairMode::Silent},
  };
  auto it = modes.find(text);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> serve_pairing(core::quic::Connection conn, core::quic::Stream stream, Bytes request_bytes,
                                    const PairingConfig& config) {
  const auto request = parse_request(request_bytes);
  if (!request) {
    emit_event("pair_failed", {{"reason", "malformed PairRequest"}});
    conn.close(1, "bad PairRequest");
    co_return;
  }
  const auto client_fp = conn.peer_fingerprint();
  emit_event("pair_request", {{"device_name", request->device_name}, {"client_fingerprint", hex_or_null(client_fp)}});
  // This comes after the event, so a test can see that the request arrived, and before the
  // certificate check, so that a client without one gets no answer either.
  if (config.mode == PairMode::Silent) {
    co_await conn.closed();
    co_return;
  }
  if (!client_fp) {
    emit_event("pair_failed", {{"reason", "no client certificate"}});
    conn.close(1, "no client certificate");
    co_return;
  }

  // A host that is not armed answers with a key nobody can match, so that
  // the client sees the same failure as with a wrong PIN.
  std::string password;
  if (config.pin) {
    password = *config.pin;
  } else {
    std::array<std::uint8_t, 16> noise{};
    gnutls_rnd(GNUTLS_RND_RANDOM, noise.data(), noise.size());
    password.assign(noise.begin(), noise.end());
  }
  const ByteSpan pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // The client's fingerprint is an input here, which is why a connection without a certificate was
  // turned away above.
  auto start = core::client::spake2_start(core::client::Spake2Side::B, pw, *client_fp, config.host_fp);
  auto tags = core::client::spake2_finish(std::move(start.state), request->spake2_message);
  if (!tags) {
    emit_event("pair_failed", {{"reason", "bad client SPAKE2 message"}});
    conn.close(1, "pair done");
    co_return;
  }
  if (auto w = co_await core::client::async_write_control_frame(stream, challenge(config.mode, start.message, tags->host_tag));
      !w) {
    co_return;
  }
  auto confirm = co_await core::client::async_read_control_frame(stream);
  if (!confirm) {
    emit_event("pair_failed", {{"reason", "no PairConfirm"}, {"error", confirm.error().debug()}});
    co_return;
  }
  // 37 bytes are the header and a 32-byte tag. The size is tested first, so the type byte and the
  // tag are read only when they exist.
  bool verified = confirm->size() == 37 && (*confirm)[4] == kPairConfirm &&
                  core::constant_time_equal(ByteSpan(confirm->data() + 5, 32), tags->client_tag);
  // Without a PIN the password was random noise, and even a matching tag must not count as paired.
  const bool accepted = verified && config.pin.has_value();
  // The event follows the real outcome, except that Refuse is logged as refused. Modes that only
  // spoil the result message still log "paired".
  emit_event(accepted && config.mode != PairMode::Refuse ? "paired" : "pair_refused",
             {{"client_fingerprint", hex(*client_fp)},
              {"device_name", request->device_name},
              {"client_tag_verified", verified}});
  (void)co_await core::client::async_write_control_frame(stream, result(config.mode, accepted));
  // The coroutine owns the connection and stream handles, and waiting here keeps both until the
  // connection has ended.
  co_await conn.closed();
}

}  // namespace lumivar::testhost
