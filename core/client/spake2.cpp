/*
 * Runs one side of a SPAKE2 password exchange on the Ed25519 group and derives two confirmation
 * tags from it. Starting turns the password into a scalar, adds a password-dependent blinding term
 * to a random multiple of the base point, and returns the message to send with the state to keep.
 * Finishing takes that state and the peer's message, removes the peer's blinding and hashes the
 * shared point with both elements into the key for the tags. Both ends reach equal tags only with
 * the same password and the same identities in the same order.
 */
#include "core/client/spake2.h"

#include "core/support/secret_wipe.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "core/support/log.h"
#include "core/support/secure_random.h"
#include "core/support/sha256.h"

namespace lumivar::core::client {
namespace {

constexpr std::string_view kLog = "lumivar_core::client";

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The host's fixed blinding elements (side A blinds with M, side B with N).
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                      0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                      0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
// The standard base point B (y = 4/5).
constexpr Point kBase = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// The encoding of the neutral element (0, 1).
constexpr Point kIdentity = {1};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
constexpr std::string_view kHostLabel = "lumivar-pair-host-1";
constexpr std::string_view kClientLabel = "lumivar-pair-client-1";

ByteSpan as_bytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Covers size() elements, not a vector's spare capacity, so it has to run before the container is
// cleared.
template <typename T>
void wipe(T& value) {
  wipe_secret(value.data(), value.size() * sizeof(value[0]));
}

[[noreturn]] void broken(std::string_view what, std::string_view error) {
  log::error(kLog, what, log::field("error", std::string(error)));
  std::abort();
}

void ensure_sodium() {
  // The static runs sodium_init once even with concurrent callers; a result of 1 means already
  // initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) broken("libsodium failed to initialise", "sodium_init");
}

bool is_zero(const Scalar& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// scalar · point for a point of the prime-order subgroup; a zero scalar
// gives the neutral element, which libsodium refuses to produce.
bool multiply(Point& out, const Scalar& scalar, const Point& point) {
  if (is_zero(scalar)) {
    out = kIdentity;
    return true;
  }
  // The scalar must be used unclamped: clamping would change its bits, and the blinding terms of
  // the two sides would no longer cancel. False means libsodium refused the inputs.
  return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) == 0;
}

// HKDF-SHA-256 (empty salt, info "SPAKE2 pw", 48 bytes) of the password,
// read big-endian and reduced modulo the group order.
Scalar password_scalar(ByteSpan password) {
  constexpr std::array<std::uint8_t, 32> kEmptySalt{};  // HMAC pads an empty key to the same block
  Digest prk = hmac_sha256(kEmptySalt, password, {});
  Bytes info(kPasswordInfo.begin(), kPasswordInfo.end());
  // HKDF expansion by hand: T1 covers info and the byte 1, T2 covers T1, info and the byte 2. The
  // 48 bytes needed are all of T1 and the first half of T2.
  info.push_back(0x01);
  Digest t1 = hmac_sha256(prk, {}, info);
  Bytes second(t1.begin(), t1.end());
  second.insert(second.end(), kPasswordInfo.begin(), kPasswordInfo.end());
  second.push_back(0x02);
  Digest t2 = hmac_sha256(prk, {}, second);

  // Reversing the order puts t1[0], the most significant byte, at wide[47] and t2[15], the least,
  // at wide[0]. Bytes 48 to 63 stay zero and only fill up the 64 bytes the reduction reads.
  std::array<std::uint8_t, 64> wide{};
  // OKM = T1 ‖ T2[0..16], big-endian; libsodium reduces little-endian.
  for (std::size_t i = 0; i < 32; ++i) wide[47 - i] = t1[i];
  for (std::size_t i = 0; i < 16; ++i) wide[15 - i] = t2[i];
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  wipe(prk);
  wipe(t1);
  wipe(t2);
  wipe(second);
  wipe(wide);
  return w;
}

// The two selectors mirror each other: the element one side adds is the one the other side
// subtracts.
const Point& own_blind(Spake2Side side) { return side == Spake2Side::A ? kM : kN; }
const Point& peer_blind(Spake2Side side) { return side == Spake2Side::A ? kN : kM; }
std::uint8_t peer_letter(Spake2Side side) {
  return static_cast<std::uint8_t>(side == Spake2Side::A ? Spake2Side::B : Spake2Side::A);
}

}  // namespace

Spake2State::Spake2State(Spake2State&& other) noexcept { *this = std::move(other); }

Spake2State& Spake2State::operator=(Spake2State&& other) noexcept {
  if (this != &other) {
    side_ = other.side_;
    password_hash = other.password_hash;
    id_a_hash = other.id_a_hash;
    id_b_hash = other.id_b_hash;
    password_scalar = other.password_scalar;
    secret_scalar = other.secret_scalar;
    own_element = other.own_element;
    context = std::move(other.context);
    // Moving a std::array copies it, so without this the source would keep the scalars and hashes.
    other.wipe();
  }
  return *this;
}

Spake2State::~Spake2State() { wipe(); }

void Spake2State::wipe() {
  // The qualifier is needed because the member wipe() hides the free template of the same name.
  client::wipe(password_hash);
  client::wipe(id_a_hash);
  client::wipe(id_b_hash);
  client::wipe(password_scalar);
  client::wipe(secret_scalar);
  client::wipe(own_element);
  if (!context.empty()) client::wipe(context);
  context.clear();
}

Digest hmac_sha256(ByteSpan key, ByteSpan label, ByteSpan message) {
  Bytes input;
  // Reserving the full size keeps the inserts from reallocating, which would leave a copy of the
  // input in freed memory that the wipe below misses.
  input.reserve(label.size() + message.size());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), message.begin(), message.end());
  const Digest out = core::hmac_sha256(key, input);
  if (!input.empty()) wipe(input);
  return out;
}

Result<void> check_host_tag(const Spake2Tags& expected, std::span<const std::uint8_t, 32> received) {
  if (!constant_time_equal(expected.host_tag, received)) return fail(CoreError::crypto());
  return {};
}

// The result depends only on the arguments, so equal random bytes give an equal message. A block
// that reduces to zero is not refused here; spake2_start filters it out.
Spake2Start spake2_start_with_random(Spake2Side side, ByteSpan password, ByteSpan id_a, ByteSpan id_b,
                                     std::span<const std::uint8_t, kSpake2RandomBytes> random) {
  ensure_sodium();
  Spake2State state;
  state.side_ = side;
  state.password_hash = sha256(password);
  state.id_a_hash = sha256(id_a);
  state.id_b_hash = sha256(id_b);
  state.password_scalar = password_scalar(password);
  crypto_core_ed25519_scalar_reduce(state.secret_scalar.data(), random.data());

  Point own_term{};
  Point blind_term{};
  if (!multiply(own_term, state.secret_scalar, kBase) ||
      !multiply(blind_term, state.password_scalar, own_blind(side)) ||
      crypto_core_ed25519_add(state.own_element.data(), own_term.data(), blind_term.data()) != 0)
    broken("SPAKE2 element arithmetic failed", "crypto_core_ed25519");
  wipe(own_term);
  wipe(blind_term);

  // The identities go in as A then B whichever side this is, since both ends must compute the tags
  // over the same bytes.
  state.context.assign(id_a.begin(), id_a.end());
  state.context.insert(state.context.end(), id_b.begin(), id_b.end());

  Spake2Message message{};
  message[0] = static_cast<std::uint8_t>(side);
  std::copy(state.own_element.begin(), state.own_element.end(), message.begin() + 1);
  return Spake2Start{std::move(state), message};
}

Spake2Start spake2_start(Spake2Side side, ByteSpan password, ByteSpan id_a, ByteSpan id_b) {
  ensure_sodium();
  std::array<std::uint8_t, kSpake2RandomBytes> random{};
  for (;;) {
    fill_secure_random(random);
    // A block that reduces to a zero scalar (odds about 2^-252) would send
    // the bare blinding term: draw again.
    Scalar x{};
    // This is the same reduction spake2_start_with_random applies, so a block accepted here gives
    // a nonzero secret scalar there.
    crypto_core_ed25519_scalar_reduce(x.data(), random.data());
    const bool usable = !is_zero(x);
    wipe(x);
    if (usable) break;
  }
  Spake2Start start = spake2_start_with_random(side, password, id_a, id_b, random);
  wipe(random);
  return start;
}

// The state is taken by value, so its secrets are wiped on every return path when the parameter is
// destroyed.
Result<Spake2Tags> spake2_finish(Spake2State state, ByteSpan peer_message) {
  ensure_sodium();
  if (peer_message.size() != kSpake2MessageBytes) return fail(CoreError::crypto());
  // A message carrying our own side's letter, such as our own one echoed back, is refused here.
  if (peer_message[0] != peer_letter(state.side_)) return fail(CoreError::crypto());
  Point peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Only canonical points of the prime-order subgroup other than the neutral
  // element are taken: an honest peer never sends anything else, and the odd
  // ones would only fail later at the tag check.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return fail(CoreError::crypto());

  Point blind{};
  Point unblinded{};
  Point shared{};
  // For side A the peer's element is y·B + w·N; subtracting w·N leaves y·B, and multiplying by x
  // gives x·y·B, which B reaches from its side as well. The last step calls libsodium directly
  // instead of multiply, so a zero scalar fails rather than yielding the neutral element.
  const bool ok = multiply(blind, state.password_scalar, peer_blind(state.side_)) &&
                  crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) == 0 &&
                  crypto_scalarmult_ed25519_noclamp(shared.data(), state.secret_scalar.data(), unblinded.data()) == 0;
  wipe(blind);
  wipe(unblinded);
  if (!ok) {
    wipe(shared);
    return fail(CoreError::crypto());
  }

  // SHA256(pw) ‖ SHA256(idA) ‖ SHA256(idB) ‖ A's element ‖ B's element ‖ K,
  // the peer's bytes as received.
  const Point& a_element = state.side_ == Spake2Side::A ? state.own_element : peer;
  // The elements are ordered by role, not as own and peer, or the two ends would hash different
  // transcripts.
  const Point& b_element = state.side_ == Spake2Side::A ? peer : state.own_element;
  Bytes transcript;
  // Six parts of 32 bytes make exactly 192, so the buffer never reallocates and leaves no stray
  // copy of the shared point.
  transcript.reserve(192);
  for (const Point* part : std::initializer_list<const Point*>{&state.password_hash, &state.id_a_hash,
                                                                &state.id_b_hash, &a_element, &b_element, &shared})
    transcript.insert(transcript.end(), part->begin(), part->end());
  Digest key = sha256(transcript);
  wipe(transcript);
  wipe(shared);

  Spake2Tags tags;
  // Both tags use the same key and context; only the label separates them, so one cannot be passed
  // off as the other.
  tags.host_tag = hmac_sha256(key, as_bytes(kHostLabel), state.context);
  tags.client_tag = hmac_sha256(key, as_bytes(kClientLabel), state.context);
  wipe(key);
  return tags;
}

}  // namespace lumivar::core::client
