// Pieces shared by the full-resolution (lac_st) and subsampled (gac_st)
// stray-light variants: argument limits, thresholds, edge tests, the control
// flow of the along-scan edge sweep and the window of scans with its slot
// loading and hand-back.  The marking and correcting steps that differ
// between the variants are supplied by each unit.
#ifndef QUORVANE_STRAY_INTERNAL_H
#define QUORVANE_STRAY_INTERNAL_H

#include "simd_dispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::detail {

constexpr int kStrayBands = 8;
constexpr int kLacMaxPix = 1285;
constexpr int kGacMaxPix = 248;

// Status of a variant call rejected before it touches any state.
constexpr int kStrayBadArgument = -1;
constexpr int kStrayNoScene = -2;

// Code of a pixel with no bright target near.
constexpr int kNoTarget = -10;

inline bool stray_args_ok(int npix, short gain_index, int max_pix)
{
    return npix >= 0 && npix <= max_pix && gain_index >= 0 && gain_index <= 3;
}

// Band-8 levels of one scan, single precision.
struct StrayLevels {
    float knee;    // above it a pixel is saturated (bright on its own)
    float bright;  // the bright side of an edge must exceed it
    float low;     // a run ends before the first pixel below it
    float edge_frac;
};

inline StrayLevels stray_levels(const float *knee_rads, short gain_index, float edge_frac,
                                float bright_frac)
{
    StrayLevels lv;
    // knee_rads is [8][4][5]; gain_index has been checked to be 0..3.
    lv.knee = knee_rads[(7 * 4 + gain_index) * 5 + 1];
    lv.bright = bright_frac * lv.knee;
    lv.low = 1.25f * 1.09f;
    lv.edge_frac = edge_frac;
    return lv;
}

struct EdgeKind {
    bool rising;
    bool falling;
};

// Classifies the pair (p-1, p) from its band-8 radiances a = L(p-1), b = L(p).
// Every step and comparison in float; comparisons strict, so a NaN radiance
// or fraction gives neither edge.
inline EdgeKind classify_edge(float a, float b, const StrayLevels &lv)
{
    const float delta = b - a;
    const float side = delta > 0.0f ? b : a;
    const float t_scaled = (side - 1.09f) * lv.edge_frac;
    const float t_floor = 1.09f * lv.edge_frac;
    const float t = t_scaled > t_floor ? t_scaled : t_floor;
    return {delta > t && b > lv.bright, -delta > t && a > lv.bright};
}

// The pixel loops' three forms, each a set of steps over L pixels: Sse2
// (the baseline, L = 4), Avx2 (8) and Avx512 (16).  Every lane does the
// scalar comparisons and single-precision steps in the scalar order (no
// fused multiply-add), so every form gives the same bits.  A form's loop is
// a template over the form, instantiated in a function compiled for its
// target that inlines (flatten) the steps.  Bit k of a step's result is
// pixel p0 + k.
//   positive(code)          codes > 0
//   above(x, level)         x > level
//   edges(band8, p0, lv)    pairs (p - 1, p) classify_edge finds rising or
//                           falling, p = p0 .. p0 + L - 1 (p0 >= 1)
//   flag_codes(code, dist)  codes c <= 999 with -9 <= c <= dist; -1 when
//                           any of the L codes is above 999
//   Bands, load8(p), zero8(), muladd8(s, t, v) = s + t * v, div8(s, w),
//   store8(p, v)            the eight bands of one pixel and their steps
// A wide vector never crosses a call (the form's loop inlines the steps), so
// the ABI note on passing one is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
struct Sse2 {
    static constexpr int L = 4;
    struct Bands {
        __m128 lo, hi;
    };
    static Bands load8(const float *p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
    static Bands zero8() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
    static Bands muladd8(Bands s, Bands t, Bands v)
    {
        return {_mm_add_ps(s.lo, _mm_mul_ps(t.lo, v.lo)), _mm_add_ps(s.hi, _mm_mul_ps(t.hi, v.hi))};
    }
    static Bands div8(Bands s, Bands w) { return {_mm_div_ps(s.lo, w.lo), _mm_div_ps(s.hi, w.hi)}; }
    static void store8(float *p, Bands v)
    {
        _mm_storeu_ps(p, v.lo);
        _mm_storeu_ps(p + 4, v.hi);
    }
    // Pixels p .. p + kCopy - 1 of the eight band rows, pixel-major into
    // dst (kStrayBands values a pixel): a copy, bit for bit.
    static constexpr int kCopy = 4;
    static void transpose(const float *const row[kStrayBands], int p, float *dst)
    {
        for (int h = 0; h < 2; ++h) {
            __m128 r0 = _mm_loadu_ps(row[4 * h] + p), r1 = _mm_loadu_ps(row[4 * h + 1] + p);
            __m128 r2 = _mm_loadu_ps(row[4 * h + 2] + p), r3 = _mm_loadu_ps(row[4 * h + 3] + p);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst + 4 * h, r0);
            _mm_storeu_ps(dst + kStrayBands + 4 * h, r1);
            _mm_storeu_ps(dst + 2 * kStrayBands + 4 * h, r2);
            _mm_storeu_ps(dst + 3 * kStrayBands + 4 * h, r3);
        }
    }
    static uint64_t positive(const int *code)
    {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(code));
        return static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(c, _mm_setzero_si128()))));
    }
    static uint64_t above(const float *x, float level)
    {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(x), _mm_set1_ps(level))));
    }
    static uint64_t edges(const float *band8, int p0, const StrayLevels &lv)
    {
        const __m128 a = _mm_loadu_ps(band8 + p0 - 1), b = _mm_loadu_ps(band8 + p0);
        const __m128 bright = _mm_set1_ps(lv.bright);
        const __m128 delta = _mm_sub_ps(b, a);
        const __m128 up = _mm_cmpgt_ps(delta, _mm_setzero_ps());
        const __m128 side = _mm_or_ps(_mm_and_ps(up, b), _mm_andnot_ps(up, a));
        const __m128 t_scaled = _mm_mul_ps(_mm_sub_ps(side, _mm_set1_ps(1.09f)), _mm_set1_ps(lv.edge_frac));
        // max(x, y) is x > y ? x : y, NaN and signed zeros included.
        const __m128 t = _mm_max_ps(t_scaled, _mm_set1_ps(1.09f * lv.edge_frac));
        const __m128 neg = _mm_xor_ps(delta, _mm_set1_ps(-0.0f));
        const __m128 rising = _mm_and_ps(_mm_cmpgt_ps(delta, t), _mm_cmpgt_ps(b, bright));
        const __m128 falling = _mm_and_ps(_mm_cmpgt_ps(neg, t), _mm_cmpgt_ps(a, bright));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_or_ps(rising, falling)));
    }
    static int64_t flag_codes(const int *code, int dist)
    {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(code));
        if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(c, _mm_set1_epi32(999)))) != 0)
            return -1;
        const __m128i in = _mm_andnot_si128(_mm_cmpgt_epi32(c, _mm_set1_epi32(dist)),
                                            _mm_cmpgt_epi32(c, _mm_set1_epi32(-10)));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(in)));
    }
};

#if defined(QUORVANE_HAVE_AVX2_PATH)
struct Avx2 {
    static constexpr int L = 8;
    using Bands = __m256;
    __attribute__((target("avx2"))) static Bands load8(const float *p) { return _mm256_loadu_ps(p); }
    __attribute__((target("avx2"))) static Bands zero8() { return _mm256_setzero_ps(); }
    __attribute__((target("avx2"))) static Bands muladd8(Bands s, Bands t, Bands v)
    {
        return _mm256_add_ps(s, _mm256_mul_ps(t, v));
    }
    __attribute__((target("avx2"))) static Bands div8(Bands s, Bands w) { return _mm256_div_ps(s, w); }
    __attribute__((target("avx2"))) static void store8(float *p, Bands v) { _mm256_storeu_ps(p, v); }
    static constexpr int kCopy = 8;
    __attribute__((target("avx2"))) static void transpose(const float *const row[kStrayBands],
                                                          int p, float *dst)
    {
        __m256 r[kStrayBands], t[kStrayBands], u[kStrayBands];
        for (int b = 0; b < kStrayBands; ++b) r[b] = _mm256_loadu_ps(row[b] + p);
        for (int b = 0; b < kStrayBands; b += 2) {
            t[b] = _mm256_unpacklo_ps(r[b], r[b + 1]);
            t[b + 1] = _mm256_unpackhi_ps(r[b], r[b + 1]);
        }
        for (int b = 0; b < kStrayBands; b += 4) {
            u[b] = _mm256_shuffle_ps(t[b], t[b + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[b + 1] = _mm256_shuffle_ps(t[b], t[b + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[b + 2] = _mm256_shuffle_ps(t[b + 1], t[b + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[b + 3] = _mm256_shuffle_ps(t[b + 1], t[b + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_ps(dst + k * kStrayBands, _mm256_permute2f128_ps(u[k], u[k + 4], 0x20));
            _mm256_storeu_ps(dst + (k + 4) * kStrayBands,
                             _mm256_permute2f128_ps(u[k], u[k + 4], 0x31));
        }
    }
    __attribute__((target("avx2"))) static uint64_t positive(const int *code)
    {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(code));
        return static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(c, _mm256_setzero_si256()))));
    }
    __attribute__((target("avx2"))) static uint64_t above(const float *x, float level)
    {
        return static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(x), _mm256_set1_ps(level), _CMP_GT_OQ)));
    }
    __attribute__((target("avx2"))) static uint64_t edges(const float *band8, int p0,
                                                          const StrayLevels &lv)
    {
        const __m256 a = _mm256_loadu_ps(band8 + p0 - 1), b = _mm256_loadu_ps(band8 + p0);
        const __m256 bright = _mm256_set1_ps(lv.bright);
        const __m256 delta = _mm256_sub_ps(b, a);
        const __m256 side = _mm256_blendv_ps(a, b, _mm256_cmp_ps(delta, _mm256_setzero_ps(), _CMP_GT_OQ));
        const __m256 t_scaled =
            _mm256_mul_ps(_mm256_sub_ps(side, _mm256_set1_ps(1.09f)), _mm256_set1_ps(lv.edge_frac));
        const __m256 t = _mm256_max_ps(t_scaled, _mm256_set1_ps(1.09f * lv.edge_frac));
        const __m256 neg = _mm256_xor_ps(delta, _mm256_set1_ps(-0.0f));
        const __m256 rising = _mm256_and_ps(_mm256_cmp_ps(delta, t, _CMP_GT_OQ),
                                            _mm256_cmp_ps(b, bright, _CMP_GT_OQ));
        const __m256 falling = _mm256_and_ps(_mm256_cmp_ps(neg, t, _CMP_GT_OQ),
                                             _mm256_cmp_ps(a, bright, _CMP_GT_OQ));
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(rising, falling)));
    }
    __attribute__((target("avx2"))) static int64_t flag_codes(const int *code, int dist)
    {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(code));
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(999)), _mm256_set1_epi32(-1)))
            return -1;
        const __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(dist)),
                                               _mm256_cmpgt_epi32(c, _mm256_set1_epi32(-10)));
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(in)));
    }
};

// Eight bands fill 256 bits: the AVX2 steps serve them.
struct Avx512 : Avx2 {
    static constexpr int L = 16;
    __attribute__((target("avx2,avx512f"))) static uint64_t positive(const int *code)
    {
        return _mm512_cmpgt_epi32_mask(_mm512_loadu_si512(code), _mm512_setzero_si512());
    }
    __attribute__((target("avx2,avx512f"))) static uint64_t above(const float *x, float level)
    {
        return _mm512_cmp_ps_mask(_mm512_loadu_ps(x), _mm512_set1_ps(level), _CMP_GT_OQ);
    }
    __attribute__((target("avx2,avx512f"))) static uint64_t edges(const float *band8, int p0,
                                                                  const StrayLevels &lv)
    {
        const __m512 a = _mm512_loadu_ps(band8 + p0 - 1), b = _mm512_loadu_ps(band8 + p0);
        const __m512 bright = _mm512_set1_ps(lv.bright);
        const __m512 delta = _mm512_sub_ps(b, a);
        const __m512 side =
            _mm512_mask_blend_ps(_mm512_cmp_ps_mask(delta, _mm512_setzero_ps(), _CMP_GT_OQ), a, b);
        const __m512 t_scaled =
            _mm512_mul_ps(_mm512_sub_ps(side, _mm512_set1_ps(1.09f)), _mm512_set1_ps(lv.edge_frac));
        const __m512 t_floor = _mm512_set1_ps(1.09f * lv.edge_frac);
        const __m512 t = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t_scaled, t_floor, _CMP_GT_OQ),
                                              t_floor, t_scaled);
        // 0 - delta, not -delta (no 512-bit xor in AVX-512F): they differ
        // only in the sign of a zero or a NaN, which no comparison sees.
        const __m512 neg = _mm512_sub_ps(_mm512_setzero_ps(), delta);
        const __mmask16 rising = _mm512_cmp_ps_mask(delta, t, _CMP_GT_OQ) &
                                 _mm512_cmp_ps_mask(b, bright, _CMP_GT_OQ);
        const __mmask16 falling = _mm512_cmp_ps_mask(neg, t, _CMP_GT_OQ) &
                                  _mm512_cmp_ps_mask(a, bright, _CMP_GT_OQ);
        return static_cast<uint64_t>(rising | falling);
    }
    __attribute__((target("avx2,avx512f"))) static int64_t flag_codes(const int *code, int dist)
    {
        const __m512i c = _mm512_loadu_si512(code);
        if (_mm512_cmpgt_epi32_mask(c, _mm512_set1_epi32(999)) != 0)
            return -1;
        return _mm512_cmpgt_epi32_mask(c, _mm512_set1_epi32(-10)) &
               _mm512_cmple_epi32_mask(c, _mm512_set1_epi32(dist));
    }
};
#endif

// Bit sets over the pixels of one scan, 64 pixels a word.
constexpr int kPixelWords = (kLacMaxPix + 63) / 64;

// The smallest p in [from, end) whose bit is set, or end.
inline int next_set_bit(const uint64_t *bits, int from, int end)
{
    if (from >= end)
        return end;
    int w = from / 64;
    uint64_t word = bits[w] & (~uint64_t{0} << (from % 64));
    const int last_word = (end - 1) / 64;
    while (word == 0) {
        if (++w > last_word)
            return end;
        word = bits[w];
    }
    const int p = w * 64 + __builtin_ctzll(word);
    return p < end ? p : end;
}

// f(from, to) for every run of consecutive set bits from..to below end, in
// increasing order.
template <class F>
inline void for_each_set_run(const uint64_t *bits, int end, F &&f)
{
    for (int from = next_set_bit(bits, 0, end); from < end;) {
        int to = from;
        while (to + 1 < end && (bits[(to + 1) / 64] >> ((to + 1) % 64) & 1) != 0) {
            // The rest of this word's run at once.
            const int shift = (to + 1) % 64;
            const uint64_t clear = ~(bits[(to + 1) / 64] >> shift);
            const int ones = clear == 0 ? 64 - shift : __builtin_ctzll(clear);
            to = std::min(to + std::min(ones, 64 - shift), end - 1);
        }
        f(from, to);
        from = next_set_bit(bits, to + 1, end);
    }
}

// Band 8 of one scan (npix pixels, at most kLacMaxPix) against the levels,
// in the widest form the processor has (every form the same bits): bit p of
// saturated is set when L(p) > knee, bit p of edges when classify_edge finds
// the pair (p - 1, p) rising or falling (never for p = 0).  Bits from npix
// to the end of the last word are clear.  Defined in st_lt.
void stray_band8_bits(const float *band8, int npix, const StrayLevels &lv, uint64_t *saturated,
                      uint64_t *edges);

// Codes from..to of a neighbour scan near a bright target: every one but a
// target's own (0) becomes -1.  Four at a time in SSE2, the rest alone.
inline void mark_near(int *code, int from, int to)
{
    int q = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; q + 3 <= to; q += 4) {
        __m128i *at = reinterpret_cast<__m128i *>(code + q);
        // -1 where the code is not 0, 0 where it is.
        _mm_storeu_si128(at, _mm_xor_si128(_mm_cmpeq_epi32(_mm_loadu_si128(at), zero),
                                           _mm_set1_epi32(-1)));
    }
#endif
    for (; q <= to; ++q)
        code[q] = code[q] != 0 ? -1 : 0;
}

// End of a run starting at s: the last pixel q before the first r > s that
// leaves a bright region and either drops below the low level or falls, or
// -1 when the run reaches the last pixel.  flags and band8 hold npix = last+1
// entries.
inline int stray_run_end(const int *flags, const float *band8, int s, int last,
                         const StrayLevels &lv)
{
    for (int r = s + 1; r <= last; ++r) {
        const int q = r - 1;
        if (flags[q] == 0 && flags[r] == 0)
            continue;
        if (band8[r] < lv.low)
            return q;
        if (classify_edge(band8[q], band8[r], lv).falling)
            return q;
    }
    return -1;
}

// Start of a run found by a falling edge alone that ends at end: end itself
// when it is below the low level, else the last pixel left of it below the
// low level (which joins the run), else pixel 0.
inline int stray_falling_run_start(const float *band8, int end, const StrayLevels &lv)
{
    if (band8[end] < lv.low)
        return end;
    for (int q = end - 1; q >= 0; --q)
        if (band8[q] < lv.low)
            return q;
    return 0;
}

// Edge sweep along one scan.  Marker supplies
//   left_of_rise(p)       pixels left of a run that starts at p on a rising edge
//   right_of_rise(e)      pixels right of such a run, which ends at e
//   right_of_fall(e)      pixels right of a run found by a falling edge alone
//   mark_run(start, end)  the run itself and its marks in the neighbour scans
//   next_pair(p)          the first pair (q - 1, q), q >= p, that may be an
//                         edge: p itself, or the next one classify_edge finds
//                         rising or falling when band 8 stays as it is
// flags and band8 are read live, so a marker may change them between runs.
// Every run lies in [0, last] and the pair scan resumes right of the run, so
// the sweep ends after at most npix runs.
template <class Marker>
void stray_edge_sweep(int *flags, const float *band8, int last, const StrayLevels &lv,
                      int &rt_edge_found, Marker &marker)
{
    rt_edge_found = 0;
    if (last <= 0)
        return;

    int s = 0;
    int start = 0;
    int end = 0;
    bool have_run = false;
    if (flags[0] == 0) {
        start = 0;
        end = stray_run_end(flags, band8, 0, last, lv);
        if (end >= 0)
            marker.right_of_rise(end);
        else
            end = last;
        have_run = true;
    }

    for (;;) {
        if (have_run) {
            marker.mark_run(start, end);
            rt_edge_found = 1;
            if (end + 2 > last)
                return;
            s = end + 1;
            have_run = false;
        }
        for (int p = marker.next_pair(s + 1); p <= last && !have_run;
             p = marker.next_pair(p + 1)) {
            if (flags[p - 1] == 0 && flags[p] == 0)
                continue;
            const EdgeKind edge = classify_edge(band8[p - 1], band8[p], lv);
            if (edge.rising && !edge.falling) {
                marker.left_of_rise(p);
                start = p;
                end = stray_run_end(flags, band8, p, last, lv);
                if (end >= 0)
                    marker.right_of_rise(end);
                else
                    end = last;
                have_run = true;
            } else if (edge.falling && (rt_edge_found == 0 || edge.rising)) {
                end = p - 1;
                start = stray_falling_run_start(band8, end, lv);
                marker.right_of_fall(end);
                have_run = true;
            }
        }
        if (!have_run)
            return;
    }
}

// The window of 2 * kHalf + 1 scans a variant corrects over: the scan being
// corrected, kHalf before it and kHalf after it, each in a slot of its own.
// One object per variant, at namespace scope in its unit (zero at load and
// shared by every call).  The first kHalf calls of a scene only load; each
// later call loads the next scan (while the scene has one), corrects the
// middle scan and hands back the oldest one, so a scan comes back 2 * kHalf
// calls after it went in.
template <int kHalf, int kMaxPix>
struct StrayWindow {
    static constexpr int kSlots = 2 * kHalf + 1;

    float l1b[kStrayBands][kSlots][kMaxPix];
    int flags[kSlots][kMaxPix];
    int line_no[kSlots];
    // Slot numbers 1..kSlots of the scans kHalf before the middle one
    // (at[0]) to kHalf after it (at[2 * kHalf]); 0 only before the first
    // scene, or for a scan after the middle one not loaded yet.
    int at[kSlots];
    int prev_scans, next_scans, scans_done, rt_edge_found;

    // Slot index (0-based) of the scan `offset` places from the middle one.
    int slot(int offset) const { return at[kHalf + offset] - 1; }

    void load_slot(int s, int npix, int line_in, const float *l1b_data)
    {
        line_no[s] = line_in;
        if (npix <= 0)
            return;
        const std::size_t row = static_cast<std::size_t>(npix);
        for (int b = 0; b < kStrayBands; ++b)
            std::memcpy(l1b[b][s], l1b_data + b * row, row * sizeof(float));
        int *f = flags[s];
        int p = 0;
#if defined(__SSE2__)
        const __m128i none = _mm_set1_epi32(kNoTarget);
        for (; p + 4 <= npix; p += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(f + p), none);
#endif
        for (; p < npix; ++p)
            f[p] = kNoTarget;
    }

    int hand_back(int s, int npix, float *l1b_data, int *line_out, int *codes_out) const
    {
        *line_out = line_no[s];
        if (npix > 0) {
            const std::size_t row = static_cast<std::size_t>(npix);
            for (int b = 0; b < kStrayBands; ++b)
                std::memcpy(l1b_data + b * row, l1b[b][s], row * sizeof(float));
            std::memcpy(codes_out, flags[s], row * sizeof(int));
        }
        return 1;
    }

    static int next_slot(int n) { return n % kSlots + 1; }

    // One call of a variant whose arguments have been checked: loads the
    // scan, has correct(slot, npix) correct the middle scan when the window
    // allows, and hands back the oldest scan.  0 while the window fills, 1
    // with a scan handed back, kStrayNoScene before any scene.
    template <class Correct>
    int step(int *initial, int nscans, int npix, int line_in, float *l1b_data, int *line_out,
             int *codes_out, Correct &&correct)
    {
        if (*initial != 1 && at[kHalf] == 0)
            return kStrayNoScene;

        if (*initial == 1) {
            scans_done = 0;
            at[kHalf] = 1;
            for (int k = 1; k <= kHalf; ++k)
                at[kHalf + k] = 0;
            prev_scans = next_scans = 0;
            load_slot(0, npix, line_in, l1b_data);
            if (nscans > 2 * kHalf) {
                *initial = 0;
                return 0;
            }
            // Short scene: corrected alone and handed straight back.
            scans_done = 2;
            at[0] = at[kHalf];
        } else {
            // The scans after the first one, up to the middle slot's
            // neighbour kHalf - 1 places on, only load.
            for (int k = 1; k < kHalf; ++k) {
                if (at[kHalf + k] == 0) {
                    at[kHalf + k] = k + 1;
                    load_slot(k, npix, line_in, l1b_data);
                    return 0;
                }
            }
            if (at[2 * kHalf] == 0) {
                at[2 * kHalf] = kHalf + 1;
                next_scans = kHalf;
                load_slot(kHalf, npix, line_in, l1b_data);
            }
            if (scans_done >= 1 && scans_done <= kHalf) {
                // Scan scans_done + 1 moves to the middle: slots 1.. in
                // order, the last of them just loaded.
                const int k = scans_done;
                load_slot(kHalf + k, npix, line_in, l1b_data);
                for (int o = -k; o <= kHalf; ++o)
                    at[kHalf + o] = k + 1 + o;
                prev_scans = k;
                next_scans = kHalf;
            } else if (scans_done > kHalf) {
                for (int &n : at)
                    n = next_slot(n);
                // Widened so that no nscans can overflow the subtraction.
                if (static_cast<long long>(scans_done) < static_cast<long long>(nscans) - kHalf) {
                    load_slot(slot(kHalf), npix, line_in, l1b_data);
                } else {
                    --next_scans;
                    if (next_scans < 0)
                        return hand_back(slot(-kHalf), npix, l1b_data, line_out, codes_out);
                }
            }
        }

        correct(slot(0), npix);
        ++scans_done;
        if (scans_done <= kHalf)
            return 0;
        return hand_back(slot(-kHalf), npix, l1b_data, line_out, codes_out);
    }
};

}  // namespace quorvane::detail

#endif
