#include "stage_navigate.h"

#include "../scan_quality.h"

#include <quorvane.h>

#include <algorithm>
#include <cmath>

namespace quorvane::cli {

void NavigateStage::navigate(ScanRecord &rec) const
{
    const ScanMeta &m = rec.meta;
    const int32_t npix = rec.npix();
    rec.nav_quality = 0;
    if (rec.read_quality & kQualityNavInput) {
        std::fill(rec.geo.begin(), rec.geo.end(), kNavFill);
        rec.nav_quality = kQualityNotNavigated;
        return;
    }
    geonav_(m.orbit_pos, m.sensor_matrix, m.scan_coef, m.sun_vec, &nsta_, &ninc_, &npix, rec.geo_field(0),
            rec.geo_field(1), rec.geo_field(2), rec.geo_field(3), rec.geo_field(4), rec.geo_field(5));
    // Plausible inputs may still be ones the navigation cannot use: a
    // non-finite output is no navigation, and the whole scan's is filled.
    if (std::find_if(rec.geo.begin(), rec.geo.end(), [](float v) { return !std::isfinite(v); }) != rec.geo.end()) {
        std::fill(rec.geo.begin(), rec.geo.end(), kNavFill);
        rec.nav_quality = kQualityNotNavigated;
    }
}

}  // namespace quorvane::cli
