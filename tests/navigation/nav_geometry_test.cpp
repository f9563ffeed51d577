// The navigation against geometry computed independently in double
// precision: the scan-path conic on its scale, the exact intersection of
// each full line of sight with the ellipsoid, and a double-precision model of
// the same first-order steps.
#include "nav_test_support.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace navtest;

namespace {

double distance_m(const double a[3], const double b[3])
{
    return 1000.0 * std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                              (a[2] - b[2]) * (a[2] - b[2]));
}

// The first-order steps in double, on the single-precision inputs the
// routine receives: differs from the routine by its rounding alone.  Without
// the out-of-plane factor the root is taken as the distance itself.
bool first_order_double(const Scene &s, int n, double *lat, double *lon, bool with_factor = true)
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
    const double d = with_factor ? t * (1.0 + h * sa / std::sqrt(q)) : t;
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

// Accuracy of the navigation, pinned from both sides: the distance on the
// ground between geonav_'s point (its latitude and longitude placed on the
// ellipsoid) and the exact intersection of the full line of sight, in
// double.  Six scenes 705.3 km up (latitudes 75 S to 75 N, six headings),
// all 1285 entries, the scan plane upright or tilted 20 degrees fore and aft
// about the cross-track axis.  Measured with this test's code:
//                       entry 643   |n - 643| <= 321   entries 1, 1285
//   upright             0.37 m      1.72 m             7.59 m
//   tilted +-20 deg     0.98 m      2.20 m             38.72 m
// The error is the method's (the terms of second order in the out-of-plane
// angle that the first-order factor leaves; the same steps in double give up
// to 7.5 m upright and 38 m tilted at the ends) plus single-precision
// rounding of about 1 m.  Without the out-of-plane factor the point would be
// 3.2 m (inner half) and 28 m (ends) off on the upright scan, and 228 m at
// the centre and 5.46 km at the ends of the tilted ones.  Bounds: about 25 %
// above the measured worst, and from below the figures that show the effect
// is there.
TEST(navGeometry, AccuracyOverScenes)
{
    struct Region {
        const char *name;
        bool (*holds)(int n);
    };
    const Region regions[3] = {
        {"centre", [](int n) { return n == 643; }},
        {"inner half", [](int n) { return std::abs(n - 643) <= 321; }},
        {"ends", [](int n) { return n == 1 || n == 1285; }},
    };
    struct Case {
        const char *name;
        double tilts[2];
        double at_most_m[3];     // routine against exact, per region
        double ends_at_least_m;  // the method's error does reach the ends
        double unfactored_centre_m, unfactored_ends_m;  // at least, without the factor (0: none)
    };
    const Case cases[] = {
        {"upright", {0.0, 0.0}, {0.5, 2.2, 9.5}, 5.0, 0.0, 20.0},
        {"tilted 20 degrees", {20.0, -20.0}, {1.25, 2.75, 48.0}, 30.0, 200.0, 4500.0},
    };
    const double lats[6] = {51.93, 0.0, -41.26, 75.0, -75.0, 30.0};
    const double heads[6] = {193.6, 12.8, 100.0, 270.0, 350.0, 45.0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double worst[3] = {}, unfactored[3] = {};
        for (double tilt : c.tilts)
            for (int sc = 0; sc < 6; ++sc) {
                const Scene s = make_scene(lats[sc], 4.47 + 30.0 * sc, heads[sc], tilt, 0.0);
                float lat[1285], lon[1285];
                const int32_t nsta = 1, ninc = 1, npix = 1285;
                geonav_lonlat_(s.p, s.m, s.coef, nullptr, &nsta, &ninc, &npix, lat, lon);
                for (int n = 1; n <= 1285; ++n) {
                    double dir[3], ge[3], gr[3], gu[3], ulat, ulon;
                    geo::view_direction(s.rows, n, dir);
                    ASSERT_TRUE(geo::intersect_ellipsoid(s.pos, dir, geo::kEquatorialRadius, kE, ge));
                    ASSERT_NE(lat[n - 1], 999.0f);
                    geo::ellipsoid_point(lat[n - 1], lon[n - 1], geo::kEquatorialRadius, kE, gr);
                    ASSERT_TRUE(first_order_double(s, n, &ulat, &ulon, false));
                    geo::ellipsoid_point(ulat, ulon, geo::kEquatorialRadius, kE, gu);
                    for (int r = 0; r < 3; ++r)
                        if (regions[r].holds(n)) {
                            worst[r] = std::max(worst[r], distance_m(gr, ge));
                            unfactored[r] = std::max(unfactored[r], distance_m(gu, ge));
                        }
                }
            }
        for (int r = 0; r < 3; ++r) {
            std::printf("%s, %s: at most %.2f m (without the factor %.2f m)\n", c.name, regions[r].name, worst[r],
                        unfactored[r]);
            EXPECT_LE(worst[r], c.at_most_m[r]) << regions[r].name;
        }
        EXPECT_GE(worst[2], c.ends_at_least_m);
        if (c.unfactored_centre_m > 0.0) {
            EXPECT_GE(unfactored[0], c.unfactored_centre_m);
        }
        EXPECT_GE(unfactored[2], c.unfactored_ends_m);
    }
}
