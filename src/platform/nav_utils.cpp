/*
 * Sets up the shared Earth constants and provides a cross product. cdata_ must run before anything
 * reads gconst_, since nothing here fills it at start-up.
 */
#include "nav_utils.h"

#include "quorvane.h"

#include <cmath>

extern "C" {

quorvane_gconst gconst_;

void cdata_()
{
    const double pi = std::acos(-1.0);
    const double f = 1.0 / 298.257223563;  // WGS84 flattening
    gconst_.pi = pi;
    gconst_.deg_per_rad = 180.0 / pi;
    gconst_.equatorial_radius = 6378.137;
    gconst_.mean_radius = 6371.0;
    gconst_.flattening = f;
    // Squared polar-to-equatorial radius ratio, about 0.99331.
    gconst_.radius_ratio_sq = (1.0 - f) * (1.0 - f);
    gconst_.earth_rotation = 7.29211585e-5;
}

void crossp_(const float *a, const float *b, float *c)
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

}  // extern "C"
