// lac_st: stray-light correction of full-resolution scans over a window of
// five scans (the scan being corrected, two before it, two after it).
#include "quorvane.h"
#include "stray_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace quorvane::detail;

constexpr int kMaxPix = kLacMaxPix;
constexpr int kLeftReach = 14;
constexpr int kRightReach = 12;

// Window state, shared by every call.
StrayWindow<2, kMaxPix> win;

// Copy of the scan being corrected, so corrected pixels do not feed later
// ones: pixel-major, a pixel's eight bands side by side in one vector.
alignas(32) float work[kMaxPix][kStrayBands];

// Along-scan spread per band; tap 14 + d weighs the pixel d places left of
// the corrected one, tap 14 - d the pixel d places right.
const float K[kStrayBands][29] = {
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.00004f, 0.0001f, 0.0003f, 0.0008f, 0.0024f, 0.00639f,
     0.01757f, 0.13172f, 0.73254f, 0.06387f, 0.01998f, 0.01038f, 0.0035f, 0.003f, 0.0023f, 0.002f,
     0.0014f, 0.0011f, 0.0005f, 0.00013f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.00005f, 0.00014f, 0.00029f, 0.00048f, 0.00071f, 0.00086f, 0.00105f, 0.00124f,
     0.00141f, 0.00494f, 0.01271f, 0.09747f, 0.83142f, -0.00424f, 0.03237f, 0.01271f, 0.00419f,
     0.00141f, 0.00052f, 0.00019f, 0.00007f, 0.00002f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.00004f, 0.0001f, 0.00025f, 0.00073f, 0.00195f, 0.00534f,
     0.01531f, 0.21432f, 0.73217f, -0.00267f, 0.01956f, 0.00607f, 0.00176f, 0.00146f, 0.00108f,
     0.00083f, 0.00065f, 0.00049f, 0.00031f, 0.0002f, 0.00007f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.00006f, 0.0002f, 0.00034f, 0.00052f, 0.0007f, 0.00078f, 0.0009f, 0.00104f,
     0.00157f, 0.00444f, 0.01044f, 0.10994f, 0.86085f, -0.00104f, -0.00418f, 0.00914f, 0.00301f,
     0.0009f, 0.00026f, 0.00008f, 0.00003f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.00002f, 0.00005f, 0.00015f, 0.00045f, 0.00135f, 0.00343f,
     0.00925f, 0.06548f, 0.67127f, 0.23406f, 0.00737f, 0.00298f, 0.0015f, 0.00059f, 0.00052f,
     0.00045f, 0.00035f, 0.0003f, 0.00022f, 0.00015f, 0.00007f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.00005f, 0.00016f, 0.00027f, 0.00048f, 0.00076f, 0.00098f, 0.00129f, 0.0014f,
     0.00168f, 0.00292f, 0.00599f, 0.05577f, 0.70802f, 0.19771f, 0.01381f, 0.0055f, 0.00194f,
     0.00081f, 0.0003f, 0.00011f, 0.00004f, 0.00002f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.00003f, 0.0001f, 0.00031f, 0.00096f, 0.00232f,
     0.00758f, 0.18735f, 0.67749f, 0.09616f, 0.01971f, 0.00372f, 0.00133f, 0.00079f, 0.00061f,
     0.00044f, 0.00031f, 0.00028f, 0.00021f, 0.00014f, 0.0001f, 0.00007f, 0.00003f},
    {0.0f, 0.0f, 0.00003f, 0.0001f, 0.00016f, 0.00026f, 0.00039f, 0.00048f, 0.00064f, 0.00086f,
     0.00118f, 0.00239f, 0.0071f, 0.23668f, 0.66297f, 0.05512f, 0.01586f, 0.00796f, 0.00382f,
     0.00191f, 0.00089f, 0.00048f, 0.00029f, 0.00016f, 0.0001f, 0.0001f, 0.00006f, 0.00003f, 0.0f},
};

// Marking steps of the sweep on slot g; the neighbours are the slots that
// hold scans of this scene within two scans (all) and within one (adjacent).
struct LacMarker {
    int *flags;
    int last;
    int all[4];
    int n_all;
    int adjacent[2];
    int n_adjacent;

    // Pixels from..to become bright targets (0) here and, unless they are
    // already, near one (-1) in the neighbour scans.  Each write depends
    // only on its own pixel, so the order of pixels and scans is free.
    void mark_bright(int from, int to) const
    {
        std::fill(flags + from, flags + to + 1, 0);
        for (int k = 0; k < n_all; ++k)
            mark_near(win.flags[all[k]], from, to);
    }

    void left_of_rise(int p)
    {
        const int lo = std::max(0, p - kLeftReach);
        for (int q = p - 1; q >= lo; --q) {
            const int code = flags[q];
            if (code == 0)
                break;
            if (code == kNoTarget)
                flags[q] = p - q;
            else if (code > 0)
                flags[q] = code + 1000 * (p - q);
        }
    }

    void right_side(int e)
    {
        const int hi = std::min(e + kRightReach, last);
        for (int q = e + 1; q <= hi; ++q) {
            const int code = flags[q];
            if (code == 0)
                break;
            if (code == kNoTarget)
                flags[q] = q - e;
        }
    }
    void right_of_rise(int e) { right_side(e); }
    void right_of_fall(int e) { right_side(e); }

    // Band 8 stays as it is through the sweep, so its edges are found once,
    // beforehand (edges, from stray_band8_bits).
    const uint64_t *edges;
    int next_pair(int p) const { return next_set_bit(edges, p, last + 1); }

    void mark_run(int start, int end)
    {
        mark_bright(start, end);
        for (int k = 0; k < n_adjacent; ++k) {
            int *nb = win.flags[adjacent[k]];
            // start > 1, not > 0: pixel 0 never gets -2.
            if (start > 1 && nb[start - 1] != 0)
                nb[start - 1] = -2;
            if (end < last && nb[end + 1] != 0)
                nb[end + 1] = -2;
        }
    }
};

// K by tap, bands side by side, so that the eight bands' sums of one pixel
// run in one vector; each band's sum still adds its terms in increasing
// pixel order, which keeps the result that of a per-band loop bit for bit.
struct TapMajorKernel {
    alignas(32) float k[29][kStrayBands];
};
const TapMajorKernel kTaps = [] {
    TapMajorKernel t{};
    for (int tap = 0; tap < 29; ++tap)
        for (int b = 0; b < kStrayBands; ++b)
            t.k[tap][b] = K[b][tap];
    return t;
}();

// Sum of the weights of the window j - a .. j + c (a = 0..14 pixels left of
// j, c = 0..12 right), per band: taps 14 + a down to 14 - c added from 0 in
// that order, the order in which the window's pixels come.
struct WindowWeights {
    alignas(32) float w[kLeftReach + 1][kRightReach + 1][kStrayBands];
};
const WindowWeights kWeights = [] {
    WindowWeights t{};
    for (int a = 0; a <= kLeftReach; ++a)
        for (int c = 0; c <= kRightReach; ++c)
            for (int b = 0; b < kStrayBands; ++b) {
                float w = 0.0f;
                for (int tap = 14 + a; tap >= 14 - c; --tap)
                    w += K[b][tap];
                t.w[a][c][b] = w;
            }
    return t;
}();

// The pixels with a positive code (the corrected ones) in increasing order;
// returns their number.  L codes per step.
template <class Form>
inline int positive_pixels(const int *flags, int npix, int16_t *out)
{
    constexpr int L = Form::L;
    int n = 0;
    int p = 0;
    for (; p + L <= npix; p += L) {
        for (uint64_t m = Form::positive(flags + p); m != 0; m &= m - 1)
            out[n++] = static_cast<int16_t>(p + __builtin_ctzll(m));
    }
    for (; p < npix; ++p)
        if (flags[p] > 0)
            out[n++] = static_cast<int16_t>(p);
    return n;
}

// The quotients sum / weight of the corrected pixels' windows, band-major;
// every one is computed before any pixel is corrected.
alignas(64) float quotient[kStrayBands][kMaxPix];

// The quotients of G pixels side by side: G independent sums of their
// pixel-major copies, each over its own window in increasing pixel order.
// Always inlined, so that the form's steps, which take and return its
// vectors, are called from the form's own target even unoptimised (a call
// from a function compiled for the baseline would pass them differently).
template <class Form, int G>
__attribute__((always_inline)) inline void window_quotients(int last, const int16_t *js)
{
    using Bands = typename Form::Bands;
    Bands sum[G];
    const float *tap[G];
    const float *val[G];
    int left[G], right[G], len[G];
    int common = kLeftReach + kRightReach + 1;
#pragma GCC unroll 4
    for (int i = 0; i < G; ++i) {
        const int j = js[i];
        left[i] = std::min(j, kLeftReach);
        right[i] = std::min(last - j, kRightReach);
        len[i] = left[i] + right[i] + 1;
        common = std::min(common, len[i]);
        tap[i] = kTaps.k[14 + left[i]];
        val[i] = work[j - left[i]];
        sum[i] = Form::zero8();
    }
    // Pixel j - left + t has tap 14 + left - t.
    for (int t = 0; t < common; ++t) {
#pragma GCC unroll 4
        for (int i = 0; i < G; ++i)
            sum[i] = Form::muladd8(sum[i], Form::load8(tap[i] - kStrayBands * t),
                                   Form::load8(val[i] + kStrayBands * t));
    }
    for (int i = 0; i < G; ++i)
        for (int t = common; t < len[i]; ++t)
            sum[i] = Form::muladd8(sum[i], Form::load8(tap[i] - kStrayBands * t),
                                   Form::load8(val[i] + kStrayBands * t));
    for (int i = 0; i < G; ++i) {
        alignas(32) float q[kStrayBands];
        Form::store8(q, Form::div8(sum[i], Form::load8(kWeights.w[left[i]][right[i]])));
        for (int b = 0; b < kStrayBands; ++b)
            quotient[b][js[i]] = q[b];
    }
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
// Pixels per block of the AVX-512 form.
constexpr int kBlock = 16;

// The quotients of the kBlock pixels from j0, every window whole (j0 >= 14,
// j0 + kBlock - 1 + 12 <= last): band by band, sixteen pixels per vector,
// straight from the uncorrected rows of slot g; each lane adds its window's
// terms in the order of the other forms.
__attribute__((target("avx2,avx512f"))) inline void block_quotients(int g, int j0)
{
    __m512 sum[kStrayBands];
    for (int b = 0; b < kStrayBands; ++b) sum[b] = _mm512_setzero_ps();
    for (int t = 0; t <= kLeftReach + kRightReach; ++t) {
        // Pixel j - 14 + t has tap 28 - t.
        const float *tap = kTaps.k[14 + kLeftReach - t];
#pragma GCC unroll 8
        for (int b = 0; b < kStrayBands; ++b)
            sum[b] = _mm512_add_ps(sum[b], _mm512_mul_ps(_mm512_set1_ps(tap[b]),
                                                         _mm512_loadu_ps(win.l1b[b][g] + j0 - kLeftReach + t)));
    }
    for (int b = 0; b < kStrayBands; ++b)
        _mm512_storeu_ps(quotient[b] + j0,
                         _mm512_div_ps(sum[b], _mm512_set1_ps(kWeights.w[kLeftReach][kRightReach][b])));
}
#endif

// The along-scan kernel over every pixel of slot g with a positive code.
template <class Form, bool kBlocks>
__attribute__((always_inline)) inline void apply_kernel(int g, int npix)
{
    int16_t js[kMaxPix];
    const int n = positive_pixels<Form>(win.flags[g], npix, js);
    const int last = npix - 1;
    // The pixels left to the pixel-major path: those no block covers.
    int16_t rest[kMaxPix];
    int m = 0;
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if constexpr (kBlocks) {
        int covered_to = -1;
        for (int i = 0; i < n; ++i) {
            const int j = js[i];
            if (j <= covered_to)
                continue;
            if (j >= kLeftReach && j + kBlock - 1 + kRightReach <= last) {
                block_quotients(g, j);
                covered_to = j + kBlock - 1;
            } else {
                rest[m++] = static_cast<int16_t>(j);
            }
        }
    } else
#endif
    {
        std::copy(js, js + n, rest);
        m = n;
    }
    // Every pixel a window of the rest reads is copied; pixels no window
    // reads are not copied at all.
    const float *row[kStrayBands];
    for (int b = 0; b < kStrayBands; ++b)
        row[b] = win.l1b[b][g];
    int copied_to = -1;
    for (int i = 0; i < m; ++i) {
        int p = std::max(copied_to + 1, rest[i] - kLeftReach);
        const int hi = std::min(last, rest[i] + kRightReach);
        for (; p + Form::kCopy - 1 <= hi; p += Form::kCopy)
            Form::transpose(row, p, work[p]);
        for (; p <= hi; ++p)
            for (int b = 0; b < kStrayBands; ++b)
                work[p][b] = row[b][p];
        copied_to = std::max(copied_to, hi);
    }
    int i = 0;
    for (; i + 4 <= m; i += 4)
        window_quotients<Form, 4>(last, rest + i);
    for (; i < m; ++i)
        window_quotients<Form, 1>(last, rest + i);
    // Only now, with every window summed, the pixels change.
    for (int k = 0; k < n; ++k)
        for (int b = 0; b < kStrayBands; ++b) {
            float &x = win.l1b[b][g][js[k]];
            x = 2.0f * x - quotient[b][js[k]];
        }
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
__attribute__((target("avx2"), flatten)) void apply_kernel_avx2(int g, int npix)
{
    apply_kernel<Avx2, false>(g, npix);
}
__attribute__((target("avx2,avx512f"), flatten)) void apply_kernel_avx512(int g, int npix)
{
    apply_kernel<Avx512, true>(g, npix);
}
#endif

void apply_kernel_form(int g, int npix)
{
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if (use_avx512())
        return apply_kernel_avx512(g, npix);
    if (use_avx2())
        return apply_kernel_avx2(g, npix);
#endif
    apply_kernel<Sse2, false>(g, npix);
}

void correct_scan(int g, int npix, const StrayLevels &lv)
{
    LacMarker marker{};
    marker.flags = win.flags[g];
    marker.last = npix - 1;
    if (win.prev_scans >= 1)
        marker.all[marker.n_all++] = marker.adjacent[marker.n_adjacent++] = win.slot(-1);
    if (win.prev_scans >= 2)
        marker.all[marker.n_all++] = win.slot(-2);
    if (win.next_scans >= 1)
        marker.all[marker.n_all++] = marker.adjacent[marker.n_adjacent++] = win.slot(1);
    if (win.next_scans >= 2)
        marker.all[marker.n_all++] = win.slot(2);

    int *flags = win.flags[g];
    const float *band8 = win.l1b[7][g];
    uint64_t saturated[kPixelWords], edges[kPixelWords];
    stray_band8_bits(band8, npix, lv, saturated, edges);
    for_each_set_run(saturated, npix, [&marker](int from, int to) { marker.mark_bright(from, to); });
    marker.edges = edges;

    stray_edge_sweep(flags, band8, npix - 1, lv, win.rt_edge_found, marker);
    apply_kernel_form(g, npix);
}

}  // namespace

extern "C" int stray_light_lac(int *initial, int nscans, int npix, int line_in, short gain_index,
                               float edge_frac, float bright_frac, const float *knee_rads,
                               float *l1b_data, int *line_out, int *codes_out)
{
    if (!stray_args_ok(npix, gain_index, kMaxPix))
        return kStrayBadArgument;
    // The levels are read only for a scan being corrected.
    return win.step(initial, nscans, npix, line_in, l1b_data, line_out, codes_out,
                    [&](int g, int n) {
                        correct_scan(g, n, stray_levels(knee_rads, gain_index, edge_frac,
                                                        bright_frac));
                    });
}
