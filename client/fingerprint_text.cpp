/*
 * Converts through the core hex helpers; parsing also compares the decoded length with the array's
 * size, so the copy can neither overrun nor leave bytes unset.
 */
#include "client/fingerprint_text.h"

#include <algorithm>

#include "core/support/hex.h"

namespace lumivar::client {

std::optional<Fingerprint> parse_fp_hex(std::string_view text) {
  Fingerprint fp{};
  const auto bytes = core::from_hex(text);
  if (!bytes || bytes->size() != fp.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return fp;
}

std::string fp_to_hex(const Fingerprint& fp) { return core::to_hex(fp); }

}  // namespace lumivar::client
