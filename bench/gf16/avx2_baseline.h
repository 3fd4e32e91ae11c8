#pragma once
// Today's AVX2 transforms, frozen as the benchmark's baseline.

#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::bench {

// Run only where the processor has AVX2.
const core::fec::gf16::Kernels& avx2_baseline_kernels();

}  // namespace lumivar::bench
