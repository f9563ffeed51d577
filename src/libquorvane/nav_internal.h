// Arithmetic shared by geonav_ and geonav_lonlat_.  Both units inline the
// same functions under the same flags, so their latitudes and longitudes agree
// bit for bit.  Single precision except where a step says double; every
// float expression is written with float operands only, so nothing is
// promoted by accident.
#ifndef QUORVANE_NAV_INTERNAL_H
#define QUORVANE_NAV_INTERNAL_H

#include "quorvane.h"

#include <cmath>
#include <cstdint>

namespace quorvane::detail {

constexpr int32_t kScanEntries = 1285;
constexpr int32_t kScanCentre = 643;
constexpr double kScanStep = 0.0015911;  // radians per full-resolution pixel
// Sine and cosine of the fixed angle between each line of sight and the
// scan plane (about 0.1094 degrees).
constexpr double kOffsetSin = 0.0019093189157977127;
constexpr double kOffsetCos = 0.9999981772489777;
constexpr float kNavFill = 999.0f;

// The first-call set-up of both routines: cdata_ fills gconst_ and the
// scan-angle tables of navicom_ are filled, once per process, by whichever
// routine in whichever thread comes first.  Every caller returns only after
// the set-up has finished, so no thread reads a table while it is written;
// the blocks are never written again.  Defined in geonav.cpp.
void set_up_navigation();

// 0-based table index of output i (0-based), or -1 when the entry lies
// outside 1..1285.  Formed in 64 bits: nsta + i * ninc cannot overflow there
// (|i| < 2^31, |ninc| <= 2^31), so an extreme step never wraps back into the
// table.
inline int32_t table_index(int32_t nsta, int32_t ninc, int32_t i)
{
    const int64_t n = static_cast<int64_t>(nsta) + static_cast<int64_t>(i) * ninc;
    return (n >= 1 && n <= kScanEntries) ? static_cast<int32_t>(n - 1) : -1;
}

// 2 m2.W.P, on the scale of the scan-path coefficients; double.
inline double out_of_plane_coef(const float *pos, const float *mat, double e)
{
    return 2.0 * (static_cast<double>(mat[1]) * pos[0] + static_cast<double>(mat[4]) * pos[1] +
                  static_cast<double>(mat[7]) * pos[2] / e);
}

// Line of sight of one table entry to the ground.  Returns false when it
// misses the Earth (q < 0) or grazes it (q == 0, where the first-order factor
// would divide by zero); rmtq and geovec are then unset.
inline bool ground_point(const float *pos, const float *mat, const float *c, double h,
                         double sin_a, float x, float z, float rmtq[3], float geovec[3])
{
    const float o = c[0] * x * x + c[1] * x * z + c[2] * z * z;
    const float p = c[3] * x + c[4] * z;
    const float q = static_cast<float>(static_cast<double>(p * p) - 4.0 * c[5] * o);
    if (q < 0.0f || q == 0.0f) return false;
    const float sq = std::sqrt(q);
    const float t = static_cast<float>(static_cast<double>(-p - sq) / (2.0 * o));
    // First-order change of the root for the out-of-plane term h sin a in p.
    const float d = static_cast<float>(static_cast<double>(t) * (1.0 + h * sin_a / sq));
    const float sad = static_cast<float>(sin_a * d);
    for (int k = 0; k < 3; ++k) {
        rmtq[k] = mat[3 * k] * x * d + mat[3 * k + 1] * sad + mat[3 * k + 2] * z * d;
        geovec[k] = pos[k] + rmtq[k];
    }
    return true;
}

// Pixels per chunk of the two-pass pixel loops: ground points of a chunk,
// then its arc tangents.  The chunk's working arrays stay on the stack.
constexpr int32_t kChunk = 64;

// e * sqrt(G1^2 + G2^2), the latitude's denominator: single-precision root,
// product formed in double and rounded to single.
inline float lat_denominator(const float g[3], double e)
{
    const float rxy = std::sqrt(g[0] * g[0] + g[1] * g[1]);
    return static_cast<float>(e * rxy);
}

// Geodetic latitude and longitude, degrees, of the ground point (g0, g1, g2)
// whose latitude denominator is exy.
inline void lat_lon_from(float g0, float g1, float g2, float exy, double deg_per_rad, float *lat,
                         float *lon)
{
    *lat = static_cast<float>(std::atan2(g2, exy) * deg_per_rad);
    *lon = static_cast<float>(std::atan2(g1, g0) * deg_per_rad);
}

}  // namespace quorvane::detail

#endif
