// Pieces shared by the full-resolution (lac_st) and subsampled (gac_st)
// stray-light variants: argument limits, thresholds, edge tests and the
// control flow of the along-scan edge sweep.  The marking and correcting
// steps that differ between the variants are supplied by each unit.
#ifndef QUORVANE_STRAY_INTERNAL_H
#define QUORVANE_STRAY_INTERNAL_H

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
        for (int p = s + 1; p <= last && !have_run; ++p) {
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

}  // namespace quorvane::detail

#endif
