/*
 * Computes where a sensor's line of sight from orbit meets an ellipsoidal Earth. sensor_frame()
 * builds the sensor axes from position and velocity, view_direction() turns a scan entry into a
 * direction in those axes, and intersect_ellipsoid() finds the ground point, which
 * geodetic_lat_lon() converts to degrees. scan_path_coefficients() puts the same surface condition
 * into quadratic form. The functions share no state; radius_ratio_sq is the square of polar over
 * equatorial radius.
 */
#include "scan_geometry.h"

#include <cmath>

namespace quorvane::geometry {

namespace {

// Dividing the z term by e turns the ellipsoid into wdot(p, p, e) = equatorial radius squared, so
// it can be handled like a sphere.
double wdot(const double a[3], const double b[3], double e)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] / e;
}

double dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void cross(const double a[3], const double b[3], double c[3])
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

void normalise(double v[3])
{
    const double n = std::sqrt(dot(v, v));
    for (int k = 0; k < 3; ++k) v[k] /= n;
}

}  // namespace

// Expands wdot(q, q, e) minus the squared radius, for q = orbit_pos + x * m1 + z * m3, into the
// factors of x*x, x*z, z*z, x, z and 1. The sum is 0 where q lies on the ellipsoid. Row 1 plays no
// part, so only the plane of rows 0 and 2 is covered.
void scan_path_coefficients(const double orbit_pos[3], const double sensor_rows[3][3],
                            double equatorial_radius, double radius_ratio_sq, double coef[6])
{
    const double *m1 = sensor_rows[0];
    const double *m3 = sensor_rows[2];
    const double e = radius_ratio_sq;
    coef[0] = wdot(m1, m1, e);
    coef[1] = 2.0 * wdot(m1, m3, e);
    coef[2] = wdot(m3, m3, e);
    coef[3] = 2.0 * wdot(m1, orbit_pos, e);
    coef[4] = 2.0 * wdot(m3, orbit_pos, e);
    coef[5] = wdot(orbit_pos, orbit_pos, e) - equatorial_radius * equatorial_radius;
}

void scan_path_coefficients(const double orbit_pos[3], const double sensor_rows[3][3],
                            double equatorial_radius, double radius_ratio_sq, float coef[6])
{
    // Narrowed only at the end, because coef[5] is a difference of large squares and would lose
    // digits in float.
    double c[6];
    scan_path_coefficients(orbit_pos, sensor_rows, equatorial_radius, radius_ratio_sq, c);
    for (int k = 0; k < 6; ++k) coef[k] = static_cast<float>(c[k]);
}

// Position (1, 0, 0) and velocity (0, 1, 0) give n1 = (-1, 0, 0) towards the centre, n2 = (0, 1,
// 0) and n3 = (0, 0, -1). The velocity must not be parallel to the position, or n2 has no length
// to divide by. Angles are in radians.
void sensor_frame(const double orbit_pos[3], const double velocity[3], double rows[3][3],
                  double tilt, double roll)
{
    double n1[3], n2[3], n3[3];
    for (int k = 0; k < 3; ++k) n1[k] = -orbit_pos[k];
    normalise(n1);
    const double vn = dot(velocity, n1);
    for (int k = 0; k < 3; ++k) n2[k] = velocity[k] - vn * n1[k];
    normalise(n2);
    cross(n1, n2, n3);

    const double cr = std::cos(roll), sr = std::sin(roll);
    const double ct = std::cos(tilt), st = std::sin(tilt);
    // Roll turns n1 and n3 about n2 first, then tilt turns the rolled r1 and n2 about r3. The
    // order matters when both are non-zero. Positive tilt moves row 0 towards n2.
    for (int k = 0; k < 3; ++k) {
        const double r1 = cr * n1[k] + sr * n3[k];
        const double r3 = -sr * n1[k] + cr * n3[k];
        rows[0][k] = ct * r1 + st * n2[k];
        rows[1][k] = -st * r1 + ct * n2[k];
        rows[2][k] = r3;
    }
}

void sensor_matrix(const double rows[3][3], float matrix[9])
{
    // Stores column by column: rows[1][0] goes to matrix[1] and rows[0][1] to matrix[3].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) matrix[r + 3 * c] = static_cast<float>(rows[r][c]);
}

// The part along row 1 is the same for each entry while the rest turns from row 0 towards row 2.
// At entry = kScanCentre the turn is zero.
void view_direction(const double rows[3][3], int entry, double dir[3])
{
    const double s = static_cast<double>(entry - kScanCentre) * kScanStep;
    const double x = kOffsetCos * std::cos(s);
    const double z = kOffsetCos * std::sin(s);
    for (int k = 0; k < 3; ++k) dir[k] = x * rows[0][k] + kOffsetSin * rows[1][k] + z * rows[2][k];
}

// Solves a*t*t + b*t + c = 0 along dir. Radius 1, ratio 1, origin (3, 0, 0) and dir (-1, 0, 0)
// give a = 1, b = -6, c = 8, qq = 4 and roots 4 and 2, so t = 2 and ground is (1, 0, 0). When it
// returns false, ground and distance are not written. t is a length only if dir is a unit vector.
bool intersect_ellipsoid(const double origin[3], const double dir[3], double equatorial_radius,
                         double radius_ratio_sq, double ground[3], double *distance)
{
    const double e = radius_ratio_sq;
    const double a = wdot(dir, dir, e);
    const double b = 2.0 * wdot(dir, origin, e);
    const double c = wdot(origin, origin, e) - equatorial_radius * equatorial_radius;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0 || a <= 0.0) return false;
    // Roots r1 = qq / a and r2 = c / qq, neither formed as a small difference.
    const double qq = -0.5 * (b + std::copysign(std::sqrt(disc), b));
    double t;
    // Here b and disc are both 0, hence c too: the origin lies on the surface, and c / qq would be
    // 0 / 0.
    if (qq == 0.0) {
        t = 0.0;
    } else {
        const double r1 = qq / a, r2 = c / qq;
        const double lo = std::fmin(r1, r2), hi = std::fmax(r1, r2);
        if (hi < 0.0) return false;
        // Takes the nearer crossing ahead; from inside the ellipsoid lo is negative and hi is the
        // way out.
        t = lo >= 0.0 ? lo : hi;
    }
    for (int k = 0; k < 3; ++k) ground[k] = origin[k] + t * dir[k];
    if (distance) *distance = t;
    return true;
}

void geodetic_lat_lon(const double ground[3], double radius_ratio_sq, double *lat_deg,
                      double *lon_deg)
{
    const double deg = 180.0 / std::acos(-1.0);
    // On the ellipsoid the normal is (x, y, z / e), so tan(lat) = z / (e rxy).
    *lat_deg = std::atan2(ground[2], radius_ratio_sq * std::hypot(ground[0], ground[1])) * deg;
    *lon_deg = std::atan2(ground[1], ground[0]) * deg;
}

// The tangent shrinks by the ratio: 45 degrees with 0.9933 gives about 44.81. Passing sine and
// cosine to atan2 avoids an infinite tangent at the poles.
double geocentric_latitude(double lat_deg, double radius_ratio_sq)
{
    const double rad = std::acos(-1.0) / 180.0;
    return std::atan2(radius_ratio_sq * std::sin(lat_deg * rad), std::cos(lat_deg * rad)) / rad;
}

void ellipsoid_point(double lat_deg, double lon_deg, double equatorial_radius,
                     double radius_ratio_sq, double ground[3])
{
    const double rad = std::acos(-1.0) / 180.0;
    const double sl = std::sin(lat_deg * rad), cl = std::cos(lat_deg * rad);
    const double e2 = 1.0 - radius_ratio_sq;  // first eccentricity squared
    // Undoes geodetic_lat_lon(). At a pole nu is the equatorial radius / sqrt(ratio), so ground[2]
    // becomes the equatorial radius * sqrt(ratio), the polar radius.
    const double nu = equatorial_radius / std::sqrt(1.0 - e2 * sl * sl);
    ground[0] = nu * cl * std::cos(lon_deg * rad);
    ground[1] = nu * cl * std::sin(lon_deg * rad);
    ground[2] = nu * radius_ratio_sq * sl;
}

// up is the normal of the ellipsoid when lat_deg is geodetic, not the direction from the centre.
// The three are orthonormal with east x north = up, and at a pole lon_deg still decides where
// north and east point.
void local_frame(double lat_deg, double lon_deg, double up[3], double north[3], double east[3])
{
    const double rad = std::acos(-1.0) / 180.0;
    const double sl = std::sin(lat_deg * rad), cl = std::cos(lat_deg * rad);
    const double so = std::sin(lon_deg * rad), co = std::cos(lon_deg * rad);
    up[0] = cl * co;
    up[1] = cl * so;
    up[2] = sl;
    north[0] = -sl * co;
    north[1] = -sl * so;
    north[2] = cl;
    east[0] = -so;
    east[1] = co;
    east[2] = 0.0;
}

}  // namespace quorvane::geometry
