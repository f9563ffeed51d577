// Run-time choice of the pixel loops of the two calibration entries.
// Internal.
#ifndef QUORVANE_SIMD_DISPATCH_H
#define QUORVANE_SIMD_DISPATCH_H

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVANE_HAVE_AVX2_PATH 1
#endif

namespace quorvane::detail {

// Whether the pixel loops take their AVX2 form: where the processor (and
// the operating system, for the 256-bit registers) supports AVX2, unless the
// environment variable QUORVANE_SIMD is "baseline" when first asked, which
// the tests use to run both forms on one machine.  Decided once per process
// (a thread-safe static); both forms give the same bits.
inline bool use_avx2()
{
#if defined(QUORVANE_HAVE_AVX2_PATH)
    static const bool chosen = [] {
        const char *force = std::getenv("QUORVANE_SIMD");
        if (force != nullptr && std::strcmp(force, "baseline") == 0) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return chosen;
#else
    return false;
#endif
}

}  // namespace quorvane::detail

#endif
