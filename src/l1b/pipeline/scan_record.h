// The record one scan carries from stage to stage of `quorvane process`.
// Each stage fills its own fields; a record is sized once for the scene and
// reused for later scans, so the scan loop allocates nothing.
#ifndef QUORVANE_PIPELINE_SCAN_RECORD_H
#define QUORVANE_PIPELINE_SCAN_RECORD_H

#include "scene.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::cli {

struct ScanRecord {
    int line = -1;                 // scan number in the scene; -1 before the first read
    // read
    ScanMeta meta;
    std::vector<int16_t> counts;   // band-major [8][npix]
    // scan_quality bits (scan_quality.h), each set by one stage only, as
    // navigation runs beside calibration: the scan's values and times...
    uint32_t read_quality = 0;
    double time = 0.0;             // seconds since the start day's midnight (scan_quality.h)
    // calibrate: its bits, and the library's status (kCalibrationNotRun when
    // the scan's values kept it from the library)
    uint32_t cal_quality = 0;
    int32_t calibration_status = kCalibrationNotRun;
    // navigate: its bits
    uint32_t nav_quality = 0;
    // calibrate: band-major [8][npix] radiances, mW cm-2 um-1 sr-1.  The
    // stray-light window keeps its own copy of a scan handed in; when the
    // scan is handed back, this holds its corrected radiances, and after the
    // out-of-band stage the final ones.
    std::vector<float> radiance;
    float knee8[4][5] = {};        // band 8's knee radiances of this scan's calibration
    int gain_index8 = 0;           // band 8's gain index 0..3
    float full_scale[kBands] = {}; // per band, at the scan's gain
    // navigate: [6][npix] in the order of kGeoFields, degrees; kNavFill on a miss
    std::vector<float> geo;
    // stray-light window: the library's flag words of the scan handed back; bit 256 = stray light
    std::vector<int16_t> flags;

    void size_for(int npix)
    {
        const size_t n = static_cast<size_t>(npix);
        counts.assign(kBands * n, 0);
        radiance.assign(kBands * n, 0.0f);
        geo.assign(kGeoFields * n, 0.0f);
        flags.assign(n, 0);
    }
    // Once navigated.
    uint32_t quality() const { return read_quality | cal_quality | nav_quality; }
    int npix() const { return static_cast<int>(flags.size()); }
    float *band(int b) { return radiance.data() + static_cast<size_t>(b) * flags.size(); }
    const float *band(int b) const { return radiance.data() + static_cast<size_t>(b) * flags.size(); }
    float *geo_field(int g) { return geo.data() + static_cast<size_t>(g) * flags.size(); }
    const float *geo_field(int g) const { return geo.data() + static_cast<size_t>(g) * flags.size(); }
    const float *lat() const { return geo_field(0); }
    const float *lon() const { return geo_field(1); }
};

}  // namespace quorvane::cli

#endif
