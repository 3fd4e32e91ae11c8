#pragma once
// Overwrites key material with zeros by a write the compiler may not drop,
// even when the memory is about to be freed.

#include <cstddef>
#include <cstring>

namespace lumivar::core::packet {

inline void wipe_secret(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace lumivar::core::packet
