// The navigation against geometry computed independently in double
// precision: the scan-path conic on its scale, the exact intersection of
// each full line of sight with the ellipsoid, and a double-precision model of
// the same first-order steps.
#include "nav_test_support.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace navtest;

namespace {

double distance_m(const double a[3], const double b[3])
{
    return 1000.0 * std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                              (a[2] - b[2]) * (a[2] - b[2]));
}

// The first-order steps in double, on the single-precision inputs the
// routine receives: differs from the routine by its rounding alone.
bool first_order_double(const Scene &s, int n, double *lat, double *lon)
{
    const double sa = geo::kOffsetSin, ca = geo::kOffsetCos;
    const double ang = (n - 643) * geo::kScanStep;
    const double X = ca * std::cos(ang), Z = ca * std::sin(ang);
    double p[3], m[9], c[6];
    for (int k = 0; k < 3; ++k) p[k] = s.p[k];
    for (int k = 0; k < 9; ++k) m[k] = s.m[k];
    for (int k = 0; k < 6; ++k) c[k] = s.coef[k];
    const double h = 2.0 * (m[1] * p[0] + m[4] * p[1] + m[7] * p[2] / kE);
    const double o = c[0] * X * X + c[1] * X * Z + c[2] * Z * Z;
    const double pp = c[3] * X + c[4] * Z;
    const double q = pp * pp - 4.0 * c[5] * o;
    if (q <= 0.0) return false;
    const double t = (-pp - std::sqrt(q)) / (2.0 * o);
    const double d = t * (1.0 + h * sa / std::sqrt(q));
    double g[3];
    for (int k = 0; k < 3; ++k) g[k] = p[k] + m[3 * k] * X * d + m[3 * k + 1] * sa * d + m[3 * k + 2] * Z * d;
    *lat = std::atan2(g[2], kE * std::hypot(g[0], g[1])) * kDegPerRad;
    *lon = std::atan2(g[1], g[0]) * kDegPerRad;
    return true;
}

void exact_angles(const double sat[3], const double ground[3], const double lat, const double lon,
                  const double toward[3], double *zen, double *azi)
{
    double up[3], north[3], east[3], v[3];
    geo::local_frame(lat, lon, up, north, east);
    for (int k = 0; k < 3; ++k) v[k] = sat ? sat[k] - ground[k] : toward[k];
    double cu = 0, cn = 0, ce = 0;
    for (int k = 0; k < 3; ++k) {
        cu += v[k] * up[k];
        cn += v[k] * north[k];
        ce += v[k] * east[k];
    }
    *zen = std::atan2(std::hypot(ce, cn), cu) * kDegPerRad;
    *azi = std::atan2(ce, cn) * kDegPerRad;
}

// Azimuth error as an angle on the sky: the wrapped difference times the
// sine of the zenith angle, so that near the zenith, where azimuth is
// ill-conditioned, it is not overweighted.
double azimuth_error_deg(double got, double want, double zen_deg)
{
    double diff = std::fmod(got - want + 540.0, 360.0) - 180.0;
    return std::fabs(diff) * std::sin(zen_deg / kDegPerRad);
}

}  // namespace

// For any point of the scan plane the conic equals G.W.G - R^2: the scale on
// which c4 = 2 m1.W.P and c5 = 2 m3.W.P.
TEST(navGeometry, ScanPathConicIsEllipsoidTrace)
{
    for (double tilt : {0.0, 20.0, -13.7}) {
        SCOPED_TRACE(tilt);
        const Scene s = make_scene(-41.26, 173.4, 12.8, tilt, 3.1);
        double c[6];
        geo::scan_path_coefficients(s.pos, s.rows, geo::kEquatorialRadius, kE, c);
        for (const auto &xz : {std::pair{702.6, -35.2}, std::pair{-118.4, 911.3}, std::pair{1503.7, 1442.9}}) {
            const double x = xz.first, z = xz.second;
            double g[3];
            for (int k = 0; k < 3; ++k) g[k] = s.pos[k] + x * s.rows[0][k] + z * s.rows[2][k];
            const double trace = g[0] * g[0] + g[1] * g[1] + g[2] * g[2] / kE -
                                 geo::kEquatorialRadius * geo::kEquatorialRadius;
            const double conic = c[0] * x * x + c[1] * x * z + c[2] * z * z + c[3] * x + c[4] * z + c[5];
            // Terms up to 5e7 km^2 summed in double.
            EXPECT_NEAR(conic, trace, 1e-6);
            float cf[6];
            geo::scan_path_coefficients(s.pos, s.rows, geo::kEquatorialRadius, kE, cf);
            for (int k = 0; k < 6; ++k) EXPECT_EQ(cf[k], static_cast<float>(c[k]));
        }
    }
}

// Every pixel of a nadir scan and of scans tilted 20 degrees fore and aft,
// from 705 km over 51.93 N 4.47 E.  Tolerances:
//  - first-order method against the exact intersection (computed with the
//    double model, so rounding plays no part): it ignores the out-of-plane
//    angle's change of the quadratic term and the second-order change of the
//    root: under 1.5 m on the inner half of the scan here (3 m allowed),
//    7 m at the ends of the nadir scan (12 m allowed) and 36 m at the ends
//    of the 20-degree tilted ones (45 m allowed);
//  - routine against the double model of the same steps: 3 m, about five
//    single-precision roundings of 0.25..0.5 m each (float spacing is 0.49 m
//    at 7000 km, lat/lon output spacing up to 0.8 m);
//  - routine against the exact point: the sum of the two;
//  - zenith angles and azimuths (as angles on the sky) against those at the
//    exact point: 0.01 degree; tens of metres seen from 700..2000 km are
//    below 0.005 degree.
TEST(navGeometry, AgreesWithExactIntersection)
{
    const struct {
        const char *name;
        double tilt, method_inner_m, method_end_m;
    } cases[] = {{"nadir", 0.0, 3.0, 12.0}, {"tilted +20", 20.0, 3.0, 45.0},
                 {"tilted -20", -20.0, 3.0, 45.0}};
    const double single_m = 3.0, angle_deg = 0.01;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const float sun[3] = {0.3871f, -0.8312f, 0.3992f};
        const Scene s = make_scene(51.93, 4.47, 193.6, c.tilt, 0.0, sun);
        float lat[1285], lon[1285], sz[1285], sa[1285], vz[1285], va[1285];
        const int32_t nsta = 1, ninc = 1, npix = 1285;
        geonav_(s.p, s.m, s.coef, s.sun, &nsta, &ninc, &npix, lat, lon, sz, sa, vz, va);
        double worst_method = 0.0;
        for (int n = 1; n <= 1285; ++n) {
            SCOPED_TRACE(n);
            double dir[3], ge[3], elat, elon;
            geo::view_direction(s.rows, n, dir);
            ASSERT_TRUE(geo::intersect_ellipsoid(s.pos, dir, geo::kEquatorialRadius, kE, ge));
            geo::geodetic_lat_lon(ge, kE, &elat, &elon);
            ASSERT_NE(lat[n - 1], 999.0f);
            double gr[3], gm[3], mlat, mlon;
            geo::ellipsoid_point(lat[n - 1], lon[n - 1], geo::kEquatorialRadius, kE, gr);
            ASSERT_TRUE(first_order_double(s, n, &mlat, &mlon));
            geo::ellipsoid_point(mlat, mlon, geo::kEquatorialRadius, kE, gm);
            const double method = distance_m(gm, ge);
            const double method_tol = std::abs(n - 643) <= 321 ? c.method_inner_m : c.method_end_m;
            worst_method = std::max(worst_method, method);
            EXPECT_LE(method, method_tol);
            EXPECT_LE(distance_m(gr, gm), single_m);
            EXPECT_LE(distance_m(gr, ge), method + single_m);

            double zen, azi;
            exact_angles(s.pos, ge, elat, elon, nullptr, &zen, &azi);
            EXPECT_NEAR(vz[n - 1], zen, angle_deg);
            EXPECT_LE(azimuth_error_deg(va[n - 1], azi, zen), angle_deg) << va[n - 1] << " vs " << azi;
            const double sdir[3] = {sun[0], sun[1], sun[2]};
            exact_angles(nullptr, ge, elat, elon, sdir, &zen, &azi);
            EXPECT_NEAR(sz[n - 1], zen, angle_deg);
            EXPECT_LE(azimuth_error_deg(sa[n - 1], azi, zen), angle_deg) << sa[n - 1] << " vs " << azi;
        }
        // The ends of the tilted scans do carry the method's error.
        if (c.tilt != 0.0) {
            EXPECT_GT(worst_method, 10.0);
        }
    }
}
