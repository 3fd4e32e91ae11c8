#pragma once
// Overwrites key material with zeros by a write the compiler may not drop,
// even when the memory is about to be freed.

#include <cstddef>
#include <cstring>
#include <string>

namespace lumivar::core {

inline void wipe_secret(void* data, std::size_t size) { explicit_bzero(data, size); }

// The whole buffer a string owns, its spare capacity included.
inline void wipe_secret(std::string& text) {
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace lumivar::core
