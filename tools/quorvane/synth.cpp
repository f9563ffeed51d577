// `quorvane synth`: a synthetic Level-1A scene with its calibration files.
//
// The satellite flies a circular sun-synchronous orbit 705 km up, descending
// on the day side with a 10:30 local time of the descending node.  Each scan's
// sensor frame and scan-path coefficients come from scan_geometry, the Sun
// direction from a low-precision solar ephemeris (about 0.01 degree), the
// Earth rotates under the orbit.  The ground is a procedural planet: ocean
// with a little pigment variation, land of soil and vegetation, broken thin
// cloud, and a few compact bright cloud cells that saturate every band,
// band 8 included.  Counts come from the same detector model that the two
// calibration files describe, so both calibration paths give back the
// radiances the scene was made from (to a count or so).
#include "cli.h"
#include "synth.h"
#include "pipeline/output_file.h"

#include <caltable_writer.h>
#include <legacy_cal_writer.h>
#include <quorvane.h>
#include <scan_geometry.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::cli {
namespace {

namespace geo = quorvane::geometry;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kMu = 398600.4418;        // km^3 s^-2
constexpr double kJ2 = 1.08262668e-3;
constexpr double kAltitude = 705.0;        // km
constexpr double kLtdnHours = 10.5;        // local time of the descending node
constexpr double kSunSyncRate = 2 * kPi / (365.2422 * 86400.0);  // rad/s
constexpr double kLacScanSeconds = 1.0 / 6.0;

// ---------------------------------------------------------------- instrument

// Radiance (mW cm-2 um-1 sr-1) at which the band saturates at gain index 0.
constexpr double kFullScale[kBands] = {24.0, 23.0, 21.0, 20.0, 18.0, 15.0, 13.0, 11.0};
// Full-scale multiplier per gain index.
constexpr double kGainScale[4] = {1.0, 0.9, 1.2, 0.75};
constexpr double kDetectorSpread[4] = {0.985, 1.0, 1.012, 0.994};
constexpr double kScanModK[2] = {0.012, 0.009};  // edge fall-off of the two scan-modulation rows
constexpr double kTimeLinear = 0.03, kTimeRate = 0.0005;  // degradation: tf = 1/(1 - a(1 - e^{-rT}))
constexpr double kMirror2 = 1.002;
constexpr double kFpTref = 20.0, kFpTcorr = -0.0008;
constexpr int16_t kRefYear = 1997, kRefDay = 244, kRefMinute = 0;

int32_t detector_offset(int b, int g, int d) { return 18 + (b * 7 + g * 3 + d * 5) % 9; }

float detector_slope(int b, int g, int d)
{
    double full = kFullScale[b] * kGainScale[g] * kDetectorSpread[d] * (1.0 + 0.002 * b * (d - 1.5));
    return static_cast<float>(full / (1023 - detector_offset(b, g, d)));
}

int16_t tdi_detector(int code, int slot) { return static_cast<int16_t>((((code >> (2 * slot)) + slot) & 3) + 1); }

float fp_temperature(int code, int b) { return static_cast<float>(10.0 + 0.08 * code + 0.05 * b); }

// Scan-modulation factor of full-resolution pixel p (1..1285), row 0 or 1.
double scan_mod_model(int row, int p)
{
    double x = (p - 643) / 642.0;
    return 1.0 / (1.0 + kScanModK[row] * x * x);
}

// Legacy calibration file and calibration table describing the instrument.
void write_calibration(const std::string &legacy_path, const std::string &table_path)
{
    legacy_cal::Description d;
    d.reference_year = kRefYear;
    d.reference_day = kRefDay;
    d.reference_minute = kRefMinute;
    legacy_cal::BandParams bp[kBands];
    for (int b = 0; b < kBands; ++b) {
        legacy_cal::BandParams &p = bp[b];
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 4; ++k) {
                p.slopes[g][k] = detector_slope(b, g, k);
                p.offsets[g][k] = detector_offset(b, g, k);
            }
        p.t_const = 1.0;
        p.t_linear_1 = kTimeLinear;
        p.t_exponential_1 = kTimeRate;
        p.cal_offs = 0.0;
        p.inst_tcorr = 0.0;
        p.inst_tref = 18.0;
        p.fp_tcorr = kFpTcorr;
        p.fp_tref = kFpTref;
        p.ms1_const = 1.0;
        p.ms2_const = kMirror2;
    }
    const legacy_cal::TimeEntry times[3] = {
        {1990, 1, 0, 1996, 366, 86399999, 1990, 1},
        {1997, 244, 0, 2009, 365, 86399999, 1997, 250},
        {2010, 1, 0, 0, 0, 0, 2010, 5},
    };
    for (const auto &t : times) {
        legacy_cal::Record r;
        r.time = t;
        std::copy(bp, bp + kBands, r.band);
        d.records.push_back(r);
    }
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 4; ++k) d.tdi_list[t][k] = tdi_detector(t, k);
    for (int c = 0; c < 256; ++c)
        for (int b = 0; b < kBands; ++b) d.fp_temps[c][b] = fp_temperature(c, b);
    for (int row = 0; row < 2; ++row)
        for (int p = 0; p < kFullScanPixels; ++p) d.scan_mod[row][p] = static_cast<float>(scan_mod_model(row, p + 1));
    legacy_cal::write(legacy_path, d);

    caltable::Table t;
    const int32_t e0 = static_cast<int32_t>(yds2unix(kRefYear, kRefDay, 0.0));
    const int32_t e1 = static_cast<int32_t>(yds2unix(2010, 1, 0.0));
    t.ftype = "QRVCAL";
    t.ref_year = kRefYear;
    t.ref_day = kRefDay;
    t.ref_minute = kRefMinute;
    const float radio[5] = {1.0f, static_cast<float>(kTimeLinear), static_cast<float>(kTimeRate), 0.0f, 0.0f};
    t.radiometric = {caltable::model_epoch(e0, 0, radio), caltable::model_epoch(e1, 0, radio)};
    caltable::ModelEpoch temp;
    temp.start = e0;
    for (int b = 0; b < kBands; ++b) {
        temp.coef[0][b] = static_cast<float>(kFpTcorr);
        temp.coef[1][b] = static_cast<float>(kFpTref);
    }
    t.temperature = {temp};
    caltable::ModelEpoch sm;
    sm.start = e0;
    for (int b = 0; b < kBands; ++b) {
        // Quadratic in the pixel offset x = p - 643: m = 1 + k (x/642)^2,
        // and the factor is 1/m, as in the legacy table.
        sm.coef[0][b] = 1.0f;
        sm.coef[2][b] = static_cast<float>(kScanModK[b % 2] / (642.0 * 642.0));
        sm.coef[5][b] = 1.0f;
    }
    t.scan_mod = {sm};
    caltable::MirrorEpoch ms;
    ms.start = e0;
    for (int b = 0; b < kBands; ++b) {
        ms.coef[0][0][b] = 1.0f;
        ms.coef[0][1][b] = static_cast<float>(kMirror2);
        ms.coef[5][0][b] = ms.coef[5][1][b] = 0.0f;
    }
    t.mirror_side = {ms};
    for (int k = 0; k < 4; ++k)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < kBands; ++b) {
                t.counts_to_radiance[k][g][b] = detector_slope(b, g, k);
                t.detector_offsets[k][g][b] = detector_offset(b, g, k);
            }
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < 256; ++c) t.fp_temp[b][c] = fp_temperature(c, b);
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c) t.tdi_list[k][c] = tdi_detector(c, k);
    caltable::write(table_path, t);
}

// ---------------------------------------------------------------- sky and orbit

double julian_date(double unix_seconds) { return unix_seconds / 86400.0 + 2440587.5; }

double gmst(double unix_seconds)
{
    double n = julian_date(unix_seconds) - 2451545.0;
    return std::fmod(280.46061837 + 360.98564736629 * n, 360.0) * kDeg;
}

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

struct Orbit {
    double a = geo::kEquatorialRadius + kAltitude;
    double n = std::sqrt(kMu / (a * a * a));
    double inc = 0;
    double raan0 = 0, u0 = 0, t0 = 0;

    Orbit()
    {
        // Sun-synchronous: the J2 precession of the node equals the Sun's mean motion.
        double c = -kSunSyncRate * 2.0 * a * a * std::sqrt(a * a * a / kMu) /
                   (3.0 * kJ2 * geo::kEquatorialRadius * geo::kEquatorialRadius);
        inc = std::acos(c);
    }
    void state(double t, double pos[3], double vel[3]) const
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
        const double w = 7.2921150e-5;  // Earth rotation, rad/s
        vel[0] = ve[0] + w * pos[1];
        vel[1] = ve[1] - w * pos[0];
        vel[2] = ve[2];
    }
};

// ---------------------------------------------------------------- ground

uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed)
{
    uint32_t h = seed ^ 0x9e3779b9u;
    h ^= static_cast<uint32_t>(x) * 0x85ebca6bu;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(y) * 0xc2b2ae35u;
    h = (h << 15) | (h >> 17);
    h ^= static_cast<uint32_t>(z) * 0x27d4eb2fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

double value_noise(double x, double y, double z, uint32_t seed)
{
    double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy), iz = static_cast<int32_t>(fz);
    double tx = x - fx, ty = y - fy, tz = z - fz;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    tz = tz * tz * (3 - 2 * tz);
    double c[8];
    for (int k = 0; k < 8; ++k)
        c[k] = hash3(ix + (k & 1), iy + ((k >> 1) & 1), iz + (k >> 2), seed) * (1.0 / 4294967296.0);
    double x00 = c[0] + tx * (c[1] - c[0]), x10 = c[2] + tx * (c[3] - c[2]);
    double x01 = c[4] + tx * (c[5] - c[4]), x11 = c[6] + tx * (c[7] - c[6]);
    double y0 = x00 + ty * (x10 - x00), y1 = x01 + ty * (x11 - x01);
    return y0 + tz * (y1 - y0);
}

double fbm(const double p[3], double freq, int octaves, uint32_t seed)
{
    double sum = 0, amp = 0.5, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(p[0] * freq, p[1] * freq, p[2] * freq, seed + 101u * o);
        norm += amp;
        freq *= 2.03;
        amp *= 0.5;
    }
    return sum / norm;
}

double smoothstep(double a, double b, double x)
{
    double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

constexpr double kF0[kBands] = {171.0, 189.0, 193.0, 188.0, 186.0, 152.0, 122.0, 96.0};  // mW cm-2 um-1
constexpr double kPath[kBands] = {7.0, 6.0, 4.8, 4.0, 3.0, 1.5, 0.9, 0.6};           // path radiance, high sun
constexpr double kOcean[kBands] = {0.020, 0.017, 0.012, 0.008, 0.004, 0.0008, 0.0003, 0.0001};
constexpr double kVegetation[kBands] = {0.03, 0.035, 0.045, 0.055, 0.08, 0.05, 0.20, 0.22};
constexpr double kSoil[kBands] = {0.08, 0.09, 0.11, 0.13, 0.16, 0.19, 0.21, 0.22};
constexpr double kThinCloud = 0.26;
constexpr double kBrightCell = 0.92;

struct Cell {
    double centre[3];  // unit vector
    double cos_radius;
    int first_scan, last_scan;
};

// Top-of-atmosphere radiance of the eight bands at a ground point.
void ground_radiance(const double ground[3], const double up[3], const double los[3], const double sun[3],
                     uint32_t seed, bool bright, double L[kBands])
{
    double mu_s = up[0] * sun[0] + up[1] * sun[1] + up[2] * sun[2];
    double mu_v = -(up[0] * los[0] + up[1] * los[1] + up[2] * los[2]);
    if (mu_s <= 0.0) {
        std::fill(L, L + kBands, 0.0);
        return;
    }
    double p[3] = {ground[0] / geo::kEquatorialRadius, ground[1] / geo::kEquatorialRadius,
                   ground[2] / geo::kEquatorialRadius};
    double land = smoothstep(0.545, 0.555, fbm(p, 2.6, 7, seed));
    double veg = smoothstep(0.35, 0.65, fbm(p, 11.0, 3, seed + 7u));
    double pigment = 0.7 + 0.6 * fbm(p, 17.0, 3, seed + 13u);
    double cloud = bright ? 1.0 : smoothstep(0.56, 0.72, fbm(p, 37.0, 5, seed + 29u));
    double rho_cloud = bright ? kBrightCell : kThinCloud;
    double air = std::sqrt(mu_s) / std::sqrt(std::max(mu_v, 0.15));
    for (int b = 0; b < kBands; ++b) {
        double surface = land * (veg * kVegetation[b] + (1 - veg) * kSoil[b]) + (1 - land) * kOcean[b] * pigment;
        double rho = surface * (1 - cloud) * 0.85 + rho_cloud * cloud;
        L[b] = kF0[b] / kPi * mu_s * rho + kPath[b] * air * (1 - cloud);
    }
}

// Fast approximately normal deviate (sum of four uniforms), unit variance.
struct Noise {
    uint64_t s;
    explicit Noise(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double uniform()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
    double normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772; }
};

bool parse_date(const std::string &s, int &y, int &m, int &d)
{
    return std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 && y >= 1901 && y <= 2099 && m >= 1 &&
           m <= 12 && d >= 1 && d <= 31;
}

void make_dir(const std::string &dir)
{
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
                throw Error(kExitOutput, "cannot create directory " + partial + ": " + std::strerror(errno));
        }
        if (i < dir.size()) partial += dir[i];
    }
}

}  // namespace

SynthResult run_synth(const SynthOptions &o)
{
    if (o.out_dir.empty()) throw Error(kExitUsage, "synth: --out DIR is required");
    const bool gac = o.type == "GAC";
    if (!gac && o.type != "LAC") throw Error(kExitUsage, "synth: --type must be LAC or GAC");
    if (o.nscans < 1 || o.nscans > 100000) throw Error(kExitUsage, "synth: --scans must be 1..100000");
    int year, month, mday;
    if (!parse_date(o.date, year, month, mday)) throw Error(kExitUsage, "synth: --date must be YYYY-MM-DD (1901..2099)");
    if (std::fabs(o.start_lat) > 80.0) throw Error(kExitUsage, "synth: --lat must lie within -80..80");
    if (std::fabs(o.roll_deg) > 30.0 || std::fabs(o.tilt_deg) > 30.0)
        throw Error(kExitUsage, "synth: --roll and --tilt must lie within -30..30 degrees");

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    const double day_start = static_cast<double>(timegm(&tm));

    int hh = -1, mm = 0, ss = 0;
    if (!o.time.empty() && (std::sscanf(o.time.c_str(), "%2d:%2d:%2d", &hh, &mm, &ss) != 3 || hh > 23 || mm > 59 ||
                            ss > 59 || hh < 0 || mm < 0 || ss < 0))
        throw Error(kExitUsage, "synth: --time must be HH:MM:SS");

    // Puts the satellite over geocentric latitude lat_c (rad) and longitude
    // lon_c (degrees) at the first scan; returns that scan's time.
    Orbit orbit;
    auto place = [&](double lat_c, double lon_c) {
        orbit.u0 = kPi - std::asin(std::sin(lat_c) / std::sin(orbit.inc));  // descending
        double ra_offset = std::atan2(std::cos(orbit.inc) * std::sin(orbit.u0), std::cos(orbit.u0));
        auto raan_at = [&](double t) { return lon_c * kDeg + gmst(t) - ra_offset; };
        double t0;
        if (hh >= 0) {
            t0 = day_start + hh * 3600 + mm * 60 + ss;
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
    };
    // --lat and --lon are geodetic and name where the first scan's centre
    // pixel looks with neither roll nor tilt.  The sensor looks at the
    // Earth's centre, so that point lies near the satellite's geocentric
    // latitude (0.19 degree from the geodetic one at 45 degrees); a few
    // corrections of the target bring it to within 1e-9 degree.
    double lat_c = geo::geocentric_latitude(o.start_lat, geo::kRadiusRatioSq) * kDeg, lon_c = o.start_lon;
    double t0 = 0;
    for (int it = 0; it < 8; ++it) {
        t0 = place(lat_c, lon_c);
        double pos[3], vel[3], rows[3][3], dir[3], g[3], lat, lon;
        orbit.state(t0, pos, vel);
        geo::sensor_frame(pos, vel, rows);
        geo::view_direction(rows, geo::kScanCentre, dir);
        if (!geo::intersect_ellipsoid(pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) break;
        geo::geodetic_lat_lon(g, geo::kRadiusRatioSq, &lat, &lon);
        const double dlat = o.start_lat - lat, dlon = wrap_pi((o.start_lon - lon) * kDeg) / kDeg;
        if (std::fabs(dlat) < 1e-9 && std::fabs(dlon) < 1e-9) break;
        lat_c += dlat * kDeg;
        lon_c += dlon;
    }

    const int npix = gac ? kMaxGacPixels : kFullScanPixels;
    const int nsta = gac ? 147 : 1, ninc = gac ? 4 : 1;
    const double dt = gac ? 4 * kLacScanSeconds : kLacScanSeconds;
    const double roll = o.roll_deg * kDeg, tilt = o.tilt_deg * kDeg;

    make_dir(o.out_dir);
    SynthResult res;
    auto when = [&](double t, int16_t &y, int16_t &d, int32_t &ms) {
        std::time_t tt = static_cast<std::time_t>(std::floor(t));
        std::tm u{};
        gmtime_r(&tt, &u);
        y = static_cast<int16_t>(u.tm_year + 1900);
        d = static_cast<int16_t>(u.tm_yday + 1);
        double day0 = t - (u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec) - (t - std::floor(t));
        ms = std::min<int32_t>(86399999, static_cast<int32_t>(std::llround((t - day0) * 1000.0)));
    };
    SceneHeader h;
    h.nscans = o.nscans;
    h.npix = npix;
    h.nsta = nsta;
    h.ninc = ninc;
    h.data_type = gac ? "GAC" : "LAC";
    when(t0, h.start_year, h.start_day, h.start_msec);
    when(t0 + (o.nscans - 1) * dt, h.end_year, h.end_day, h.end_msec);
    char name[96];
    {
        std::time_t tt = static_cast<std::time_t>(t0);
        std::tm u{};
        gmtime_r(&tt, &u);
        std::snprintf(name, sizeof name, "Q%04d%03d%02d%02d%02d.L1A_%s.nc", u.tm_year + 1900, u.tm_yday + 1,
                      u.tm_hour, u.tm_min, u.tm_sec, h.data_type.c_str());
    }
    res.scene = o.out_dir + "/" + name;
    // The name holds only the start time: a run that differs in --scans,
    // --type or --seed alone would silently replace another scene.
    struct stat existing;
    if (!o.replace_scene && stat(res.scene.c_str(), &existing) == 0)
        throw Error(kExitOutput, "synth: " + res.scene +
                                     " exists (a scene is named by its start time): give another --date or --time, "
                                     "or remove it");
    res.legacy_cal = o.out_dir + "/legacy_cal.hdf";
    res.caltable = o.out_dir + "/caltable.hdf";
    res.station = o.out_dir + "/station.txt";
    char desc[320];
    std::snprintf(desc, sizeof desc,
                  "quorvane synth: %d %s scans, date %s, start %.3f N %.3f E, roll %.2f deg, tilt %.2f deg, seed %u; "
                  "sun-synchronous orbit %.0f km, inclination %.3f deg, descending node 10:30",
                  o.nscans, h.data_type.c_str(), o.date.c_str(), o.start_lat, o.start_lon, o.roll_deg, o.tilt_deg,
                  o.seed, kAltitude, orbit.inc / kDeg);
    h.title = "Synthetic Level-1A scene of an eight-band scanning radiometer";
    h.source_description = desc;
    h.history = std::string("created by quorvane synth");
    // Invented names: no real satellite or instrument is simulated.
    h.platform_name = "Quorvane-S1";
    h.sensor = "quorvane";

    // Each file under a temporary name, all renamed into place at the end.
    OutputFile legacy_file("legacy calibration file", res.legacy_cal), table_file("calibration table", res.caltable),
        station_file("station file", res.station), scene_file("scene", res.scene);
    try {
        write_calibration(legacy_file.temp_path(), table_file.temp_path());
    } catch (const std::exception &e) {
        throw Error(kExitOutput, std::string("synth: writing calibration files: ") + e.what());
    }
    {
        std::ofstream st(station_file.temp_path());
        st << "code: QRVS\n"
              "data center: Quorvane Synthetic Data Centre\n"
              "station name: Synthetic Ground Station\n"
              "station latitude: 47.5615\n"
              "station longitude: -52.7126\n";
        if (!st) throw Error(kExitOutput, "synth: cannot write " + res.station);
    }

    // Bright cloud cells, placed along the swath away from its edges.
    Noise rng(o.seed);
    const double km_per_scan = orbit.a * orbit.n * dt * geo::kEquatorialRadius / orbit.a;
    std::vector<Cell> cells;
    int ncells = std::max(3, o.nscans / (gac ? 12 : 45));
    for (int c = 0; c < ncells; ++c) {
        int scan = std::min(o.nscans - 1, static_cast<int>(rng.uniform() * o.nscans));
        int entry = nsta + static_cast<int>((0.15 + 0.7 * rng.uniform()) * (npix - 1)) * ninc;
        double radius_km = 4.0 + 8.0 * rng.uniform();
        double pos[3], vel[3], rows[3][3], dir[3], g[3];
        orbit.state(t0 + scan * dt, pos, vel);
        geo::sensor_frame(pos, vel, rows, tilt, roll);
        geo::view_direction(rows, entry, dir);
        if (!geo::intersect_ellipsoid(pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) continue;
        Cell cell;
        double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (int k = 0; k < 3; ++k) cell.centre[k] = g[k] / norm;
        cell.cos_radius = std::cos(radius_km / geo::kEquatorialRadius);
        int reach = static_cast<int>(std::ceil(radius_km / km_per_scan * 1.5)) + 3;
        cell.first_scan = scan - reach;
        cell.last_scan = scan + reach;
        cells.push_back(cell);
    }

    SceneWriter writer(scene_file.temp_path(), h);
    std::vector<int16_t> counts(static_cast<size_t>(kBands) * npix);
    std::vector<const Cell *> near;
    const double ref_jday = jul2jday(kRefYear, kRefDay);
    ScanMeta m;
    for (int i = 0; i < o.nscans; ++i) {
        double t = t0 + i * dt;
        double pos[3], vel[3], rows[3][3], sun_i[3], sun[3];
        orbit.state(t, pos, vel);
        geo::sensor_frame(pos, vel, rows, tilt, roll);
        sun_eci(t, sun_i);
        eci_to_ecef(gmst(t), sun_i, sun);
        int16_t y, d;
        when(t, y, d, m.msec);
        m.mirror_side = static_cast<int16_t>(i % 2);
        for (int k = 0; k < 3; ++k) {
            m.orbit_pos[k] = static_cast<float>(pos[k]);
            m.sun_vec[k] = static_cast<float>(sun[k]);
        }
        geo::sensor_matrix(rows, m.sensor_matrix);
        geo::scan_path_coefficients(pos, rows, geo::kEquatorialRadius, geo::kRadiusRatioSq, m.scan_coef);

        // Settings that change now and then: bands 3 and 4 switch gain, band
        // 8 switches gain, bands 1 to 4 switch TDI, each for a stretch.
        long n = o.nscans;
        for (int b = 0; b < kBands; ++b) {
            m.gain[b] = 0;
            m.tdi[b] = 0;
            if ((b == 2 || b == 3) && i >= n * 30 / 100 && i < n * 45 / 100) m.gain[b] = 1;
            if (b == 7 && i >= n * 60 / 100 && i < n * 70 / 100) m.gain[b] = 2;
            if (b < 4 && i >= n * 50 / 100 && i < n * 80 / 100) m.tdi[b] = 27;
            m.fp_code[b] = static_cast<int16_t>(124 + (3 * i) / std::max(1, o.nscans) + b % 2);
            m.dark_restore[b] = static_cast<float>(19.6 + 0.3 * b + 0.25 * std::sin(0.05 * i + b));
        }
        std::fill(m.telemetry, m.telemetry + kTelemetry, 0.0f);
        for (int k = 0; k < 8; ++k) m.telemetry[k] = static_cast<float>(5.0 + 0.01 * k);  // supply voltages
        m.telemetry[kTelemetryInstTemp] = static_cast<float>(18.5 + 0.3 * std::sin(i * dt / 600.0));

        // Per-band factors the calibration will divide out again.
        double T = (jul2jday(h.start_year, h.start_day) - ref_jday) - kRefMinute / 1440.0 + m.msec / 86400000.0;
        double tf = 1.0 / (1.0 - kTimeLinear * (1.0 - std::exp(-kTimeRate * T)));
        double mf = m.mirror_side == 0 ? 1.0 : kMirror2;
        double gain_factor[kBands];
        for (int b = 0; b < kBands; ++b) {
            double fpf = (fp_temperature(m.fp_code[b], b) - kFpTref) * kFpTcorr + 1.0;
            gain_factor[b] = tf * mf * fpf;
        }

        near.clear();
        for (const Cell &c : cells)
            if (i >= c.first_scan && i <= c.last_scan) near.push_back(&c);

        for (int j = 0; j < npix; ++j) {
            int entry = nsta + j * ninc;
            double dir[3], g[3], L[kBands];
            geo::view_direction(rows, entry, dir);
            if (geo::intersect_ellipsoid(pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) {
                double lat, lon, up[3], north[3], east[3];
                geo::geodetic_lat_lon(g, geo::kRadiusRatioSq, &lat, &lon);
                geo::local_frame(lat, lon, up, north, east);
                double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
                bool bright = false;
                for (const Cell *c : near)
                    if ((g[0] * c->centre[0] + g[1] * c->centre[1] + g[2] * c->centre[2]) / norm > c->cos_radius) {
                        bright = true;
                        break;
                    }
                ground_radiance(g, up, dir, sun, o.seed, bright, L);
            } else {
                std::fill(L, L + kBands, 0.0);  // deep space
            }
            for (int b = 0; b < kBands; ++b) {
                // Radiance as the detectors see it, then the mean count of
                // the four detectors that the TDI code combines.
                double sm = static_cast<float>(scan_mod_model(b % 2, entry));
                double Lk = L[b] / (gain_factor[b] * sm);
                int gi = (m.gain[b] == 1) ? 2 : (m.gain[b] == 2) ? 1 : m.gain[b];
                double v = 0;
                for (int k = 0; k < 4; ++k) {
                    int det = tdi_detector(m.tdi[b], k) - 1;
                    double full = 1023 - detector_offset(b, gi, det);
                    v += std::min(Lk / detector_slope(b, gi, det), full);
                }
                v = v / 4 + m.dark_restore[b] + 0.45 * rng.normal();
                counts[static_cast<size_t>(b) * npix + j] =
                    static_cast<int16_t>(std::clamp<long>(std::lround(v), 0, 1023));
            }
        }
        writer.write_scan(i, m, counts.data());
        if (!o.quiet && isatty(2) && (i % 200 == 199 || i + 1 == o.nscans))
            std::fprintf(stderr, "\r  synth: %d/%d scans", i + 1, o.nscans);
    }
    if (!o.quiet && isatty(2)) std::fprintf(stderr, "\r%40s\r", "");
    writer.close();
    commit_outputs({&scene_file, &legacy_file, &table_file, &station_file});
    return res;
}

}  // namespace quorvane::cli
