/*
 * Accumulates scan counts, geographic extent and per-band radiance statistics over the scans
 * passed to add(). finish() derives the means on a copy, leaving the running totals untouched.
 */
#include "stage_summary.h"

#include "../scan_quality.h"

#include <algorithm>
#include <cmath>

namespace quorvane::cli {

SummaryStage::SummaryStage(int nscans, int npix)
{
    sum_.nscans = nscans;
    sum_.npix = npix;
    // Starting values outside the range of real coordinates, so the first pixel on the Earth
    // replaces them; with no such pixel they remain.
    sum_.lat_min = sum_.lon_min = 1000;
    sum_.lat_max = sum_.lon_max = -1000;
    for (float &m : sum_.max_radiance) m = -1e30f;
}

void SummaryStage::add(const ScanRecord &rec)
{
    const uint32_t q = rec.quality();
    add_quality(q);
    const bool radiance = (q & kQualityNoRadiance) == 0;  // else NaN fill, not counted
    // A scan without navigation has no pixel known to be on the Earth or off it.
    const bool navigated = (q & kQualityNoNavigation) == 0;
    const float *lat = rec.lat(), *lon = rec.lon();
    for (int j = 0; j < rec.npix(); ++j) {
        if (rec.flags[static_cast<size_t>(j)] & 256) ++sum_.flagged;
        const bool on_earth = navigated && lat[j] != kNavFill;
        // Fill in a navigated scan means the pixel missed the Earth; an unnavigated scan adds no
        // misses.
        if (navigated && !on_earth) ++sum_.misses;
        if (on_earth) {
            sum_.lat_min = std::min(sum_.lat_min, lat[j]);
            sum_.lat_max = std::max(sum_.lat_max, lat[j]);
            sum_.lon_min = std::min(sum_.lon_min, lon[j]);
            sum_.lon_max = std::max(sum_.lon_max, lon[j]);
        }
        for (int b = 0; radiance && b < kBands; ++b) {
            float v = rec.band(b)[j];
            // Non-finite values are counted even off the Earth, but kept out of the sum, which a
            // single NaN would spoil.
            if (!std::isfinite(v)) {
                ++sum_.nonfinite[b];
            } else if (on_earth) {
                rad_sum_[b] += v;
                ++rad_n_[b];
                sum_.max_radiance[b] = std::max(sum_.max_radiance[b], v);
            }
        }
    }
}

void SummaryStage::add_quality(uint32_t q)
{
    if (q == 0) {
        ++usable_;
        return;
    }
    // A scan with three bits set adds one here and one to each of three causes, so the causes can
    // total more than the scans.
    ++sum_.flagged_scans;
    if (scan_usable(q)) ++usable_;
    for (int k = 0; k < kQualityBits; ++k)
        if (q & (1u << k)) ++sum_.flagged_by_cause[k];
}

ProcessSummary SummaryStage::finish(double seconds) const
{
    ProcessSummary s = sum_;
    // A band without samples gets NaN instead of a division by zero.
    for (int b = 0; b < kBands; ++b)
        s.mean_radiance[b] = rad_n_[b] ? static_cast<float>(rad_sum_[b] / static_cast<double>(rad_n_[b])) : NAN;
    s.seconds = seconds;
    return s;
}

}  // namespace quorvane::cli
