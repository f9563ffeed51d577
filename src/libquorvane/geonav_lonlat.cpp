// geonav_lonlat_: geodetic position only of the pixels of one scan, with the
// arithmetic of geonav_.
#include "quorvane.h"

#include "nav_internal.h"
#include "nav_utils.h"

#include <cstdint>

namespace {

int32_t first = 1;

}  // namespace

extern "C" {

void geonav_lonlat_(const float *orbit_pos, const float *sensor_matrix, const float *scan_coef,
                    const void * /*not read*/, const int32_t *nsta, const int32_t *ninc,
                    const int32_t *npix, float *lat, float *lon)
{
    using namespace quorvane::detail;
    if (first) {
        first = 0;
        cdata_();
        fill_scan_tables(navicom_);
    }
    const double e = gconst_.radius_ratio_sq;
    const double dpr = gconst_.deg_per_rad;
    const double sin_a = navicom_.offset_sin;
    const double h = out_of_plane_coef(orbit_pos, sensor_matrix, e);
    const int32_t n_out = *npix;
    if (n_out < 1) return;
    const int32_t start = *nsta;
    const int32_t step = *ninc;

    for (int32_t i = 0; i < n_out; ++i) {
        const int32_t idx = table_index(start, step, i);
        float rmtq[3], g[3];
        if (idx < 0 || !ground_point(orbit_pos, sensor_matrix, scan_coef, h, sin_a,
                                     navicom_.scan_cos[idx], navicom_.scan_sin[idx], rmtq, g)) {
            lat[i] = lon[i] = kNavFill;
            continue;
        }
        lat_lon(g, e, dpr, &lat[i], &lon[i]);
    }
}

}  // extern "C"
