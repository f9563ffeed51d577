// geonav_ and geonav_lonlat_: first-call tables, exact single-precision
// arithmetic, fills, angle conventions and call order.  Every case runs in
// its own process (gtest_discover_tests), so each starts before the first
// call of either routine.
#include "nav_test_support.h"
#include "quorvane.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

using namespace navtest;

namespace {

struct Outputs {
    explicit Outputs(int n, float init = -7.25f)
        : lat(n, init), lon(n, init), sol_zen(n, init), sol_azi(n, init), sen_zen(n, init),
          sen_azi(n, init)
    {
    }
    std::vector<float> lat, lon, sol_zen, sol_azi, sen_zen, sen_azi;
    Pixel at(int i) const
    {
        return {lat[i], lon[i], sol_zen[i], sol_azi[i], sen_zen[i], sen_azi[i], lat[i] == 999.0f};
    }
};

Outputs run_geonav(const Scene &s, int32_t nsta, int32_t ninc, int32_t npix, const float *sun = nullptr)
{
    Outputs o(npix > 0 ? npix : 1);
    geonav_(s.p, s.m, s.coef, sun ? sun : s.sun, &nsta, &ninc, &npix, o.lat.data(), o.lon.data(),
            o.sol_zen.data(), o.sol_azi.data(), o.sen_zen.data(), o.sen_azi.data());
    return o;
}

void run_lonlat(const Scene &s, int32_t nsta, int32_t ninc, int32_t npix, std::vector<float> &lat,
                std::vector<float> &lon, const void *fourth = nullptr)
{
    lat.assign(npix > 0 ? npix : 1, -7.25f);
    lon.assign(npix > 0 ? npix : 1, -7.25f);
    geonav_lonlat_(s.p, s.m, s.coef, fourth, &nsta, &ninc, &npix, lat.data(), lon.data());
}

void expect_same_bits(const Pixel &got, const Pixel &want)
{
    EXPECT_EQ(bits(got.lat), bits(want.lat)) << got.lat << " vs " << want.lat;
    EXPECT_EQ(bits(got.lon), bits(want.lon)) << got.lon << " vs " << want.lon;
    EXPECT_EQ(bits(got.sol_zen), bits(want.sol_zen)) << got.sol_zen << " vs " << want.sol_zen;
    EXPECT_EQ(bits(got.sol_azi), bits(want.sol_azi)) << got.sol_azi << " vs " << want.sol_azi;
    EXPECT_EQ(bits(got.sen_zen), bits(want.sen_zen)) << got.sen_zen << " vs " << want.sen_zen;
    EXPECT_EQ(bits(got.sen_azi), bits(want.sen_azi)) << got.sen_azi << " vs " << want.sen_azi;
}

void expect_all_fill(const Pixel &px)
{
    for (float v : {px.lat, px.lon, px.sol_zen, px.sol_azi, px.sen_zen, px.sen_azi})
        EXPECT_EQ(v, 999.0f);
}

// Scenes over 37.42 N 122.08 W on a near-polar descending track.  The last
// is rolled far enough that the right end of the scan passes the horizon.
Scene nadir_scene() { return make_scene(37.42, -122.08, 191.7, 0.0, 0.0); }
Scene tilted_scene() { return make_scene(37.42, -122.08, 191.7, 20.0, 0.0); }
Scene horizon_scene() { return make_scene(-12.63, 47.9, 348.3, -20.0, 6.5); }

bool tables_are_zero()
{
    static const quorvane_navicom zero{};
    return std::memcmp(&navicom_, &zero, sizeof zero) == 0;
}

// First call with no pixels: constants and tables are set, nothing written.
void check_first_call_fill(bool lonlat_first)
{
    ASSERT_TRUE(tables_are_zero());
    ASSERT_EQ(gconst_.radius_ratio_sq, 0.0);
    const Scene s = tilted_scene();
    for (int32_t npix : {0, -4}) {
        SCOPED_TRACE(npix);
        if (lonlat_first) {
            std::vector<float> lat, lon;
            run_lonlat(s, 1, 1, npix, lat, lon);
            EXPECT_EQ(lat[0], -7.25f);
            EXPECT_EQ(lon[0], -7.25f);
        } else {
            const Outputs o = run_geonav(s, 1, 1, npix);
            for (float v : {o.lat[0], o.lon[0], o.sol_zen[0], o.sol_azi[0], o.sen_zen[0], o.sen_azi[0]})
                EXPECT_EQ(v, -7.25f);
        }
    }

    const double pi = 3.14159265358979323846;
    const double f = 1.0 / 298.257223563;
    EXPECT_EQ(gconst_.pi, pi);
    EXPECT_EQ(gconst_.deg_per_rad, 180.0 / pi);
    EXPECT_EQ(gconst_.equatorial_radius, 6378.137);
    EXPECT_EQ(gconst_.mean_radius, 6371.0);
    EXPECT_EQ(gconst_.flattening, f);
    EXPECT_EQ(gconst_.radius_ratio_sq, (1.0 - f) * (1.0 - f));
    EXPECT_EQ(gconst_.earth_rotation, 7.29211585e-5);

    const double ca = 0.9999981772489777;
    EXPECT_EQ(navicom_.offset_sin, 0.0019093189157977127);
    EXPECT_EQ(navicom_.offset_cos, ca);
    EXPECT_EQ(navicom_.scan_sin[0], static_cast<float>(ca * -0.8528849070759174));
    EXPECT_EQ(navicom_.scan_cos[0], static_cast<float>(ca * 0.522098970772883));
    EXPECT_EQ(navicom_.scan_sin[642], 0.0f);
    EXPECT_EQ(navicom_.scan_cos[642], static_cast<float>(ca));
    for (int n = 1; n <= 1285; ++n) {
        const double ang = (n - 643) * 0.0015911;
        ASSERT_EQ(navicom_.scan_sin[n - 1], static_cast<float>(ca * std::sin(ang))) << n;
        ASSERT_EQ(navicom_.scan_cos[n - 1], static_cast<float>(ca * std::cos(ang))) << n;
        ASSERT_EQ(navicom_.scan_sin[n - 1], -navicom_.scan_sin[1285 - n]) << n;
    }
}

}  // namespace

TEST(navTables, GeonavFirstCallWithoutPixelsFillsTables) { check_first_call_fill(false); }

TEST(navTables, LonlatFirstCallWithoutPixelsFillsTables) { check_first_call_fill(true); }

// Every pixel of three scenes, against the model written from the definition.
TEST(navGeonav, MatchesSinglePrecisionModelBitForBit)
{
    const struct {
        const char *name;
        Scene scene;
        bool has_misses;
    } cases[] = {{"nadir", nadir_scene(), false},
                 {"tilted 20", tilted_scene(), false},
                 {"past the horizon", horizon_scene(), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Scene &s = c.scene;
        const Outputs o = run_geonav(s, 1, 1, 1285);
        std::vector<float> lat, lon;
        run_lonlat(s, 1, 1, 1285, lat, lon);
        int misses = 0;
        for (int n = 1; n <= 1285; ++n) {
            SCOPED_TRACE(n);
            const Pixel want = model_pixel(s.p, s.m, s.coef, s.sun, n);
            misses += want.fill;
            expect_same_bits(o.at(n - 1), want);
            ASSERT_EQ(bits(lat[n - 1]), bits(want.lat));
            ASSERT_EQ(bits(lon[n - 1]), bits(want.lon));
        }
        EXPECT_EQ(misses > 0, c.has_misses) << misses;
    }
}

// Misses and entries outside 1..1285 fill only their own pixel; the others
// equal a call for that one entry.  The step INT32_MAX would wrap the third
// entry back to 641 in 32-bit arithmetic; it lies outside the table.
TEST(navGeonav, FillsOnlyMissesAndEntriesOutsideTable)
{
    const Scene s = horizon_scene();
    const struct {
        int32_t nsta, ninc, npix;
    } cases[] = {{-3, 1, 1293},           {1289, -1, 1293},     {643, INT32_MAX, 3},
                 {INT32_MIN, INT32_MIN, 2}, {INT32_MAX, INT32_MAX, 2}, {2, 1284, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nsta << " " << c.ninc << " " << c.npix);
        const Outputs o = run_geonav(s, c.nsta, c.ninc, c.npix);
        std::vector<float> lat, lon;
        run_lonlat(s, c.nsta, c.ninc, c.npix, lat, lon);
        int computed = 0, filled = 0;
        for (int32_t i = 0; i < c.npix; ++i) {
            const int64_t n = int64_t(c.nsta) + int64_t(i) * c.ninc;
            SCOPED_TRACE(n);
            const Pixel got = o.at(i);
            if (n < 1 || n > 1285 || model_pixel(s.p, s.m, s.coef, s.sun, int(n)).fill) {
                expect_all_fill(got);
                EXPECT_EQ(lat[i], 999.0f);
                EXPECT_EQ(lon[i], 999.0f);
                ++filled;
                continue;
            }
            ++computed;
            const Pixel alone = run_geonav(s, int32_t(n), 1, 1).at(0);
            ASSERT_FALSE(alone.fill);
            expect_same_bits(got, alone);
            EXPECT_EQ(bits(lat[i]), bits(alone.lat));
            EXPECT_EQ(bits(lon[i]), bits(alone.lon));
        }
        EXPECT_GT(filled, 0);
        if (c.nsta == 643) {
            EXPECT_EQ(computed, 1);
        }
    }
}

// q exactly 0: the line of sight touches the conic.  For entry 643 (Z = 0)
// these coefficients give p = -2X and 4 c6 o = 4 fl(X X) = p^2 exactly; entry
// 644 has q > 0, entry 642 q < 0.
TEST(navGeonav, GrazingLineOfSightIsFilled)
{
    Scene s = nadir_scene();
    const float coef[6] = {1.0f, 0.0f, 0.0f, -2.0f, -0.5f, 1.0f};
    std::memcpy(s.coef, coef, sizeof coef);
    const Outputs o = run_geonav(s, 642, 1, 3);
    std::vector<float> lat, lon;
    run_lonlat(s, 642, 1, 3, lat, lon);
    expect_all_fill(o.at(0));
    expect_all_fill(o.at(1));
    EXPECT_EQ(lat[1], 999.0f);
    EXPECT_EQ(lon[1], 999.0f);
    const Pixel px = o.at(2);
    for (float v : {px.lat, px.lon, px.sol_zen, px.sol_azi, px.sen_zen, px.sen_azi}) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_NE(v, 999.0f);
    }
    expect_same_bits(px, model_pixel(s.p, s.m, s.coef, s.sun, 644));
}

// Satellite 705 km above the north pole, 1.35 km off the axis along x, so
// that the centre pixel's out-of-plane offset lands exactly on the axis
// (G1 = G2 = 0 in single precision).  East is then Earth-fixed axis 2 and
// north = up x east = -axis 1.
TEST(navGeonav, PolarAxisGroundPointHasDefinedFrame)
{
    Scene s{};
    const float m_rows[3][3] = {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            s.rows[r][c] = m_rows[r][c];
            s.m[r + 3 * c] = m_rows[r][c];
        }
    const double polar = geo::kEquatorialRadius * std::sqrt(kE);
    s.pos[0] = -1.35;
    s.pos[2] = polar + kAltitude;
    geo::scan_path_coefficients(s.pos, s.rows, geo::kEquatorialRadius, kE, s.coef);
    s.p[2] = static_cast<float>(s.pos[2]);
    // Offset along x = fl(sin a * d); d depends on P1 only through the tiny
    // out-of-plane factor, so the fixed point P1 = -offset is met at once.
    float p1 = -1.35f;
    for (int it = 0; it < 8; ++it) {
        const double ca = 0.9999981772489777, sa = 0.0019093189157977127;
        const float X = static_cast<float>(ca);
        const float o = s.coef[0] * X * X, pp = s.coef[3] * X;
        const float q = static_cast<float>(static_cast<double>(pp * pp) -
                                           4.0 * static_cast<double>(s.coef[5]) * static_cast<double>(o));
        const float rq = sqrtf(q);
        const float t = static_cast<float>(static_cast<double>(-pp - rq) / (2.0 * static_cast<double>(o)));
        const double h = 2.0 * static_cast<double>(p1);  // 2 m2.W.P with m2 = axis 1
        const float d = static_cast<float>(static_cast<double>(t) * (1.0 + h * sa / static_cast<double>(rq)));
        const float next = -static_cast<float>(sa * static_cast<double>(d));
        if (next == p1) break;
        p1 = next;
    }
    s.p[0] = p1;
    const float sun[3] = {-0.42f, 0.61f, 0.67f};
    std::memcpy(s.sun, sun, sizeof sun);

    const Outputs o = run_geonav(s, 643, 1, 1);
    const Pixel px = o.at(0);
    ASSERT_EQ(px.lat, 90.0f) << "ground point is not on the axis";
    EXPECT_EQ(px.lon, 0.0f);
    expect_same_bits(px, model_pixel(s.p, s.m, s.coef, s.sun, 643));
    for (float v : {px.sol_zen, px.sol_azi, px.sen_zen, px.sen_azi}) EXPECT_TRUE(std::isfinite(v));
    // north = (-1, 0, 0), east = (0, 1, 0), up = (0, 0, 1).
    EXPECT_NEAR(px.sol_azi, std::atan2(0.61, 0.42) * kDegPerRad, 1e-4);
    EXPECT_NEAR(px.sol_zen, std::atan2(std::hypot(0.61, 0.42), 0.67) * kDegPerRad, 1e-4);
    // The satellite lies 1.35 km north (towards -x) of the pole: azimuth 0.
    EXPECT_EQ(px.sen_azi, 0.0f);
    // Straight down but for the out-of-plane angle a.
    EXPECT_NEAR(px.sen_zen, std::asin(0.0019093189157977127) * kDegPerRad, 1e-4);
}

// Over the equator, with the frame tilted by -a so that the centre line of
// sight is the geodetic vertical, the sensor zenith of entry 643 is a few
// 1e-4 degrees and its azimuth must be exactly 0; the neighbours, 0.1 degree
// off, get a real azimuth.  The Sun at small zenith angles towards the east:
// below 0.05 degrees the azimuth is 0, above it about 90.
TEST(navGeonav, AzimuthIsZeroAtZenith)
{
    const double lon = 23.71;
    const double a_deg = std::asin(0.0019093189157977127) * kDegPerRad;
    Scene s = make_scene(0.0, lon, 187.9, -a_deg, 0.0);
    double up[3], north[3], east[3];
    geo::local_frame(0.0, lon, up, north, east);
    const struct {
        double zen, want_azi;
    } cases[] = {{0.0, 0.0}, {0.031, 0.0}, {0.0468, 0.0}, {0.0563, 90.0}, {0.0927, 90.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zen);
        float sun[3];
        const double z = c.zen / kDegPerRad;
        for (int k = 0; k < 3; ++k) sun[k] = static_cast<float>(std::cos(z) * up[k] + std::sin(z) * east[k]);
        const Outputs o = run_geonav(s, 642, 1, 3, sun);
        EXPECT_NEAR(o.sol_zen[1], c.zen, 2e-3);
        if (c.want_azi == 0.0) {
            EXPECT_EQ(o.sol_azi[1], 0.0f);
        } else {
            EXPECT_NEAR(o.sol_azi[1], c.want_azi, 5.0);
        }
        EXPECT_LE(o.sen_zen[1], 0.01f);
        EXPECT_EQ(o.sen_azi[1], 0.0f);
        for (int i : {0, 2}) {
            EXPECT_GT(o.sen_zen[i], 0.05f);
            EXPECT_GT(o.sen_azi[i], 45.0f);
        }
    }
}

// Azimuths in 0..360: the Sun towards four azimuths, two of which atan2
// gives as negative, and the sensor seen from both sides of the track.
TEST(navGeonav, AzimuthsLieInFullCircle)
{
    const Scene base = tilted_scene();
    const Pixel centre = model_pixel(base.p, base.m, base.coef, base.sun, 643);
    double up[3], north[3], east[3];
    geo::local_frame(centre.lat, centre.lon, up, north, east);
    for (double azi : {37.5, 163.2, 211.7, 300.4}) {
        SCOPED_TRACE(azi);
        const double z = 41.3 / kDegPerRad, a = azi / kDegPerRad;
        float sun[3];
        for (int k = 0; k < 3; ++k)
            sun[k] = static_cast<float>(std::cos(z) * up[k] +
                                        std::sin(z) * (std::cos(a) * north[k] + std::sin(a) * east[k]));
        const Outputs o = run_geonav(base, 1, 1, 1285, sun);
        // The lat/lon of the centre pixel rounded to float place the local
        // frame within 1e-6 degrees.
        EXPECT_NEAR(o.sol_azi[642], azi, 1e-3);
        EXPECT_NEAR(o.sol_zen[642], 41.3, 1e-3);
        int sensor_west = 0;
        for (int i = 0; i < 1285; ++i) {
            ASSERT_GE(o.sol_azi[i], 0.0f) << i;
            ASSERT_LE(o.sol_azi[i], 360.0f) << i;
            ASSERT_GE(o.sen_azi[i], 0.0f) << i;
            ASSERT_LE(o.sen_azi[i], 360.0f) << i;
            sensor_west += o.sen_azi[i] > 180.0f;
        }
        EXPECT_GT(sensor_west, 100);
        EXPECT_LT(sensor_west, 1185);
    }
}

TEST(navGeonav, SunVectorLengthIsIrrelevant)
{
    const Scene s = horizon_scene();
    const Outputs ref = run_geonav(s, 1, 1, 1285);
    for (float k : {2.0f, 0.5f, 0.125f}) {
        SCOPED_TRACE(k);
        const float sun[3] = {k * s.sun[0], k * s.sun[1], k * s.sun[2]};
        const Outputs o = run_geonav(s, 1, 1, 1285, sun);
        for (int i = 0; i < 1285; ++i) {
            SCOPED_TRACE(i);
            expect_same_bits(o.at(i), ref.at(i));
        }
    }
}

// A pixel's outputs depend only on its entry: a backward step gives the
// forward scan reversed, and repeating a call changes nothing.
TEST(navGeonav, NegativeStepGivesSamePixels)
{
    const Scene s = tilted_scene();
    const Outputs fwd = run_geonav(s, 4, 7, 184);
    const Outputs back = run_geonav(s, 1285, -7, 184);
    const Outputs again = run_geonav(s, 4, 7, 184);
    std::vector<float> lat, lon;
    run_lonlat(s, 1285, -7, 184, lat, lon);
    for (int i = 0; i < 184; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(fwd.at(i).fill);
        expect_same_bits(back.at(183 - i), fwd.at(i));
        expect_same_bits(again.at(i), fwd.at(i));
        EXPECT_EQ(bits(lat[183 - i]), bits(fwd.lat[i]));
        EXPECT_EQ(bits(lon[183 - i]), bits(fwd.lon[i]));
    }
}

// Either routine first: the tables stay as the first call filled them, and
// lat/lon agree bit for bit with each other and with the model.  The fourth
// argument of geonav_lonlat_ is never read.
static void check_call_order(bool lonlat_first)
{
    const Scene s = horizon_scene();
    std::vector<float> lat, lon;
    Outputs o(1);
    quorvane_navicom after_first;
    const void *dangling = reinterpret_cast<const void *>(uintptr_t{0x18});
    if (lonlat_first) {
        run_lonlat(s, 1, 1, 1285, lat, lon, nullptr);
        std::memcpy(&after_first, &navicom_, sizeof navicom_);
        o = run_geonav(s, 1, 1, 1285);
    } else {
        o = run_geonav(s, 1, 1, 1285);
        std::memcpy(&after_first, &navicom_, sizeof navicom_);
        run_lonlat(s, 1, 1, 1285, lat, lon, dangling);
    }
    EXPECT_EQ(std::memcmp(&after_first, &navicom_, sizeof navicom_), 0);
    for (int n = 1; n <= 1285; ++n) {
        SCOPED_TRACE(n);
        const Pixel want = model_pixel(s.p, s.m, s.coef, s.sun, n);
        ASSERT_EQ(bits(lat[n - 1]), bits(o.lat[n - 1]));
        ASSERT_EQ(bits(lon[n - 1]), bits(o.lon[n - 1]));
        expect_same_bits(o.at(n - 1), want);
    }
}

TEST(navOrder, LonlatThenGeonav) { check_call_order(true); }

TEST(navOrder, GeonavThenLonlat) { check_call_order(false); }
