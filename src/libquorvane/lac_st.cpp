// lac_st: stray-light correction of full-resolution scans over a window of
// five scans (the scan being corrected, two before it, two after it).
#include "quorvane.h"
#include "stray_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

using namespace quorvane::detail;

constexpr int kMaxPix = kLacMaxPix;
constexpr int kLeftReach = 14;
constexpr int kRightReach = 12;

// Window state, shared by every call.
StrayWindow<2, kMaxPix> win;

// Copy of the scan being corrected, so corrected pixels do not feed later ones.
float work[kStrayBands][kMaxPix];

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

    void mark_neighbours(int p) const
    {
        for (int k = 0; k < n_all; ++k) {
            int &code = win.flags[all[k]][p];
            if (code != 0)
                code = -1;
        }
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

    void mark_run(int start, int end)
    {
        for (int q = start; q <= end; ++q) {
            flags[q] = 0;
            mark_neighbours(q);
        }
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

// K by tap, bands contiguous, so that the eight bands' sums of one pixel run
// side by side; each band's sum still adds its terms in increasing pixel
// order, which keeps the result that of the per-band loop bit for bit.
typedef float v4sf __attribute__((vector_size(16)));

struct TapMajorKernel {
    float k[29][kStrayBands];
};
const TapMajorKernel kTaps = [] {
    TapMajorKernel t{};
    for (int tap = 0; tap < 29; ++tap)
        for (int b = 0; b < kStrayBands; ++b)
            t.k[tap][b] = K[b][tap];
    return t;
}();

void apply_kernel(int g, int npix)
{
    const int last = npix - 1;
    const int *flags = win.flags[g];
    // Pixels are copied as the windows first reach them, which is before
    // any of them is corrected (pixel q is corrected at j = q, whose window
    // reaches q + 12); pixels no window reads are not copied at all.
    int copied_to = -1;
    for (int j = 0; j <= last; ++j) {
        if (flags[j] <= 0)
            continue;
        const int lo = std::max(0, j - kLeftReach);
        const int hi = std::min(last, j + kRightReach);
        const int from = std::max(copied_to + 1, lo);
        if (from <= hi) {
            const std::size_t n = static_cast<std::size_t>(hi - from + 1);
            for (int b = 0; b < kStrayBands; ++b)
                std::memcpy(work[b] + from, win.l1b[b][g] + from, n * sizeof(float));
            copied_to = hi;
        }
        // Bands 0..3 and 4..7 in two 4-lane vectors; lane arithmetic is
        // plain IEEE single precision, as in a scalar loop.
        v4sf w_lo{}, w_hi{}, s_lo{}, s_hi{};
        for (int p = lo; p <= hi; ++p) {
            const float *tap = kTaps.k[14 + j - p];
            v4sf t_lo, t_hi;
            std::memcpy(&t_lo, tap, sizeof t_lo);
            std::memcpy(&t_hi, tap + 4, sizeof t_hi);
            const v4sf v_lo = {work[0][p], work[1][p], work[2][p], work[3][p]};
            const v4sf v_hi = {work[4][p], work[5][p], work[6][p], work[7][p]};
            w_lo += t_lo;
            w_hi += t_hi;
            s_lo += t_lo * v_lo;
            s_hi += t_hi * v_hi;
        }
        for (int b = 0; b < 4; ++b) {
            float &x_lo = win.l1b[b][g][j];
            x_lo = 2.0f * x_lo - s_lo[b] / w_lo[b];
            float &x_hi = win.l1b[b + 4][g][j];
            x_hi = 2.0f * x_hi - s_hi[b] / w_hi[b];
        }
    }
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
    for (int p = 0; p < npix; ++p) {
        if (band8[p] > lv.knee) {
            flags[p] = 0;
            marker.mark_neighbours(p);
        }
    }

    stray_edge_sweep(flags, band8, npix - 1, lv, win.rt_edge_found, marker);
    apply_kernel(g, npix);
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
