// geonav_ and geonav_lonlat_ per full-resolution scan of 1285 pixels.
#include "bench_cases.h"
#include "bench_common.h"

#include "quorvane.h"
#include "scan_geometry.h"

#include <cmath>
#include <vector>

namespace quorvane::bench {
namespace {

// One scan from a 705 km sun-synchronous orbit over the mid-latitude
// Pacific, the scan plane tilted 20 degrees aft, the Sun in the south-east
// in the morning; every line of sight meets the Earth.
struct ScanInputs {
    float orbit_pos[3];
    float sensor_matrix[9];
    float scan_coef[6];
    float sun_vec[3];
    // These are members rather than constants because geonav_ and geonav_lonlat_ take them by
    // address.
    int32_t nsta = 1, ninc = 1, npix = kFullPix;
};

// Built on the first call and shared by reference afterwards, so both cases and floor_args() work
// on the same scan and the set-up cost is paid before a timed loop starts.
const ScanInputs &scan_inputs()
{
    static const ScanInputs in = [] {
        namespace g = quorvane::geometry;
        ScanInputs s;
        const double lat = 34.6, lon = -127.3, alt = 705.3;
        double ground[3], up[3], north[3], east[3];
        g::ellipsoid_point(lat, lon, g::kEquatorialRadius, g::kRadiusRatioSq, ground);
        g::local_frame(lat, lon, up, north, east);
        double pos[3], vel[3];
        const double inc = 98.2 * M_PI / 180.0;  // descending pass, heading south-west
        // With inc at 98.2 degrees the angle used is 8.2 degrees, so the velocity is about -7.37
        // along north and -1.06 along east: mostly south, slightly west.
        for (int i = 0; i < 3; ++i) {
            pos[i] = ground[i] + alt * up[i];
            vel[i] = -7.45 * (std::cos(inc - M_PI / 2) * north[i] + std::sin(inc - M_PI / 2) * east[i]);
        }
        double rows[3][3];
        // Must come before the next two calls: both read rows, so the matrix and the scan
        // coefficients describe the same tilted attitude. Everything stays in double until the
        // results are stored.
        g::sensor_frame(pos, vel, rows, -20.0 * M_PI / 180.0, 0.0);
        g::sensor_matrix(rows, s.sensor_matrix);
        g::scan_path_coefficients(pos, rows, g::kEquatorialRadius, g::kRadiusRatioSq, s.scan_coef);
        for (int i = 0; i < 3; ++i) {
            s.orbit_pos[i] = static_cast<float>(pos[i]);
            // Taking the axes as unit vectors, the horizontal part is sqrt(0.48^2 + 0.55^2) = 0.73
            // against 0.62 upwards, which puts the Sun about 50 degrees from the vertical at the
            // ground point.
            s.sun_vec[i] = static_cast<float>(0.62 * up[i] + 0.48 * east[i] - 0.55 * north[i]);
        }
        return s;
    }();
    return in;
}

// All six arrays get their full length here, so the cases can pass raw pointers and the timed
// loops need no allocation for outputs.
struct NavOutputs {
    std::vector<float> lat, lon, sol_zen, sol_azi, sen_zen, sen_azi;
    NavOutputs()
        : lat(kFullPix), lon(kFullPix), sol_zen(kFullPix), sol_azi(kFullPix),
          sen_zen(kFullPix), sen_azi(kFullPix)
    {
    }
};

bool navigated(const NavOutputs &o, bool full)
{
    for (int i = 0; i < kFullPix; ++i) {
        // Written as a negated conjunction so that a NaN, which fails every comparison, is
        // rejected too. A latitude of exactly 90 fails, while a longitude of exactly 180 passes.
        if (!(o.lat[i] > -90.0f && o.lat[i] < 90.0f && o.lon[i] >= -180.0f && o.lon[i] <= 180.0f))
            return false;
        // Tested only for geonav_, since the lonlat case passes no array for this angle.
        if (full && !(o.sen_zen[i] >= 0.0f && o.sen_zen[i] < 90.0f)) return false;
    }
    return true;
}

void geonav_case(benchmark::State &state)
{
    const ScanInputs &in = scan_inputs();
    NavOutputs o;
    // Untimed call, so that one-time work in the library counts neither as time nor as
    // allocations.
    geonav_(in.orbit_pos, in.sensor_matrix, in.scan_coef, in.sun_vec, &in.nsta, &in.ninc, &in.npix,
            o.lat.data(), o.lon.data(), o.sol_zen.data(), o.sol_azi.data(), o.sen_zen.data(),
            o.sen_azi.data());
    // Read after the buffers exist and the first call is done; the difference then covers the loop
    // alone.
    const long a0 = allocation_count();
    for (auto _ : state) {
        geonav_(in.orbit_pos, in.sensor_matrix, in.scan_coef, in.sun_vec, &in.nsta, &in.ninc,
                &in.npix, o.lat.data(), o.lon.data(), o.sol_zen.data(), o.sol_azi.data(),
                o.sen_zen.data(), o.sen_azi.data());
        benchmark::ClobberMemory();
    }
    report_counters(state, kFullPix, a0);
    if (!navigated(o, true)) state.SkipWithError("geonav_ missed pixels of a scan that sees only Earth");
}

void geonav_lonlat_case(benchmark::State &state)
{
    const ScanInputs &in = scan_inputs();
    NavOutputs o;
    // The null pointer stands where geonav_ takes the Sun vector; this case asks for no solar
    // angles.
    geonav_lonlat_(in.orbit_pos, in.sensor_matrix, in.scan_coef, nullptr, &in.nsta, &in.ninc,
                   &in.npix, o.lat.data(), o.lon.data());
    const long a0 = allocation_count();
    for (auto _ : state) {
        geonav_lonlat_(in.orbit_pos, in.sensor_matrix, in.scan_coef, nullptr, &in.nsta, &in.ninc,
                       &in.npix, o.lat.data(), o.lon.data());
        benchmark::ClobberMemory();
    }
    report_counters(state, kFullPix, a0);
    if (!navigated(o, false)) state.SkipWithError("geonav_lonlat_ missed pixels");
}

// Arguments of the single-precision square roots and arc tangents the
// navigation takes per pixel, with the magnitudes and angles of the real
// scan: each arc tangent gets (r sin t, r cos t) for the angle t that
// geonav_ returns for that output.
struct FloorArgs {
    // The order matters in both lists: nav_floor<2, 2> takes the first two entries of each, which
    // must remain those needed for latitude and longitude.
    static constexpr int kSqrt = 5;   // q, G1^2+G2^2, up1^2+up2^2, se^2+sn^2, sune^2+sunn^2
    static constexpr int kAtan = 6;   // lat, lon, sen_zen, sen_azi, sol_zen, sol_azi
    std::vector<float> sq[kSqrt];
    std::vector<float> ay[kAtan], ax[kAtan];
};

const FloorArgs &floor_args()
{
    static const FloorArgs a = [] {
        const ScanInputs &in = scan_inputs();
        NavOutputs o;
        geonav_(in.orbit_pos, in.sensor_matrix, in.scan_coef, in.sun_vec, &in.nsta, &in.ninc,
                &in.npix, o.lat.data(), o.lon.data(), o.sol_zen.data(), o.sol_azi.data(),
                o.sen_zen.data(), o.sen_azi.data());
        FloorArgs f;
        const std::vector<float> *angle[FloorArgs::kAtan] = {&o.lat, &o.lon, &o.sen_zen,
                                                            &o.sen_azi, &o.sol_zen, &o.sol_azi};
        // The radius cancels in atan2 and only sets the size of the arguments.
        const double radius[FloorArgs::kAtan] = {6371.0, 5200.0, 812.0, 812.0, 1.0, 1.0};
        for (int k = 0; k < FloorArgs::kAtan; ++k) {
            f.ay[k].resize(kFullPix);
            f.ax[k].resize(kFullPix);
            for (int i = 0; i < kFullPix; ++i) {
                // Sine and cosine keep the quadrant: a longitude of -127.3 degrees with radius
                // 5200 gives about (-4136, -3151), from which atan2 recovers the same angle.
                const double t = (*angle[k])[i] * M_PI / 180.0;
                f.ay[k][i] = static_cast<float>(radius[k] * std::sin(t));
                f.ax[k][i] = static_cast<float>(radius[k] * std::cos(t));
            }
        }
        const double scale[FloorArgs::kSqrt] = {4.1e7, 2.6e7, 0.71, 3.3e5, 0.45};
        for (int k = 0; k < FloorArgs::kSqrt; ++k) {
            f.sq[k].resize(kFullPix);
            // The latitude serves merely as a varying phase. The factor stays between 0.6 and 1.4,
            // so each argument is positive and near its scale, for example 2.46e7 to 5.74e7 for
            // the first.
            for (int i = 0; i < kFullPix; ++i)
                f.sq[k][i] = static_cast<float>(scale[k] * (1.0 + 0.4 * std::cos(o.lat[i] + 0.3 * k)));
        }
        return f;
    }();
    return a;
}

// The counts are compile-time constants, giving the inner loops a fixed length. They must not
// exceed FloorArgs::kSqrt and FloorArgs::kAtan, or the loops would index past those arrays.
template <int kSqrt, int kAtan>
void nav_floor(benchmark::State &state)
{
    const FloorArgs &a = floor_args();
    std::vector<float> out[kSqrt + kAtan];
    for (auto &v : out) v.resize(kFullPix);
    const long a0 = allocation_count();
    for (auto _ : state) {
        for (int i = 0; i < kFullPix; ++i) {
            // Float arguments select the single-precision overloads. Square roots fill the first
            // kSqrt arrays and arc tangents the rest, so every result has its own store.
            for (int k = 0; k < kSqrt; ++k) out[k][i] = std::sqrt(a.sq[k][i]);
            for (int k = 0; k < kAtan; ++k) out[kSqrt + k][i] = std::atan2(a.ay[k][i], a.ax[k][i]);
        }
        benchmark::ClobberMemory();
    }
    report_counters(state, kFullPix, a0);
    for (auto &v : out) benchmark::DoNotOptimize(v.data());
}

}  // namespace

void register_navigation_cases()
{
    // The template arguments must agree with the note: 5 + 6 operations on 1285 pixels make 14135
    // per iteration.
    add_case({"geonav_", "scan", kFullPix, 2.0,
              "per pixel the 5 sqrtf (q, G1^2+G2^2, up1^2+up2^2, se^2+sn^2, sune^2+sunn^2) "
              "and 6 atan2f (lat, lon, 2 sensor, 2 solar) alone, arguments of the real scan"},
             [](benchmark::State &s) { geonav_case(s); },
             [](benchmark::State &s) { nav_floor<5, 6>(s); });
    add_case({"geonav_lonlat_", "scan", kFullPix, 2.0,
              "per pixel the 2 sqrtf (q, G1^2+G2^2) and 2 atan2f (lat, lon) alone"},
             [](benchmark::State &s) { geonav_lonlat_case(s); },
             [](benchmark::State &s) { nav_floor<2, 2>(s); });
}

}  // namespace quorvane::bench
