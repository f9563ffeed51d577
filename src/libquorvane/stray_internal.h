// Pieces shared by the full-resolution (lac_st) and subsampled (gac_st)
// stray-light variants: argument limits, thresholds, edge tests, the control
// flow of the along-scan edge sweep and the window of scans with its slot
// loading and hand-back.  The marking and correcting steps that differ
// between the variants are supplied by each unit.
#ifndef QUORVANE_STRAY_INTERNAL_H
#define QUORVANE_STRAY_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstring>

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
        std::fill_n(flags[s], npix, kNoTarget);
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
