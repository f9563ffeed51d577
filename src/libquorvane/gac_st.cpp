// gac_st: stray-light correction of subsampled scans over a window of three
// scans (the scan being corrected, one before it, one after it).  The
// correction is applied in place during the edge sweep.
#include "quorvane.h"
#include "stray_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace quorvane::detail;

constexpr int kMaxPix = kGacMaxPix;
constexpr int kReach = 3;

// Window state, shared by every call, separate from lac_st's.
StrayWindow<1, kMaxPix> win;

// Fraction of the run's edge pixel radiance added to the pixels 2 and 3
// places right of a run ([0] and [1]) and left of it.
const float kRightFrac[2][kStrayBands] = {
    {-0.00733f, -0.0011f, -0.00303f, -0.00043f, -0.00194f, -0.00061f, -0.00199f, -0.00233f},
    {-0.0009f, -0.00001f, -0.00055f, 0.0f, -0.00053f, 0.0f, -0.00055f, -0.00033f},
};
const float kLeftFrac[2][kStrayBands] = {
    {-0.00079f, -0.00363f, -0.00069f, -0.00322f, -0.00028f, -0.00359f, -0.00027f, -0.00201f},
    {0.0f, -0.0006f, 0.0f, -0.00074f, 0.0f, -0.00055f, 0.0f, -0.00037f},
};

struct GacMarker {
    int g;
    int *flags;
    int last;
    int neighbours[2];
    int n_neighbours;

    // Pixels from..to become bright targets (0) here and, unless they are
    // already, near one (-1) in the neighbour scans.  Each write depends
    // only on its own pixel, so the order of pixels and scans is free.
    void mark_bright(int from, int to) const
    {
        std::fill(flags + from, flags + to + 1, 0);
        for (int k = 0; k < n_neighbours; ++k)
            mark_near(win.flags[neighbours[k]], from, to);
    }

    // The edge pixel's radiance is read as it stands now, after any earlier
    // run's correction; the product is rounded to float before the sum.
    void correct_from(int q, int e, const float (&frac)[kStrayBands]) const
    {
        for (int b = 0; b < kStrayBands; ++b) {
            const float share = frac[b] * win.l1b[b][g][e];
            win.l1b[b][g][q] = win.l1b[b][g][q] + share;
        }
    }

    void correct_at_distance(int q, int e, int d, const float (&frac)[2][kStrayBands]) const
    {
        if (d == 2 || d == 3)
            correct_from(q, e, frac[d - 2]);
    }

    void left_of_rise(int p)
    {
        const int lo = std::max(0, p - kReach);
        for (int q = p - 1; q >= lo; --q) {
            const int code = flags[q];
            if (code == 0)
                break;
            if (code == kNoTarget)
                flags[q] = p - q;
            else if (code > 0)
                flags[q] = code + 1000 * (p - q);
            else
                continue;
            correct_at_distance(q, p, p - q, kLeftFrac);
        }
    }

    // After a rising-edge run a positive code from an earlier run is
    // replaced; after a run found by a falling edge alone it is kept.
    void right_side(int e, bool replace_positive)
    {
        const int hi = std::min(e + kReach, last);
        for (int q = e + 1; q <= hi; ++q) {
            const int code = flags[q];
            if (code == 0)
                break;
            if (code == kNoTarget || (replace_positive && code > 0)) {
                flags[q] = q - e;
                correct_at_distance(q, e, q - e, kRightFrac);
            }
        }
    }
    void right_of_rise(int e) { right_side(e, true); }
    void right_of_fall(int e) { right_side(e, false); }

    // Every pair: the corrections change band 8 as the sweep goes.
    static int next_pair(int p) { return p; }

    void mark_run(int start, int end)
    {
        mark_bright(start, end);
    }
};

void correct_scan(int g, int npix, const StrayLevels &lv)
{
    GacMarker marker{};
    marker.g = g;
    marker.flags = win.flags[g];
    marker.last = npix - 1;
    if (win.prev_scans >= 1)
        marker.neighbours[marker.n_neighbours++] = win.slot(-1);
    if (win.next_scans >= 1)
        marker.neighbours[marker.n_neighbours++] = win.slot(1);

    int *flags = win.flags[g];
    const float *band8 = win.l1b[7][g];
    uint64_t saturated[kPixelWords];
    stray_band8_bits(band8, npix, lv, saturated, nullptr);
    for_each_set_run(saturated, npix, [&marker](int from, int to) { marker.mark_bright(from, to); });

    stray_edge_sweep(flags, band8, npix - 1, lv, win.rt_edge_found, marker);
}

}  // namespace

extern "C" int stray_light_gac(int *initial, int nscans, int npix, int line_in, short gain_index,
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
