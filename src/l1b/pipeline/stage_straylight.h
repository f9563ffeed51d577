// Stray-light window stage (stray_light_corr).  The library keeps the
// window: a full-resolution scene hands scan k back on call k + 4, a
// subsampled one on call k + 2, a short scene (up to 4, resp. 2, scans) each
// scan on its own call.  Serial, in scan order, one instance per process.
#ifndef QUORVANE_PIPELINE_STAGE_STRAYLIGHT_H
#define QUORVANE_PIPELINE_STAGE_STRAYLIGHT_H

#include "scan_record.h"
#include "../process_options.h"

namespace quorvane::cli {

class StrayLightStage {
public:
    // Records handed in stay alive and unchanged, but for radiance and
    // flags, until handed back: at most this many scans are in the window.
    static constexpr int kMaxInWindow = 5;

    StrayLightStage(const SceneHeader &h, const ProcessOptions &o);
    // Hands in the calibrated scan `rec` (lines 0, 1, ... in order); returns
    // the record of the scan handed back, its radiance and flags corrected,
    // or nullptr.  A scan without radiances (kQualityNoRadiance) goes in as
    // the zeros calibration left, so the window finds no bright target in
    // it and marks none of its neighbours' pixels; it comes back as NaN
    // with no flag.  Throws Error(kExitLibrary) if the library hands back a
    // line that is not in its window.
    ScanRecord *push(ScanRecord &rec);
    // After the last scan: drain_calls() more calls, each through drain(),
    // hand back the scans still in the window.
    int drain_calls() const { return short_scene_ ? 0 : lag_; }
    ScanRecord *drain(int d);

private:
    ScanRecord *call(int line_in, int corrected);

    static constexpr int kRing = 8;  // more than the scans a window holds
    int nscans_, npix_;
    bool gac_;
    int lag_;
    bool short_scene_;
    int initial_ = 1;
    char dtype_[8] = {};
    float edge_frac_, bright_frac_;
    int flag_dist_;
    ScanRecord *recent_[kRing] = {};  // the last kRing records handed in, by line % kRing
    float knee_scratch_[8][4][5] = {};
    std::vector<float> window_rads_;  // the library's l1b_data buffer
    std::vector<int16_t> window_flags_;
};

}  // namespace quorvane::cli

#endif
