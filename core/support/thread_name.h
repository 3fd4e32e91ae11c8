#pragma once
// Thread names as the kernel shows them (ps, top, /proc/<pid>/task/*/comm).

#include <cstddef>
#include <string_view>

namespace lumivar::core {

// The kernel keeps 15 bytes of a thread name; the rest is cut off.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the calling thread, cut to kMaxThreadNameBytes.
void name_this_thread(std::string_view name);

}  // namespace lumivar::core
