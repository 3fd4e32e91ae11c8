#include "core/quic/pin_verify.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <format>
#include <string>

#include "core/support/log.h"

namespace lumivar::core::quic {

namespace {
DebugNode bytes_node(const Fingerprint& fp) {
  // A byte array renders as a bracketed list of decimal values.
  std::string text = "[";
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(fp[i]);
  }
  text += "]";
  return DebugNode::raw(std::move(text));
}

DebugNode optional_node(const std::optional<Fingerprint>& fp) {
  if (!fp) return DebugNode::raw("None");
  return DebugNode::tuple("Some", {bytes_node(*fp)});
}
}  // namespace

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data()) != 0) {
    log::fatal("lumivar_core::quic", "SHA-256 unavailable");
  }
  return out;
}

void ObservedSlot::store(const Fingerprint& fp) {
  std::lock_guard lock(mutex_);
  value_ = fp;
}

std::optional<Fingerprint> ObservedSlot::load() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool fingerprints_equal(const Fingerprint& a, const Fingerprint& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool PinVerify::accept(std::span<const std::uint8_t> end_entity_der) const {
  const Fingerprint seen = sha256_fingerprint(end_entity_der);
  observed_->store(seen);
  if (pin_ && !fingerprints_equal(*pin_, seen)) return false;
  return true;
}

DebugNode PinVerify::debug_node() const {
  // The slot is shown the way a mutex renders: its data inside a record.
  DebugNode observed = DebugNode::record("Mutex", {{"data", optional_node(observed_->load())}});
  return DebugNode::record("PinVerify", {{"pin", optional_node(pin_)}, {"observed", std::move(observed)}});
}

}  // namespace lumivar::core::quic
