// Calibrate stage: counts to radiances, on the legacy calibration path
// (calibrate_l1a) or the calibration-table path (read_caltable, l1b_rad).
// Both paths keep module state in the library: one instance per process,
// scans in scan order.
#ifndef QUORVANE_PIPELINE_STAGE_CALIBRATE_H
#define QUORVANE_PIPELINE_STAGE_CALIBRATE_H

#include "scan_record.h"
#include "../process_options.h"

namespace quorvane::cli {

class CalibrateStage {
public:
    // Checks the calibration file (and loads a table) before anything is
    // written; throws Error(kExitCalibration) naming it.
    CalibrateStage(const ProcessOptions &o, const SceneHeader &h);
    // Fills radiance, knee8, gain_index8, full_scale and calibration_status
    // of `rec`.  A scan whose values are flagged, or that the library
    // refuses (its status kept), gets zero radiances and the knees of the
    // last scan calibrated; a status of the file's or the scene's throws.
    void calibrate(ScanRecord &rec);

private:
    float last_knee8_[4][5] = {};
    int last_gain_index8_ = 0;
    float last_full_scale_[kBands] = {};
    const SceneHeader &h_;
    bool legacy_;
    std::string path_;
    char dtype_[8] = {};
};

}  // namespace quorvane::cli

#endif
