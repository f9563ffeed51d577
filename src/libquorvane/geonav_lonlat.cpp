// geonav_lonlat_: geodetic position only of the pixels of one scan, with the
// arithmetic of geonav_.
#include "quorvane.h"

#include "nav_internal.h"
#include "nav_utils.h"

#include <cstdint>

extern "C" {

void geonav_lonlat_(const float *orbit_pos, const float *sensor_matrix, const float *scan_coef,
                    const void * /*not read*/, const int32_t *nsta, const int32_t *ninc,
                    const int32_t *npix, float *lat, float *lon)
{
    using namespace quorvane::detail;
    set_up_navigation();
    const double e = gconst_.radius_ratio_sq;
    const double dpr = gconst_.deg_per_rad;
    const double sin_a = navicom_.offset_sin;
    const double h = out_of_plane_coef(orbit_pos, sensor_matrix, e);
    const int32_t n_out = *npix;
    if (n_out < 1) return;
    const int32_t start = *nsta;
    const int32_t step = *ninc;

    // A chunk's ground points first, then its arc tangents: the long
    // dependency chains of many intersections overlap instead of each one
    // waiting behind the previous pixel's arc tangents.  Same operations on
    // the same values, so the same bits.
    float g0[kChunk], g1[kChunk], g2[kChunk], exy[kChunk];
    bool hit[kChunk];
    for (int32_t base = 0; base < n_out; base += kChunk) {
        const int32_t m = n_out - base < kChunk ? n_out - base : kChunk;
        for (int32_t k = 0; k < m; ++k) {
            const int32_t idx = table_index(start, step, base + k);
            float rmtq[3], g[3];
            hit[k] = idx >= 0 && ground_point(orbit_pos, sensor_matrix, scan_coef, h, sin_a,
                                              navicom_.scan_cos[idx], navicom_.scan_sin[idx],
                                              rmtq, g);
            if (!hit[k]) continue;
            g0[k] = g[0];
            g1[k] = g[1];
            g2[k] = g[2];
            exy[k] = lat_denominator(g, e);
        }
        for (int32_t k = 0; k < m; ++k) {
            const int32_t i = base + k;
            if (!hit[k]) {
                lat[i] = lon[i] = kNavFill;
                continue;
            }
            lat_lon_from(g0[k], g1[k], g2[k], exy[k], dpr, &lat[i], &lon[i]);
        }
    }
}

}  // extern "C"
