#include "stage_navigate.h"

#include <quorvane.h>

namespace quorvane::cli {

void NavigateStage::navigate(ScanRecord &rec) const
{
    const ScanMeta &m = rec.meta;
    const int32_t npix = rec.npix();
    geonav_(m.orbit_pos, m.sensor_matrix, m.scan_coef, m.sun_vec, &nsta_, &ninc_, &npix, rec.geo_field(0),
            rec.geo_field(1), rec.geo_field(2), rec.geo_field(3), rec.geo_field(4), rec.geo_field(5));
}

}  // namespace quorvane::cli
