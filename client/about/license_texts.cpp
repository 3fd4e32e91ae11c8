/*
 * Gives access to the embedded licence texts as string views, without copying them.
 */
#include "client/about/license_texts.h"

#include <cstddef>

namespace lumivar::client::about {

namespace embedded {
// A const object at namespace scope is local to its source file unless declared extern, so these
// declarations need the keyword to reach the arrays.
extern const unsigned char k_program_license[];
extern const std::size_t k_program_license_size;
extern const unsigned char k_third_party_notices[];
extern const std::size_t k_third_party_notices_size;
}  // namespace embedded

namespace {
std::string_view text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}
}  // namespace

std::string_view program_license() { return text(embedded::k_program_license, embedded::k_program_license_size); }

std::string_view third_party_notices() {
  return text(embedded::k_third_party_notices, embedded::k_third_party_notices_size);
}

}  // namespace lumivar::client::about
