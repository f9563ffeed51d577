/*
 * Runs the library's out-of-band correction on one scan's radiances, either directly in the record
 * when its rows have full width or through full_rows_ when they are narrower.
 */
#include "stage_outofband.h"

#include "../scan_quality.h"

#include <quorvane.h>

#include <cstring>

namespace quorvane::cli {

OutOfBandStage::OutOfBandStage(int npix, float band6_factor)
    : npix_(npix),
      band6_factor_(band6_factor),
      full_rows_(npix == kFullScanPixels ? 0 : static_cast<size_t>(kBands) * kFullScanPixels, 0.0f)
{
}

void OutOfBandStage::correct(ScanRecord &rec)
{
    // Returning here also keeps NaN out of full_rows_, which carries over from scan to scan.
    if (rec.quality() & kQualityNoRadiance) return;  // NaN fill stays as it is
    if (npix_ == kFullScanPixels) {
        out_band_corr(rec.radiance.data(), npix_, band6_factor_);
        return;
    }
    const size_t row = static_cast<size_t>(npix_) * sizeof(float);
    // Rows sit kFullScanPixels apart in the buffer, so band index 2 starts at element 2570
    // whatever npix_ is.
    for (int b = 0; b < kBands; ++b)
        std::memcpy(full_rows_.data() + static_cast<size_t>(b) * kFullScanPixels, rec.band(b), row);
    out_band_corr(full_rows_.data(), npix_, band6_factor_);
    for (int b = 0; b < kBands; ++b)
        std::memcpy(rec.band(b), full_rows_.data() + static_cast<size_t>(b) * kFullScanPixels, row);
}

}  // namespace quorvane::cli
