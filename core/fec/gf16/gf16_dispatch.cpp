/*
 * Chooses which set of GF(2^16) kernels runs on this CPU. Support is probed with the compiler's
 * CPU feature builtins on x86-64, while other targets offer only the scalar level. best_simd_level
 * gives a level that kernels_for accepts; a level picked by hand should be tested with
 * simd_level_supported first, because kernels_for aborts on an unsupported one.
 */
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::core::fec::gf16 {

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::Ssse3:
      return "ssse3";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
    case SimdLevel::Avx512Gfni:
      return "avx512-gfni";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

bool simd_level_supported(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return true;
#if defined(__x86_64__)
    case SimdLevel::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case SimdLevel::Avx2:
      return __builtin_cpu_supports("avx2");
    case SimdLevel::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case SimdLevel::Avx512Gfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
#else
    default:
      return false;
#endif
  }
  return false;
}

SimdLevel best_simd_level() {
  // Probed on the first call only; initialisation of a function-local static is thread-safe.
  static const SimdLevel best = [] {
    // Order matters: a CPU that passes the Avx512Gfni test also passes the Avx512 one, so with
    // Avx512 first the GFNI kernels would never be picked.
    for (SimdLevel level : {SimdLevel::Avx512Gfni, SimdLevel::Avx512, SimdLevel::Avx2, SimdLevel::Ssse3}) {
      if (simd_level_supported(level)) return level;
    }
    return SimdLevel::Scalar;
  }();
  return best;
}

const Kernels& kernels_for(SimdLevel level) {
  if (!simd_level_supported(level)) {
    // Running another level's instructions would fault later, far from the cause.
    std::fprintf(stderr, "gf16: SIMD level %s is not supported by this CPU\n", simd_level_name(level));
    std::abort();
  }
  switch (level) {
#if defined(__x86_64__)
    case SimdLevel::Ssse3:
      return ssse3_kernels();
    case SimdLevel::Avx2:
      return avx2_kernels();
    case SimdLevel::Avx512:
      return avx512_kernels();
    case SimdLevel::Avx512Gfni:
      return avx512_gfni_kernels();
#endif
    // Scalar lands here, and off x86-64 it is the only level that gets past the check above.
    default:
      return scalar_kernels();
  }
}

}  // namespace lumivar::core::fec::gf16
