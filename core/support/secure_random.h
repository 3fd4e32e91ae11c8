#pragma once
// Random bytes fit for keys, from the operating system's generator.

#include <cstdint>
#include <span>

namespace lumivar::core {

// Fills `out`; a random source that fails is a broken process: this aborts.
void fill_secure_random(std::span<std::uint8_t> out);

}  // namespace lumivar::core
