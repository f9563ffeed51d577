// Scenes and an independent single-precision model of the pixel navigation,
// for the navigation tests.
#ifndef QUORVANE_TESTS_NAV_TEST_SUPPORT_H
#define QUORVANE_TESTS_NAV_TEST_SUPPORT_H

#include "scan_geometry.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace navtest {

namespace geo = quorvane::geometry;

// Builds satellite scenes and predicts what the navigation should return for them. make_scene
// derives a double-precision position and frame, then the single-precision arguments from these.
// model_pixel turns those arguments and one table entry into a Pixel, and bits lets two results be
// compared exactly. Nothing here keeps state, so calls can come in any order.
constexpr double kDegPerRad = 57.295779513082320876798;
constexpr double kE = geo::kRadiusRatioSq;
constexpr double kAltitude = 705.3;  // km

// pos and rows stay in double for exact geometry; p, m, coef and sun are the rounded inputs that
// the routines and the model share.
struct Scene {
    double pos[3];
    double rows[3][3];
    float p[3];
    float m[9];
    float coef[6];
    float sun[3];
};

// Satellite kAltitude above geodetic (lat, lon), heading clockwise from
// north, sensor frame tilted and rolled (degrees).
inline Scene make_scene(double lat, double lon, double heading, double tilt, double roll,
                        const float sun[3] = nullptr)
{
    Scene s{};
    double up[3], north[3], east[3], g[3], vel[3];
    geo::ellipsoid_point(lat, lon, geo::kEquatorialRadius, kE, g);
    geo::local_frame(lat, lon, up, north, east);
    const double hd = heading / kDegPerRad;
    for (int k = 0; k < 3; ++k) {
        s.pos[k] = g[k] + kAltitude * up[k];
        vel[k] = 7.45 * (std::cos(hd) * north[k] + std::sin(hd) * east[k]);
        s.p[k] = static_cast<float>(s.pos[k]);
    }
    // The frame needs pos and vel complete, and the matrix and conic below need the frame. The
    // conic is computed from the double values, not from the rounded p and m.
    geo::sensor_frame(s.pos, vel, s.rows, tilt / kDegPerRad, roll / kDegPerRad);
    geo::sensor_matrix(s.rows, s.m);
    geo::scan_path_coefficients(s.pos, s.rows, geo::kEquatorialRadius, kE, s.coef);
    const float dflt[3] = {0.4137f, -0.7264f, 0.5486f};
    std::memcpy(s.sun, sun ? sun : dflt, sizeof s.sun);
    return s;
}

struct Pixel {
    float lat, lon, sol_zen, sol_azi, sen_zen, sen_azi;
    bool fill;
};

// The navigation of one table entry written out from its definition: single
// precision, with the steps the definition names in double, dot products in
// component order 1, 2, 3.
inline Pixel model_pixel(const float p[3], const float m[9], const float c[6],
                         const float sun[3], int n)
{
    // Starts as a complete fill, so either early return leaves 999 in all six outputs.
    Pixel px{999.0f, 999.0f, 999.0f, 999.0f, 999.0f, 999.0f, true};
    if (n < 1 || n > 1285) return px;
    const double sa = 0.0019093189157977127, ca = 0.9999981772489777;
    const double ang = (n - 643) * 0.0015911;
    const float X = static_cast<float>(ca * std::cos(ang));
    const float Z = static_cast<float>(ca * std::sin(ang));
    // Column-major with 1-based indices: M(2, 3) reads m[7].
    auto M = [m](int r, int col) { return m[(r - 1) + 3 * (col - 1)]; };

    const double h = 2.0 * (static_cast<double>(M(2, 1)) * static_cast<double>(p[0]) +
                            static_cast<double>(M(2, 2)) * static_cast<double>(p[1]) +
                            static_cast<double>(M(2, 3)) * static_cast<double>(p[2]) / kE);
    const float o = c[0] * X * X + c[1] * X * Z + c[2] * Z * Z;
    const float pp = c[3] * X + c[4] * Z;
    const double four_c6_o = 4.0 * static_cast<double>(c[5]) * static_cast<double>(o);
    // pp * pp is rounded to single before widening, while the other product stays in double;
    // moving either rounding would change the low bits.
    const float q = static_cast<float>(static_cast<double>(pp * pp) - four_c6_o);
    // A tangent line, q exactly 0, counts as a miss, which also keeps rq out of the division by
    // zero below.
    if (q <= 0.0f) return px;
    const float rq = sqrtf(q);
    // With o positive, the minus sign picks the smaller root, the near side of the ellipsoid.
    const float t = static_cast<float>(static_cast<double>(-pp - rq) / (2.0 * static_cast<double>(o)));
    // The out-of-plane part adds h * sa to the linear coefficient. The conic's slope at this root
    // is -rq, so the root shifts by t * h * sa / rq, hence the plus sign.
    const double factor = 1.0 + h * sa / static_cast<double>(rq);
    const float d = static_cast<float>(static_cast<double>(t) * factor);
    const float yd = static_cast<float>(sa * static_cast<double>(d));
    float r[3], g[3];
    for (int col = 1; col <= 3; ++col) {
        // X and Z already contain ca. The products run left to right, and regrouping them could
        // change the last bit.
        r[col - 1] = M(1, col) * X * d + M(2, col) * yd + M(3, col) * Z * d;
        g[col - 1] = p[col - 1] + r[col - 1];
    }
    const float gxy2 = g[0] * g[0] + g[1] * g[1];
    px.lat = static_cast<float>(
        static_cast<double>(atan2f(g[2], static_cast<float>(kE * static_cast<double>(sqrtf(gxy2))))) *
        kDegPerRad);
    px.lon = static_cast<float>(static_cast<double>(atan2f(g[1], g[0])) * kDegPerRad);
    px.fill = false;

    const float nrm = static_cast<float>(
        std::sqrt(kE * kE * static_cast<double>(gxy2) + static_cast<double>(g[2] * g[2])));
    const float up[3] = {static_cast<float>(kE * static_cast<double>(g[0]) / static_cast<double>(nrm)),
                         static_cast<float>(kE * static_cast<double>(g[1]) / static_cast<double>(nrm)),
                         g[2] / nrm};
    // On the polar axis the horizontal part of up is zero and gives no east direction, so axis 2
    // stands in.
    float ea[3] = {0.0f, 1.0f, 0.0f};
    const float hz = sqrtf(up[0] * up[0] + up[1] * up[1]);
    if (hz != 0.0f) {
        ea[0] = -up[1] / hz;
        ea[1] = up[0] / hz;
    }
    const float no[3] = {up[1] * ea[2] - up[2] * ea[1], up[2] * ea[0] - up[0] * ea[2],
                         up[0] * ea[1] - up[1] * ea[0]};
    auto dot = [](const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    // Points from ground to satellite. It needs no normalising, because atan2 uses only ratios of
    // its components.
    const float mr[3] = {-r[0], -r[1], -r[2]};
    const float sv = dot(mr, up), sn = dot(mr, no), se = dot(mr, ea);
    const float uv = dot(sun, up), un = dot(sun, no), ue = dot(sun, ea);
    auto zen = [](float hor_e, float hor_n, float vert) {
        return static_cast<float>(
            static_cast<double>(atan2f(sqrtf(hor_e * hor_e + hor_n * hor_n), vert)) * kDegPerRad);
    };
    auto azi = [](float zenith, float east, float north) {
        // For example, a zenith of 0.0468 gives azimuth 0, while 0.0563 is computed. The negated
        // test also sends NaN to 0.
        if (!(static_cast<double>(zenith) > 0.05)) return 0.0f;
        float a = static_cast<float>(static_cast<double>(atan2f(east, north)) * kDegPerRad);
        // For example, -148.3 becomes 211.7. A tiny negative angle rounds to exactly 360, so the
        // range includes both ends.
        if (a < 0.0f) a = a + 360.0f;
        return a;
    };
    px.sen_zen = zen(se, sn, sv);
    px.sen_azi = azi(px.sen_zen, se, sn);
    px.sol_zen = zen(ue, un, uv);
    px.sol_azi = azi(px.sol_zen, ue, un);
    return px;
}

// Unlike ==, comparing bits tells -0 from +0 and lets identical NaNs match.
inline uint32_t bits(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

}  // namespace navtest

#endif
