// geonav_: geodetic position, solar and sensor angles of the pixels of one
// scan, from orbit position, sensor orientation, scan-path coefficients and
// Sun direction.
#include "quorvane.h"

#include "nav_internal.h"
#include "nav_utils.h"

#include <cmath>
#include <cstdint>

namespace {

// Sines and cosines of the 1285 scan angles, times cos a, each formed in
// double and rounded once.
void fill_scan_tables(quorvane_navicom &nc)
{
    using namespace quorvane::detail;
    for (int32_t n = 1; n <= kScanEntries; ++n) {
        const double s = static_cast<double>(n - kScanCentre) * kScanStep;
        nc.scan_sin[n - 1] = static_cast<float>(kOffsetCos * std::sin(s));
        nc.scan_cos[n - 1] = static_cast<float>(kOffsetCos * std::cos(s));
    }
    nc.offset_sin = kOffsetSin;
    nc.offset_cos = kOffsetCos;
}

float azimuth_deg(float east, float north, double deg_per_rad)
{
    float az = static_cast<float>(std::atan2(east, north) * deg_per_rad);
    if (az < 0.0f) az += 360.0f;
    return az;
}

}  // namespace

extern "C" {
quorvane_navicom navicom_;
}

void quorvane::detail::set_up_navigation()
{
    // A function-local static is initialised exactly once, and a thread that
    // meets it during the initialisation waits for its end (C++11 and later;
    // no thread library needed).
    static const bool done = [] {
        cdata_();
        fill_scan_tables(navicom_);
        return true;
    }();
    (void)done;
}

extern "C" {

void geonav_(const float *orbit_pos, const float *sensor_matrix, const float *scan_coef,
             const float *sun_vec, const int32_t *nsta, const int32_t *ninc, const int32_t *npix,
             float *lat, float *lon, float *sol_zen, float *sol_azi, float *sen_zen,
             float *sen_azi)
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

    // A chunk's ground points and local frames first, then its arc
    // tangents: the long dependency chains of many pixels overlap instead of
    // each one waiting behind the previous pixel's arc tangents.  Same
    // operations on the same values, so the same bits.
    float g0[kChunk], g1[kChunk], g2[kChunk], exy[kChunk];
    float sv[kChunk], sn[kChunk], se[kChunk], s_hz[kChunk];
    float sunv[kChunk], sunn[kChunk], sune[kChunk], sun_hz[kChunk];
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

            // Local vertical: the ellipsoid normal.  The norm is rounded to
            // single like every working quantity; only the two horizontal
            // quotients are formed in double.
            const float gxy2 = g[0] * g[0] + g[1] * g[1];
            const float norm =
                static_cast<float>(std::sqrt(e * e * gxy2 + static_cast<double>(g[2] * g[2])));
            float up[3];
            up[0] = static_cast<float>(e * g[0] / norm);
            up[1] = static_cast<float>(e * g[1] / norm);
            up[2] = g[2] / norm;

            // On the polar axis east is undefined; take the Earth-fixed axis
            // 2, the east of longitude 0 (north then becomes up x axis 2).
            float ea[3] = {0.0f, 1.0f, 0.0f};
            const float hz = std::sqrt(up[0] * up[0] + up[1] * up[1]);
            if (hz != 0.0f) {
                ea[0] = -up[1] / hz;
                ea[1] = up[0] / hz;
            }
            float no[3];
            crossp_(up, ea, no);

            sv[k] = -rmtq[0] * up[0] + -rmtq[1] * up[1] + -rmtq[2] * up[2];
            sn[k] = -rmtq[0] * no[0] + -rmtq[1] * no[1] + -rmtq[2] * no[2];
            se[k] = -rmtq[0] * ea[0] + -rmtq[1] * ea[1] + -rmtq[2] * ea[2];
            sunv[k] = sun_vec[0] * up[0] + sun_vec[1] * up[1] + sun_vec[2] * up[2];
            sunn[k] = sun_vec[0] * no[0] + sun_vec[1] * no[1] + sun_vec[2] * no[2];
            sune[k] = sun_vec[0] * ea[0] + sun_vec[1] * ea[1] + sun_vec[2] * ea[2];
            s_hz[k] = std::sqrt(se[k] * se[k] + sn[k] * sn[k]);
            sun_hz[k] = std::sqrt(sune[k] * sune[k] + sunn[k] * sunn[k]);
        }
        for (int32_t k = 0; k < m; ++k) {
            const int32_t i = base + k;
            if (!hit[k]) {
                lat[i] = lon[i] = kNavFill;
                sen_zen[i] = sen_azi[i] = kNavFill;
                sol_zen[i] = sol_azi[i] = kNavFill;
                continue;
            }
            lat_lon_from(g0[k], g1[k], g2[k], exy[k], dpr, &lat[i], &lon[i]);
            const float vz = static_cast<float>(std::atan2(s_hz[k], sv[k]) * dpr);
            sen_zen[i] = vz;
            sen_azi[i] = static_cast<double>(vz) > 0.05 ? azimuth_deg(se[k], sn[k], dpr) : 0.0f;
            const float uz = static_cast<float>(std::atan2(sun_hz[k], sunv[k]) * dpr);
            sol_zen[i] = uz;
            sol_azi[i] = static_cast<double>(uz) > 0.05 ? azimuth_deg(sune[k], sunn[k], dpr) : 0.0f;
        }
    }
}

}  // extern "C"
