#pragma once
// Today's AVX2 encode, frozen as the benchmark's baseline. Run only where
// the processor has AVX2.

#include <cstdint>
#include <span>
#include <vector>

#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::bench {

// The transforms alone, for the engine's encoder.
const core::fec::gf16::Kernels& avx2_baseline_kernels();
// The whole encode: the recovery shards of `data` (equal, even lengths).
std::vector<std::vector<std::uint8_t>> avx2_baseline_encode(std::span<const std::vector<std::uint8_t>> data,
                                                            std::size_t recovery);

}  // namespace lumivar::bench
