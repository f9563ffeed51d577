// Run-time choice of the pixel loops (calibration, out-of-band and
// stray-light corrections).  Internal.
#ifndef QUORVANE_SIMD_DISPATCH_H
#define QUORVANE_SIMD_DISPATCH_H

#include <cstdlib>
#include <cstring>

// The vector forms are written for GCC: its target attributes let a form's
// steps, which take and return vectors, be inlined into templates shared by
// every form.  Clang refuses such calls, so a clang build (the fuzzing
// build) has the baseline forms only, which give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define QUORVANE_HAVE_AVX2_PATH 1
#endif

namespace quorvane::detail {

// The forms of the pixel loops, narrowest first.  A loop without a form of
// its own for a width takes the next narrower one.
enum class SimdForm { baseline, avx2, avx512 };

// The decision, made once per process when first asked: the form, and the
// QUORVANE_SIMD value when the library does not know it (then ignored).
struct SimdChoice {
    SimdForm form;
    bool unknown_request;
    char request[64];  // the unknown value, cut to 63 bytes
};

// The widest form the processor (and the operating system, for the wider
// registers) supports, capped by the environment variable QUORVANE_SIMD
// when first asked: "baseline", "avx2" (also keeps the 512-bit registers
// unused) or "avx512" (no cap); unset or "" is no cap either, and any other
// value is reported (quorvane_simd_form) and ignored.  The tests run every
// form the machine has.  Decided once per process (a thread-safe static);
// every form gives the same bits.
inline const SimdChoice &simd_choice()
{
    static const SimdChoice chosen = [] {
        SimdChoice c{SimdForm::baseline, false, {}};
        const char *cap = std::getenv("QUORVANE_SIMD");
        if (cap != nullptr && cap[0] == '\0')
            cap = nullptr;
        if (cap != nullptr && std::strcmp(cap, "baseline") != 0 && std::strcmp(cap, "avx2") != 0 &&
            std::strcmp(cap, "avx512") != 0) {
            c.unknown_request = true;
            std::strncpy(c.request, cap, sizeof c.request - 1);
            cap = nullptr;
        }
#if defined(QUORVANE_HAVE_AVX2_PATH)
        if (cap != nullptr && std::strcmp(cap, "baseline") == 0)
            return c;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") == 0)
            return c;
        c.form = SimdForm::avx2;
        if (cap != nullptr && std::strcmp(cap, "avx2") == 0)
            return c;
        // libgcc's check includes the operating system's saving of the
        // 512-bit state (XCR0), as for AVX2's 256-bit state.
        if (__builtin_cpu_supports("avx512f") != 0)
            c.form = SimdForm::avx512;
#endif
        return c;
    }();
    return chosen;
}

inline SimdForm simd_form()
{
    return simd_choice().form;
}

inline bool use_avx2()
{
    return simd_form() >= SimdForm::avx2;
}

inline bool use_avx512()
{
    return simd_form() == SimdForm::avx512;
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
// Pixels per pass of the AVX2 loops: their lookup indices first, into a
// buffer of this many entries (a multiple of 16), then the pixels.
constexpr int kIndexChunk = 1296;

// Pixels of the next pass when `left` remain: a multiple of 8.
inline int index_chunk(int left)
{
    return left / 8 * 8 < kIndexChunk ? left / 8 * 8 : kIndexChunk;
}

// Lookup indices of n counts (n a multiple of 8, at most kIndexChunk):
// count - c in 16 bits, wrapping or (kSaturate) saturated, then clamped to
// 0..top.  An odd eight at the end takes the low half of one more step, so
// up to 8 entries past n are written, never past kIndexChunk.
template <bool kSaturate>
__attribute__((target("avx2"))) inline void clamped_indices(const short *counts, int n, short c,
                                                            short top, int16_t *index)
{
    const __m256i vc = _mm256_set1_epi16(c);
    const __m256i lo = _mm256_setzero_si256(), hi = _mm256_set1_epi16(top);
    for (int k = 0; k < n; k += 16) {
        __m256i v = n - k >= 16
                        ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + k))
                        : _mm256_zextsi128_si256(
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts + k)));
        v = kSaturate ? _mm256_subs_epi16(v, vc) : _mm256_sub_epi16(v, vc);
        _mm256_store_si256(reinterpret_cast<__m256i *>(index + k),
                           _mm256_min_epi16(_mm256_max_epi16(v, lo), hi));
    }
}
#endif

}  // namespace quorvane::detail

#endif
