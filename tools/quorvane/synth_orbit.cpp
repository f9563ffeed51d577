#include "synth_orbit.h"

#include "errors.h"
#include "scene.h"
#include "synth.h"

#include <scan_geometry.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace quorvane::cli::synth {
namespace {

namespace geo = quorvane::geometry;

constexpr double kMu = 398600.4418;  // km^3 s^-2
constexpr double kJ2 = 1.08262668e-3;
constexpr double kLtdnHours = 10.5;  // local time of the descending node
constexpr double kSunSyncRate = 2 * kPi / (365.2422 * 86400.0);  // rad/s
constexpr double kEarthRotation = 7.2921150e-5;                   // rad/s

double julian_date(double unix_seconds) { return unix_seconds / 86400.0 + 2440587.5; }

// Unit vector to the Sun, Earth-centred inertial (true equator of date,
// low-precision almanac formulae).
void sun_eci(double unix_seconds, double s[3])
{
    double n = julian_date(unix_seconds) - 2451545.0;
    double L = (280.460 + 0.9856474 * n) * kDeg;
    double g = (357.528 + 0.9856003 * n) * kDeg;
    double lambda = L + (1.915 * std::sin(g) + 0.020 * std::sin(2 * g)) * kDeg;
    double eps = (23.439 - 0.0000004 * n) * kDeg;
    s[0] = std::cos(lambda);
    s[1] = std::cos(eps) * std::sin(lambda);
    s[2] = std::sin(eps) * std::sin(lambda);
}

double sun_right_ascension(double unix_seconds)
{
    double s[3];
    sun_eci(unix_seconds, s);
    return std::atan2(s[1], s[0]);
}

void eci_to_ecef(double theta, const double in[3], double out[3])
{
    double c = std::cos(theta), s = std::sin(theta);
    out[0] = c * in[0] + s * in[1];
    out[1] = -s * in[0] + c * in[1];
    out[2] = in[2];
}

double wrap_pi(double a)
{
    a = std::fmod(a + kPi, 2 * kPi);
    if (a < 0) a += 2 * kPi;
    return a - kPi;
}

// Puts the satellite over geocentric latitude lat_c (rad) and longitude
// lon_c (degrees) at the first scan; returns that scan's time.
double place_over(Orbit &orbit, double day_start, int time_of_day, double lat_c, double lon_c)
{
    orbit.u0 = kPi - std::asin(std::sin(lat_c) / std::sin(orbit.inc));  // descending
    double ra_offset = std::atan2(std::cos(orbit.inc) * std::sin(orbit.u0), std::cos(orbit.u0));
    auto raan_at = [&](double t) { return lon_c * kDeg + gmst(t) - ra_offset; };
    double t0;
    if (time_of_day >= 0) {
        t0 = day_start + time_of_day;
    } else {
        // The time of day at which a sun-synchronous orbit with a 10:30
        // descending node passes over the start point.
        auto mismatch = [&](double t) {
            double raan_ss = sun_right_ascension(t) + (kLtdnHours - 12.0) * 15.0 * kDeg - kPi;
            return wrap_pi(raan_at(t) - raan_ss);
        };
        const double rate = 2 * kPi / 86400.0;
        t0 = day_start + 43200.0;
        for (int it = 0; it < 4; ++it) t0 -= mismatch(t0) / rate;
        if (t0 < day_start) t0 += 86400.0 * std::ceil((day_start - t0) / 86400.0);
        if (t0 >= day_start + 86400.0) t0 -= 86400.0;
    }
    orbit.t0 = t0;
    orbit.raan0 = raan_at(t0);
    return t0;
}

}  // namespace

double gmst(double unix_seconds)
{
    double n = julian_date(unix_seconds) - 2451545.0;
    return std::fmod(280.46061837 + 360.98564736629 * n, 360.0) * kDeg;
}

Orbit::Orbit() : a(geo::kEquatorialRadius + kAltitude), n(std::sqrt(kMu / (a * a * a)))
{
    // Sun-synchronous: the J2 precession of the node equals the Sun's mean motion.
    double c = -kSunSyncRate * 2.0 * a * a * std::sqrt(a * a * a / kMu) /
               (3.0 * kJ2 * geo::kEquatorialRadius * geo::kEquatorialRadius);
    inc = std::acos(c);
}

void Orbit::state(double t, double pos[3], double vel[3]) const
{
    double dt = t - t0;
    double u = u0 + n * dt, raan = raan0 + kSunSyncRate * dt;
    double cu = std::cos(u), su = std::sin(u), cO = std::cos(raan), sO = std::sin(raan);
    double ci = std::cos(inc), si = std::sin(inc);
    double r[3] = {a * (cu * cO - su * ci * sO), a * (cu * sO + su * ci * cO), a * su * si};
    double v[3] = {a * n * (-su * cO - cu * ci * sO), a * n * (-su * sO + cu * ci * cO), a * n * cu * si};
    double theta = gmst(t);
    eci_to_ecef(theta, r, pos);
    double ve[3];
    eci_to_ecef(theta, v, ve);
    vel[0] = ve[0] + kEarthRotation * pos[1];
    vel[1] = ve[1] - kEarthRotation * pos[0];
    vel[2] = ve[2];
}

ScanView Orbit::view(double t, double tilt, double roll) const
{
    ScanView v;
    state(t, v.pos, v.vel);
    geo::sensor_frame(v.pos, v.vel, v.rows, tilt, roll);
    double sun_i[3];
    sun_eci(t, sun_i);
    eci_to_ecef(gmst(t), sun_i, v.sun);
    return v;
}

double place_first_scan(Orbit &orbit, double day_start, int time_of_day, double lat, double lon)
{
    // The sensor looks at the Earth's centre, so the point it sees lies near
    // the satellite's geocentric latitude (0.19 degree from the geodetic one
    // at 45 degrees); a few corrections of the target bring it to within
    // 1e-9 degree.
    double lat_c = geo::geocentric_latitude(lat, geo::kRadiusRatioSq) * kDeg, lon_c = lon;
    double t0 = 0;
    for (int it = 0; it < 8; ++it) {
        t0 = place_over(orbit, day_start, time_of_day, lat_c, lon_c);
        double pos[3], vel[3], rows[3][3], dir[3], g[3], glat, glon;
        orbit.state(t0, pos, vel);
        geo::sensor_frame(pos, vel, rows);
        geo::view_direction(rows, geo::kScanCentre, dir);
        if (!geo::intersect_ellipsoid(pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) break;
        geo::geodetic_lat_lon(g, geo::kRadiusRatioSq, &glat, &glon);
        const double dlat = lat - glat, dlon = wrap_pi((lon - glon) * kDeg) / kDeg;
        if (std::fabs(dlat) < 1e-9 && std::fabs(dlon) < 1e-9) break;
        lat_c += dlat * kDeg;
        lon_c += dlon;
    }
    return t0;
}

void set_navigation(const ScanView &v, ScanMeta &m)
{
    for (int k = 0; k < 3; ++k) {
        m.orbit_pos[k] = static_cast<float>(v.pos[k]);
        m.sun_vec[k] = static_cast<float>(v.sun[k]);
    }
    geo::sensor_matrix(v.rows, m.sensor_matrix);
    geo::scan_path_coefficients(v.pos, v.rows, geo::kEquatorialRadius, geo::kRadiusRatioSq, m.scan_coef);
}

void utc_day_msec(double t, int16_t &year, int16_t &day, int32_t &msec)
{
    std::time_t tt = static_cast<std::time_t>(std::floor(t));
    std::tm u{};
    gmtime_r(&tt, &u);
    year = static_cast<int16_t>(u.tm_year + 1900);
    day = static_cast<int16_t>(u.tm_yday + 1);
    double day0 = t - (u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec) - (t - std::floor(t));
    msec = std::min<int32_t>(86399999, static_cast<int32_t>(std::llround((t - day0) * 1000.0)));
}

}  // namespace quorvane::cli::synth
