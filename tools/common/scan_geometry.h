// Viewing geometry of the scanning radiometer in double precision, for the
// tests and the synthetic scene of the processing program: the sensor frame of
// a satellite, the scan-path coefficients geonav_ and geonav_lonlat_ take,
// the line of sight of each full-resolution pixel, and its exact intersection
// with the Earth ellipsoid.  Not part of the library.
//
// Frames and units: Earth-centred Earth-fixed coordinates with axis 3 along
// the polar axis, lengths in km (any unit works if used throughout).  A
// sensor frame is given by its rows: rows[r] is sensor axis r+1 in Earth-fixed
// coordinates.  Sensor axes 1 and 3 span the scan plane (axis 1 looks at the
// scan centre, axis 3 along the scan), axis 2 is the scan-plane normal.  The
// line of sight of table entry n (1..1285) is, in the sensor frame,
//   (cos a cos s_n, sin a, cos a sin s_n),  s_n = (n - 643) * 0.0015911 rad,
// a being the fixed out-of-plane angle (sin a = kOffsetSin).
#ifndef QUORVANE_TOOLS_SCAN_GEOMETRY_H
#define QUORVANE_TOOLS_SCAN_GEOMETRY_H

namespace quorvane::geometry {

constexpr double kEquatorialRadius = 6378.137;  // km, WGS84
constexpr double kFlattening = 1.0 / 298.257223563;
constexpr double kRadiusRatioSq = (1.0 - kFlattening) * (1.0 - kFlattening);  // (b/a)^2
constexpr int kScanEntries = 1285;
constexpr int kScanCentre = 643;
constexpr double kScanStep = 0.0015911;  // rad per full-resolution pixel
constexpr double kOffsetSin = 0.0019093189157977127;
constexpr double kOffsetCos = 0.9999981772489777;

// Coefficients c1..c6 of the trace of the ellipsoid x^2 + y^2 + z^2/e = R^2
// (e = radius_ratio_sq, R = equatorial_radius) in the scan plane: for the
// point G = P + x m1 + z m3 (m_r = sensor_rows[r-1]),
//   c1 x^2 + c2 x z + c3 z^2 + c4 x + c5 z + c6 = G.W.G - R^2,  W = diag(1,1,1/e),
// so c1 = m1.W.m1, c2 = 2 m1.W.m3, c3 = m3.W.m3, c4 = 2 m1.W.P,
// c5 = 2 m3.W.P, c6 = P.W.P - R^2: the scale geonav_ expects.  Formed in
// double; the float overload rounds each once.
void scan_path_coefficients(const double orbit_pos[3], const double sensor_rows[3][3],
                            double equatorial_radius, double radius_ratio_sq, double coef[6]);
void scan_path_coefficients(const double orbit_pos[3], const double sensor_rows[3][3],
                            double equatorial_radius, double radius_ratio_sq, float coef[6]);

// Sensor frame of a satellite at orbit_pos moving with velocity.  Untilted,
// axis 1 points to the Earth's centre (geocentric nadir), axis 2 along the
// track (velocity made orthogonal to axis 1), axis 3 = axis 1 x axis 2 (to the
// right of the track, so positive scan angles look right).  Then:
//   roll (rad) turns the scan within its plane, about axis 2: the line of
//     sight of scan angle s looks where s + roll would untilted;
//   tilt (rad) turns the scan plane fore and aft, about axis 3 (the
//     cross-track axis): positive tilt moves axis 1 forward along the track.
// Roll is applied first.  The result is a proper rotation.
void sensor_frame(const double orbit_pos[3], const double velocity[3], double rows[3][3],
                  double tilt = 0.0, double roll = 0.0);

// The frame as the routines take it: the matrix M whose row r is sensor axis
// r, stored column by column (M(r,c) at (r-1) + 3(c-1)), rounded to float.
void sensor_matrix(const double rows[3][3], float matrix[9]);

// Earth-fixed unit line of sight of table entry n (1..1285).
void view_direction(const double rows[3][3], int entry, double dir[3]);

// Nearest intersection, for distances >= 0 along dir, of the line
// origin + t dir with the ellipsoid.  Returns false when it misses (or the
// ellipsoid lies behind); ground and *distance (t, in units of |dir|) are
// then untouched.  The root is taken in the form free of cancellation.
bool intersect_ellipsoid(const double origin[3], const double dir[3], double equatorial_radius,
                         double radius_ratio_sq, double ground[3], double *distance = nullptr);

// Geodetic latitude and longitude, degrees, of a point on the ellipsoid.
void geodetic_lat_lon(const double ground[3], double radius_ratio_sq, double *lat_deg,
                      double *lon_deg);

// Geocentric latitude, degrees, of the ellipsoid point at geodetic latitude
// lat_deg: atan(e tan(lat)), e = radius_ratio_sq, formed with atan2 so the
// poles need no special case.
double geocentric_latitude(double lat_deg, double radius_ratio_sq);

// The point of the ellipsoid at geodetic latitude and longitude (degrees).
void ellipsoid_point(double lat_deg, double lon_deg, double equatorial_radius,
                     double radius_ratio_sq, double ground[3]);

// Local unit vectors (ellipsoid normal, north, east) at geodetic latitude and
// longitude (degrees).
void local_frame(double lat_deg, double lon_deg, double up[3], double north[3], double east[3]);

}  // namespace quorvane::geometry

#endif
