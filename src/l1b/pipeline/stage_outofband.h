// Out-of-band correction stage (out_band_corr) of a scan the stray-light
// window handed back.  Scans are independent of each other; the stage's
// scratch buffer makes one instance serve one thread.
#ifndef QUORVANE_PIPELINE_STAGE_OUTOFBAND_H
#define QUORVANE_PIPELINE_STAGE_OUTOFBAND_H

#include "scan_record.h"

namespace quorvane::cli {

class OutOfBandStage {
public:
    OutOfBandStage(int npix, float band6_factor);
    // Corrects the radiance of `rec` in place.
    void correct(ScanRecord &rec);

private:
    int npix_;
    float band6_factor_;
    // out_band_corr works on rows of 1285 pixels: a shorter scan goes
    // through this buffer, whose pixels past npix stay as the routine leaves them.
    std::vector<float> full_rows_;
};

}  // namespace quorvane::cli

#endif
