#pragma once
// Licence texts kept in the program (generated from client/about/texts at
// build time).

#include <string_view>

namespace lumivar::client::about {

// The program's own licence.
std::string_view program_license();
// The licence notices of the open-source packages built into or linked by
// the program (other than the system libraries named in the About dialog).
std::string_view third_party_notices();

}  // namespace lumivar::client::about
