#pragma once
// Host pinning: the host is trusted by the SHA-256 of the certificate it
// presents, not by a chain. The verifier records what it saw before it
// compares, so a caller whose handshake failed can still tell a pin mismatch
// from any other failure and show the host's real fingerprint.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/support/debug_text.h"
#include "core/support/sha256.h"

namespace lumivar::core::quic {

// SHA-256 of a certificate's DER bytes.
using Fingerprint = Sha256Digest;

// The observed-fingerprint slot shared by the verifier and its caller.
class ObservedSlot {
 public:
  void store(const Fingerprint& fp);
  std::optional<Fingerprint> load() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Fingerprint> value_;
};

class PinVerify {
 public:
  PinVerify(std::optional<Fingerprint> pin, std::shared_ptr<ObservedSlot> observed)
      : pin_(pin), observed_(std::move(observed)) {}

  // The check of the host's end-entity certificate: records its digest, then
  // accepts unless a pin is set and differs. Nothing else about the
  // certificate (issuer, names, validity, revocation) matters.
  bool accept(std::span<const std::uint8_t> end_entity_der) const;

  const std::optional<Fingerprint>& pin() const { return pin_; }
  const std::shared_ptr<ObservedSlot>& observed() const { return observed_; }

  DebugNode debug_node() const;

 private:
  std::optional<Fingerprint> pin_;
  std::shared_ptr<ObservedSlot> observed_;
};

}  // namespace lumivar::core::quic
