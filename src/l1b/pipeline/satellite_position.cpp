#include "satellite_position.h"

#include <cmath>

namespace quorvane::cli {

void satellite_nadir(const double pos_km[3], double *lat_deg, double *lon_deg, double *height_m)
{
    const double a = 6378.137;                   // km, WGS84 (the navigation's ellipsoid)
    const double f = 1.0 / 298.257223563;
    const double e2 = f * (2.0 - f);
    const double x = pos_km[0], y = pos_km[1], z = pos_km[2];
    // Plain arithmetic (not hypot) so that other implementations with IEEE
    // operations and the C library's sin, cos, atan2 give the same bits.
    const double p = std::sqrt(x * x + y * y);
    // Fixed-point iteration on the latitude; above the ellipsoid each step
    // shrinks the error by at least e2 (about 1/150), so 8 steps reach the
    // double's precision from the geocentric start.
    double lat = std::atan2(z, p * (1.0 - e2));
    for (int k = 0; k < 8; ++k) {
        const double s = std::sin(lat);
        const double n = a / std::sqrt(1.0 - e2 * s * s);
        lat = std::atan2(z + e2 * n * s, p);
    }
    const double s = std::sin(lat), c = std::cos(lat);
    // Height by projecting on the normal: no division by cos(lat) at the poles.
    const double h = p * c + z * s - a * std::sqrt(1.0 - e2 * s * s);
    const double deg = 180.0 / std::acos(-1.0);
    *lat_deg = lat * deg;
    *lon_deg = std::atan2(y, x) * deg;
    *height_m = h * 1000.0;
}

}  // namespace quorvane::cli
