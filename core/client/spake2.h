#pragma once
// SPAKE2 over the Ed25519 group, interoperating with the host, and the two
// key-confirmation tags of PIN pairing. The client is always side A; side B
// exists for the host side of tests and tools.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/client/control_frame.h"
#include "core/support/core_error.h"
#include "core/support/sha256.h"

namespace lumivar::core::client {

inline constexpr std::size_t kSpake2MessageBytes = 33;
inline constexpr std::size_t kSpake2RandomBytes = 64;

enum class Spake2Side : std::uint8_t { A = 'A', B = 'B' };

using Spake2Message = std::array<std::uint8_t, kSpake2MessageBytes>;
using Digest = std::array<std::uint8_t, 32>;

class Spake2State;
struct Spake2Start;
struct Spake2Tags;

// One side's secret state between start and finish. Move-only; it wipes its
// secrets when it goes, and finishing consumes it.
class Spake2State {
 public:
  Spake2State(Spake2State&& other) noexcept;
  Spake2State& operator=(Spake2State&& other) noexcept;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;
  ~Spake2State();

  Spake2Side side() const { return side_; }

 private:
  friend Spake2Start spake2_start_with_random(Spake2Side, ByteSpan, ByteSpan, ByteSpan,
                                              std::span<const std::uint8_t, kSpake2RandomBytes>);
  friend Result<Spake2Tags> spake2_finish(Spake2State, ByteSpan);
  Spake2State() = default;
  void wipe();

  Spake2Side side_ = Spake2Side::A;
  Digest password_hash{};             // SHA-256 of the password
  Digest id_a_hash{};                 // SHA-256 of identity A
  Digest id_b_hash{};                 // SHA-256 of identity B
  std::array<std::uint8_t, 32> password_scalar{};
  std::array<std::uint8_t, 32> secret_scalar{};
  std::array<std::uint8_t, 32> own_element{};
  Bytes context;                      // identity A then identity B
};

struct Spake2Start {
  Spake2State state;
  Spake2Message message;  // side byte, then the 32-byte element
};

struct Spake2Tags {
  Digest host_tag{};
  Digest client_tag{};
};

// The secret scalar comes from the OS random source; a failing source stops
// the calling thread with a message.
Spake2Start spake2_start(Spake2Side side, ByteSpan password, ByteSpan id_a, ByteSpan id_b);

// The same with the 64 random bytes given: for known-answer tests only.
Spake2Start spake2_start_with_random(Spake2Side side, ByteSpan password, ByteSpan id_a, ByteSpan id_b,
                                     std::span<const std::uint8_t, kSpake2RandomBytes> random);

// Crypto when the peer message is not 33 bytes, does not carry the other
// side's letter, or its element is not a canonical point of the prime-order
// subgroup (or leads to the neutral element).
Result<Spake2Tags> spake2_finish(Spake2State state, ByteSpan peer_message);

// The host must prove the key before the client sends its own tag: Crypto
// unless `received` equals the expected host tag (compared in constant time).
Result<void> check_host_tag(const Spake2Tags& expected, std::span<const std::uint8_t, 32> received);

// HMAC-SHA-256 under `key` over `label` followed by `message`.
Digest hmac_sha256(ByteSpan key, ByteSpan label, ByteSpan message);

}  // namespace lumivar::core::client
