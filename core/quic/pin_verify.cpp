#include "core/quic/pin_verify.h"

#include <format>
#include <string>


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

void ObservedSlot::store(const Fingerprint& fp) {
  std::lock_guard lock(mutex_);
  value_ = fp;
}

std::optional<Fingerprint> ObservedSlot::load() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool PinVerify::accept(std::span<const std::uint8_t> end_entity_der) const {
  const Fingerprint seen = sha256(end_entity_der);
  observed_->store(seen);
  if (pin_ && !constant_time_equal(*pin_, seen)) return false;
  return true;
}

DebugNode PinVerify::debug_node() const {
  // The slot is shown the way a mutex renders: its data inside a record.
  DebugNode observed = DebugNode::record("Mutex", {{"data", optional_node(observed_->load())}});
  return DebugNode::record("PinVerify", {{"pin", optional_node(pin_)}, {"observed", std::move(observed)}});
}

}  // namespace lumivar::core::quic
