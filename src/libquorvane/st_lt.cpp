// st_lt: stray-light driver.  Picks the variant from the data type, passes
// the scan through and turns the handed-back scan's codes into flag bits.
#include "quorvane.h"
#include "simd_dispatch.h"
#include "stray_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace quorvane::detail;

// One call hands a scan to the full-resolution or the subsampled stray-light variant and, when a
// scan comes back, turns its per-pixel codes into flags. The codes pass through one static buffer,
// so calls must not run at the same time. The band-8 saturation and edge bits are computed here
// too, for callers elsewhere in the library. Both pixel loops are templates over a vector form,
// with the form chosen at run time.
constexpr short kStrayFlag = 256;

// Codes of the scan handed back; the larger variant's scan length.
int codes[kLacMaxPix];

// A code above 999 packs two distances and flags when dist reaches either: 3012 holds 3 and 12, so
// dist 5 flags it. Lower codes hold one distance, and kNoTarget (-10) fails the -9 bound whatever
// dist is.
bool is_flagged(int code, int dist)
{
    if (code <= 999)
        return code >= -9 && dist >= code;
    return dist >= code / 1000 || dist >= code % 1000;
}

// stray_band8_bits, pixel p's bits alone.
inline void band8_bits_at(const float *band8, int p, const StrayLevels &lv, uint64_t *saturated,
                          uint64_t *edges)
{
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (band8[p] > lv.knee)
        saturated[p / 64] |= bit;
    // Pixel 0 has no left neighbour, so its edge bit stays clear. A null edges skips the edge test
    // altogether.
    if (edges != nullptr && p > 0) {
        const EdgeKind e = classify_edge(band8[p - 1], band8[p], lv);
        if (e.rising || e.falling)
            edges[p / 64] |= bit;
    }
}

// stray_band8_bits in form Form: pixels 0 .. L - 1 alone (pixel 0 has no
// pair), then L from each multiple of L, the rest alone.
template <class Form>
inline void band8_bits(const float *band8, int npix, const StrayLevels &lv, uint64_t *saturated,
                       uint64_t *edges)
{
    constexpr int L = Form::L;
    // All kPixelWords words are cleared whatever npix is, so both arrays need that full length;
    // the steps below only OR bits in.
    std::fill_n(saturated, kPixelWords, uint64_t{0});
    if (edges != nullptr)
        std::fill_n(edges, kPixelWords, uint64_t{0});
    int p = 0;
    for (; p < L && p < npix; ++p) band8_bits_at(band8, p, lv, saturated, edges);
    // Starting at L keeps the read of band8[p - 1] in range and p a multiple of L. As L (4, 8 or
    // 16) divides 64, the L shifted bits always fit in one word. With npix 1285 and L 16, blocks
    // cover 16..1279 and the last five pixels go alone.
    for (; p + L <= npix; p += L) {
        saturated[p / 64] |= Form::above(band8 + p, lv.knee) << (p % 64);
        if (edges != nullptr)
            edges[p / 64] |= Form::edges(band8, p, lv) << (p % 64);
    }
    for (; p < npix; ++p) band8_bits_at(band8, p, lv, saturated, edges);
}

inline void add_flag(short *pixel_flags, int i)
{
    pixel_flags[i] = static_cast<short>(pixel_flags[i] + kStrayFlag);
}

// The stray-light flag of every pixel whose code is_flagged at dist, added
// to pixel_flags; L codes at a time where none of them carries two
// distances (code > 999), those one by one.
template <class Form>
inline void add_flags(const int *code, int npix, int dist, short *pixel_flags)
{
    constexpr int L = Form::L;
    int i = 0;
    for (; i + L <= npix; i += L) {
        const int64_t m = Form::flag_codes(code + i, dist);
        // A mask has at most 16 bits and so is never negative; the sign alone marks a block with a
        // two-distance code.
        if (m < 0) {
            for (int k = i; k < i + L; ++k)
                if (is_flagged(code[k], dist)) add_flag(pixel_flags, k);
            continue;
        }
        // Each turn takes the lowest set bit and clears it, so the cost follows the number of
        // flagged pixels.
        for (uint64_t bits = static_cast<uint64_t>(m); bits != 0; bits &= bits - 1)
            add_flag(pixel_flags, i + __builtin_ctzll(bits));
    }
    for (; i < npix; ++i)
        if (is_flagged(code[i], dist)) add_flag(pixel_flags, i);
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
// The target attribute must sit on a real function, into which flatten inlines the template and
// its vector steps. Call it only after use_avx2() says yes.
__attribute__((target("avx2"), flatten)) void band8_bits_avx2(const float *band8, int npix,
                                                              const StrayLevels &lv,
                                                              uint64_t *saturated, uint64_t *edges)
{
    band8_bits<Avx2>(band8, npix, lv, saturated, edges);
}
__attribute__((target("avx2,avx512f"), flatten)) void
band8_bits_avx512(const float *band8, int npix, const StrayLevels &lv, uint64_t *saturated,
                  uint64_t *edges)
{
    band8_bits<Avx512>(band8, npix, lv, saturated, edges);
}
__attribute__((target("avx2"), flatten)) void add_flags_avx2(const int *code, int npix, int dist,
                                                             short *pixel_flags)
{
    add_flags<Avx2>(code, npix, dist, pixel_flags);
}
__attribute__((target("avx2,avx512f"), flatten)) void
add_flags_avx512(const int *code, int npix, int dist, short *pixel_flags)
{
    add_flags<Avx512>(code, npix, dist, pixel_flags);
}
#endif

}  // namespace

void quorvane::detail::stray_band8_bits(const float *band8, int npix, const StrayLevels &lv,
                                        uint64_t *saturated, uint64_t *edges)
{
#if defined(QUORVANE_HAVE_AVX2_PATH)
    // Widest first: use_avx2() is also true for the 512-bit form, so the opposite order would
    // never reach this branch.
    if (use_avx512())
        return band8_bits_avx512(band8, npix, lv, saturated, edges);
    if (use_avx2())
        return band8_bits_avx2(band8, npix, lv, saturated, edges);
#endif
    band8_bits<Sse2>(band8, npix, lv, saturated, edges);
}

extern "C" int stray_light_corr(int *initial, int nscans, int npix, int line_in,
                                const char *dtype, short gain_index, float edge_frac,
                                float bright_frac, const float *knee_rads, float *l1b_data,
                                int *line_out, short *pixel_flags, const int *flag_dist)
{
    const bool subsampled = dtype != nullptr && std::strcmp(dtype, "GAC") == 0;
    // Rejecting here, before any write, also bounds npix for the memset and for codes.
    if (!stray_args_ok(npix, gain_index, subsampled ? kGacMaxPix : kLacMaxPix))
        return kStrayBadArgument;

    // Cleared before the variant runs, so a call that hands no scan back leaves zero flags, and
    // add_flag starts from 0.
    if (npix > 0)
        std::memset(pixel_flags, 0, static_cast<std::size_t>(npix) * sizeof(short));

    const int status =
        subsampled ? stray_light_gac(initial, nscans, npix, line_in, gain_index, edge_frac,
                                     bright_frac, knee_rads, l1b_data, line_out, codes)
                   : stray_light_lac(initial, nscans, npix, line_in, gain_index, edge_frac,
                                     bright_frac, knee_rads, l1b_data, line_out, codes);
    // Without a handed-back scan, codes may still hold an earlier call's values and must not be
    // read.
    if (status != 1)
        return status;

    int dist = *flag_dist;
    if (subsampled) {
        // Full-resolution pixels to subsampled ones, rounding a positive
        // remainder up: 1..4 -> 1, 5..8 -> 2.
        const int whole = dist / 4;
        // Division truncates toward zero: 10 gives 2 remainder 2, hence 3, while -3 gives 0 and is
        // not rounded up.
        dist = dist % 4 > 0 ? whole + 1 : whole;
    }
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if (use_avx512()) {
        add_flags_avx512(codes, npix, dist, pixel_flags);
        return 1;
    }
    if (use_avx2()) {
        add_flags_avx2(codes, npix, dist, pixel_flags);
        return 1;
    }
#endif
    add_flags<Sse2>(codes, npix, dist, pixel_flags);
    return 1;
}
