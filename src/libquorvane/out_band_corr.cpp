// Out-of-band correction of one scan's radiances.
#include "quorvane.h"
#include "simd_dispatch.h"

#include <cstring>

namespace {

constexpr int kRowLength = 1285;

// Four pixels at a time (baseline, SSE2), eight (AVX2) or sixteen (AVX-512);
// each lane runs the single-precision operations of the scalar code in the
// same order, with no fused multiply-add, so every form gives the same bits.
typedef float Vec4 __attribute__((vector_size(16)));
typedef float Vec8 __attribute__((vector_size(32)));
typedef float Vec16 __attribute__((vector_size(64)));

// The steps below take and return the wide vectors only inside the wide
// forms, which inline them; no call passes one, so the ABI note is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class T>
inline T load(const float *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(float *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// The correction runs band by band in the order its values are needed, one
// pass over the row each: band 7 (with the final bands 0, 3 and 6), then
// band 5 from the corrected band 7 (with band 2), then band 4 from the
// corrected band 5 (with band 1).  Each pass has one division per pixel and
// no dependency between pixels, where a single pass would chain three.
// Single precision throughout, every literal a float and the sums
// bracketed in the fixed order.

// In-band fraction in / d.  A zero denominator has no fraction: all eight
// radiances 0 (a dark pixel at night) would give 0 / 0 = NaN, so the band
// keeps its radiance (fraction 1, and 0 stays 0).  A select per lane, so
// either form gives the same bits.
template <class T>
inline T in_band_fraction(T in, T d)
{
    const T one = T{} + 1.0f;
    return d == 0.0f ? one : in / d;
}

template <class T>
inline void band7(float *r0, float *r3, const float *r4, float *r6, float *r7, int j,
                  float band6_factor)
{
    const T l7 = load<T>(r7 + j);
    const T l0c = 0.9943f * load<T>(r0 + j);
    const T l3c = 0.9934f * load<T>(r3 + j);
    const T l6c = 0.9844f * load<T>(r6 + j);
    const T a4 = 0.9734f * load<T>(r4 + j);
    const T a7 = 0.9417f * l7;
    const T w = l6c * band6_factor;
    const T in7 = 1013.592f * a7;
    const T s = (((0.829f * l3c + 0.583f * l0c) + 6.251f * a4) + 13.533f * w) + in7;
    const T d7 = 9.374f * ((a7 - w) + a7) + s;
    store(r0 + j, l0c);
    store(r3 + j, l3c);
    store(r6 + j, l6c);
    store(r7 + j, l7 * in_band_fraction(in7, d7));
}

template <class T>
inline void band5(float *r2, float *r5, const float *r7, int j)
{
    const T l5 = load<T>(r5 + j);
    const T l2c = 0.993f * load<T>(r2 + j);
    const T in5 = 491.802f * (0.9856f * l5);
    const T d5 = 2.112f * load<T>(r7 + j) + (2.592f * l2c + in5);
    store(r2 + j, l2c);
    store(r5 + j, l5 * in_band_fraction(in5, d5));
}

template <class T>
inline void band4(float *r1, float *r4, const float *r5, int j)
{
    const T l4 = load<T>(r4 + j);
    const T l1c = 0.9949f * load<T>(r1 + j);
    const T in4 = 488.215f * (0.9734f * l4);
    const T d4 = 7.475f * load<T>(r5 + j) + (5.261f * l1c + in4);
    store(r1 + j, l1c);
    store(r4 + j, in_band_fraction(in4, d4) * l4);
}

// The three passes over n pixels, W at a time, the rest one by one.  The
// wider forms inline every step into their own target (flatten), so the
// wide vectors never cross a call.
template <class W, int kLanes>
inline void correct_rows(float *r0, float *r1, float *r2, float *r3, float *r4, float *r5,
                         float *r6, float *r7, int n, float band6_factor)
{
    int j;
    for (j = 0; j + kLanes <= n; j += kLanes) band7<W>(r0, r3, r4, r6, r7, j, band6_factor);
    for (; j < n; ++j) band7<float>(r0, r3, r4, r6, r7, j, band6_factor);
    for (j = 0; j + kLanes <= n; j += kLanes) band5<W>(r2, r5, r7, j);
    for (; j < n; ++j) band5<float>(r2, r5, r7, j);
    for (j = 0; j + kLanes <= n; j += kLanes) band4<W>(r1, r4, r5, j);
    for (; j < n; ++j) band4<float>(r1, r4, r5, j);
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
__attribute__((target("avx2"), flatten)) void correct_rows_avx2(float *const r[8], int n,
                                                                float band6_factor)
{
    correct_rows<Vec8, 8>(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], n, band6_factor);
}

__attribute__((target("avx2,avx512f"), flatten)) void
correct_rows_avx512(float *const r[8], int n, float band6_factor)
{
    correct_rows<Vec16, 16>(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], n, band6_factor);
}
#endif

}  // namespace

extern "C" int out_band_corr(float *rads, int32_t npix, float band6_factor)
{
    if (rads == nullptr || npix <= 0)
        return 0;
    // The array is always 8 rows of 1285; more pixels than a row holds would
    // run into the next row and past the end.
    const int n = npix < kRowLength ? npix : kRowLength;

    float *const r[8] = {rads,
                         rads + 1 * kRowLength,
                         rads + 2 * kRowLength,
                         rads + 3 * kRowLength,
                         rads + 4 * kRowLength,
                         rads + 5 * kRowLength,
                         rads + 6 * kRowLength,
                         rads + 7 * kRowLength};
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if (quorvane::detail::use_avx512()) {
        correct_rows_avx512(r, n, band6_factor);
        return 0;
    }
    if (quorvane::detail::use_avx2()) {
        correct_rows_avx2(r, n, band6_factor);
        return 0;
    }
#endif
    correct_rows<Vec4, 4>(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], n, band6_factor);
    return 0;
}
