#pragma once
// A fuzz target's own invariants: a broken one aborts, so libFuzzer keeps the
// input that broke it just as it does for a sanitizer report.
#include <cstdlib>

namespace lumivar::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace lumivar::fuzz
