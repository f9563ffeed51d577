/*
 * Runs the calibration backwards: a ground point gets a radiance from noise fields, which is
 * divided by the correction factors and the detector slopes, capped, raised by the dark level,
 * given noise and rounded to a count. The detector functions hold no state, so a caller describing
 * the instrument gets the same numbers that scan_counts uses. Bright cells must be placed before
 * the first scan is counted, because both steps draw from one generator and each scan looks up the
 * cells already stored. A scan's record needs its settings, msec and mirror side filled in before
 * scan_counts reads it.
 */
#include "synth_radiometry.h"

#include <quorvane.h>
#include <scan_geometry.h>

#include <algorithm>
#include <cmath>

namespace quorvane::cli::synth {
namespace {

namespace geo = quorvane::geometry;

// Radiance at which the band saturates at gain index 0.
constexpr double kFullScale[kBands] = {24.0, 23.0, 21.0, 20.0, 18.0, 15.0, 13.0, 11.0};
// Full-scale multiplier per gain index.
constexpr double kGainScale[4] = {1.0, 0.9, 1.2, 0.75};
// Multiplier per detector, so the four detectors of a band saturate at slightly different
// radiances.
constexpr double kDetectorSpread[4] = {0.985, 1.0, 1.012, 0.994};

// Hashes a lattice corner to 32 bits. The rotations between the inputs make their order matter,
// and unsigned arithmetic lets negative coordinates wrap. Changing a constant changes the planet
// that a seed gives.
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
    // floor, not a plain cast, keeps cells continuous below zero: x = -0.3 lies in cell -1 with tx
    // = 0.7.
    double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy), iz = static_cast<int32_t>(fz);
    double tx = x - fx, ty = y - fy, tz = z - fz;
    // The fade curve has zero slope at 0 and 1, so no creases show at cell borders.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    tz = tz * tz * (3 - 2 * tz);
    double c[8];
    // The bits of k pick the corner: k = 5 is x + 1, y, z + 1. Values lie in [0, 1).
    for (int k = 0; k < 8; ++k)
        c[k] = hash3(ix + (k & 1), iy + ((k >> 1) & 1), iz + (k >> 2), seed) * (1.0 / 4294967296.0);
    double x00 = c[0] + tx * (c[1] - c[0]), x10 = c[2] + tx * (c[3] - c[2]);
    double x01 = c[4] + tx * (c[5] - c[4]), x11 = c[6] + tx * (c[7] - c[6]);
    double y0 = x00 + ty * (x10 - x00), y1 = x01 + ty * (x11 - x01);
    return y0 + tz * (y1 - y0);
}

// Sums octaves of halving weight and divides by the total weight, so the result stays within 0 to
// 1 whatever the count. octaves must be at least 1, or the division is 0/0.
double fbm(const double p[3], double freq, int octaves, uint32_t seed)
{
    double sum = 0, amp = 0.5, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * value_noise(p[0] * freq, p[1] * freq, p[2] * freq, seed + 101u * o);
        norm += amp;
        // A factor slightly off 2 keeps the lattices of successive octaves from lining up.
        freq *= 2.03;
        amp *= 0.5;
    }
    return sum / norm;
}

// Needs a < b; the ramp is 0 up to a, 0.5 midway and 1 from b on.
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
// At mu_s = 1 full thin cloud gives band 8 a radiance of 96 / pi * 0.26 = 7.9, below its full
// scale of 11; a bright cell's 0.92 gives 28, well above it.
constexpr double kThinCloud = 0.26;
constexpr double kBrightCell = 0.92;

// Top-of-atmosphere radiance of the eight bands at a ground point.
void ground_radiance(const double ground[3], const double up[3], const double los[3], const double sun[3],
                     uint32_t seed, bool bright, double L[kBands])
{
    double mu_s = up[0] * sun[0] + up[1] * sun[1] + up[2] * sun[2];
    // los points from the satellite to the ground, hence the minus sign.
    double mu_v = -(up[0] * los[0] + up[1] * los[1] + up[2] * los[2]);
    // Night side: returning here also keeps a negative mu_s out of the square root below.
    if (mu_s <= 0.0) {
        std::fill(L, L + kBands, 0.0);
        return;
    }
    // In Earth radii, a frequency of 2.6 means features about 2450 km across, and 37 about 170 km.
    double p[3] = {ground[0] / geo::kEquatorialRadius, ground[1] / geo::kEquatorialRadius,
                   ground[2] / geo::kEquatorialRadius};
    // The narrow ramp makes coastlines sharp. The seed offsets in the next calls keep the other
    // fields independent of this one.
    double land = smoothstep(0.545, 0.555, fbm(p, 2.6, 7, seed));
    double veg = smoothstep(0.35, 0.65, fbm(p, 11.0, 3, seed + 7u));
    double pigment = 0.7 + 0.6 * fbm(p, 17.0, 3, seed + 13u);
    double cloud = bright ? 1.0 : smoothstep(0.56, 0.72, fbm(p, 37.0, 5, seed + 29u));
    double rho_cloud = bright ? kBrightCell : kThinCloud;
    // The floor on mu_v bounds the path radiance for views near the horizon.
    double air = std::sqrt(mu_s) / std::sqrt(std::max(mu_v, 0.15));
    for (int b = 0; b < kBands; ++b) {
        double surface = land * (veg * kVegetation[b] + (1 - veg) * kSoil[b]) + (1 - land) * kOcean[b] * pigment;
        double rho = surface * (1 - cloud) * 0.85 + rho_cloud * cloud;
        L[b] = kF0[b] / kPi * mu_s * rho + kPath[b] * air * (1 - cloud);
    }
}

}  // namespace

// Ranges from 18 to 26: b = 2, g = 2, d = 1 gives 18 + 25 % 9 = 25.
int32_t detector_offset(int b, int g, int d) { return 18 + (b * 7 + g * 3 + d * 5) % 9; }

float detector_slope(int b, int g, int d)
{
    // The slope spreads this full-scale radiance over the counts left above the zero offset.
    double full = kFullScale[b] * kGainScale[g] * kDetectorSpread[d] * (1.0 + 0.002 * b * (d - 1.5));
    return static_cast<float>(full / (1023 - detector_offset(b, g, d)));
}

// Code 0 gives detectors 1, 2, 3, 4 in slots 0 to 3; code 27 gives detector 4 in all four.
int16_t tdi_detector(int code, int slot) { return static_cast<int16_t>((((code >> (2 * slot)) + slot) & 3) + 1); }

float fp_temperature(int code, int b) { return static_cast<float>(10.0 + 0.08 * code + 0.05 * b); }

double scan_mod_model(int row, int p)
{
    // x runs from -1 at pixel 1 through 0 at pixel 643 to 1 at pixel 1285.
    double x = (p - 643) / 642.0;
    return 1.0 / (1.0 + kScanModK[row] * x * x);
}

ScanLayout scan_layout(bool gac)
{
    if (gac) return {true, kMaxGacPixels, 147, 4, 4 * kLacScanSeconds};
    return {false, kFullScanPixels, 1, 1, kLacScanSeconds};
}

void set_scan_settings(int i, int nscans, double dt, ScanMeta &m)
{
    // Stretches are half-open and use integer division: with 200 scans, bands 3 and 4 have gain 1
    // for scans 60 to 89.
    long n = nscans;
    for (int b = 0; b < kBands; ++b) {
        m.gain[b] = 0;
        m.tdi[b] = 0;
        if ((b == 2 || b == 3) && i >= n * 30 / 100 && i < n * 45 / 100) m.gain[b] = 1;
        if (b == 7 && i >= n * 60 / 100 && i < n * 70 / 100) m.gain[b] = 2;
        if (b < 4 && i >= n * 50 / 100 && i < n * 80 / 100) m.tdi[b] = 27;
        m.fp_code[b] = static_cast<int16_t>(124 + (3 * i) / std::max(1, nscans) + b % 2);
        m.dark_restore[b] = static_cast<float>(19.6 + 0.3 * b + 0.25 * std::sin(0.05 * i + b));
    }
    std::fill(m.telemetry, m.telemetry + kTelemetry, 0.0f);
    for (int k = 0; k < 8; ++k) m.telemetry[k] = static_cast<float>(5.0 + 0.01 * k);  // supply voltages
    m.telemetry[kTelemetryInstTemp] = static_cast<float>(18.5 + 0.3 * std::sin(i * dt / 600.0));
}

SceneRadiometry::SceneRadiometry(unsigned seed, const ScanLayout &layout, int16_t start_year, int16_t start_day)
    : seed_(seed), layout_(layout), start_days_(jul2jday(start_year, start_day) - jul2jday(kRefYear, kRefDay)),
      rng_(seed)
{
}

void SceneRadiometry::place_bright_cells(const Orbit &orbit, double t0, int nscans, double tilt, double roll)
{
    const ScanLayout &l = layout_;
    // Orbital speed scaled down to the ground, about 1.1 km per scan at six scans a second.
    const double km_per_scan = orbit.a * orbit.n * l.dt * geo::kEquatorialRadius / orbit.a;
    int ncells = std::max(3, nscans / (l.gac ? 12 : 45));
    for (int c = 0; c < ncells; ++c) {
        // All three draws come before the miss test, so a skipped cell leaves the later random
        // sequence unchanged.
        int scan = std::min(nscans - 1, static_cast<int>(rng_.uniform() * nscans));
        int entry = l.nsta + static_cast<int>((0.15 + 0.7 * rng_.uniform()) * (l.npix - 1)) * l.ninc;
        double radius_km = 4.0 + 8.0 * rng_.uniform();
        const ScanView v = orbit.view(t0 + scan * l.dt, tilt, roll);
        double dir[3], g[3];
        geo::view_direction(v.rows, entry, dir);
        if (!geo::intersect_ellipsoid(v.pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) continue;
        Cell cell;
        double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (int k = 0; k < 3; ++k) cell.centre[k] = g[k] / norm;
        cell.cos_radius = std::cos(radius_km / geo::kEquatorialRadius);
        // Margin for slanted and curved scans: an 8 km cell at 1.1 km per scan reaches 11 + 3 = 14
        // scans either way.
        int reach = static_cast<int>(std::ceil(radius_km / km_per_scan * 1.5)) + 3;
        cell.first_scan = scan - reach;
        cell.last_scan = scan + reach;
        cells_.push_back(cell);
    }
}

void SceneRadiometry::scan_counts(int i, const ScanView &v, const ScanMeta &m, int16_t *counts)
{
    const ScanLayout &l = layout_;
    // Per-band factors the calibration will divide out again.
    double T = start_days_ - kRefMinute / 1440.0 + m.msec / 86400000.0;
    // Grows from 1 at T = 0 towards 1 / 0.97; T = 1000 days gives about 1.012.
    double tf = 1.0 / (1.0 - kTimeLinear * (1.0 - std::exp(-kTimeRate * T)));
    double mf = m.mirror_side == 0 ? 1.0 : kMirror2;
    double gain_factor[kBands];
    for (int b = 0; b < kBands; ++b) {
        double fpf = (fp_temperature(m.fp_code[b], b) - kFpTref) * kFpTcorr + 1.0;
        gain_factor[b] = tf * mf * fpf;
    }

    // Rebuilt for each scan, as the pointers refer into cells_, which may move when cells are
    // added.
    near_.clear();
    for (const Cell &c : cells_)
        if (i >= c.first_scan && i <= c.last_scan) near_.push_back(&c);

    for (int j = 0; j < l.npix; ++j) {
        int entry = l.nsta + j * l.ninc;
        double dir[3], g[3], L[kBands];
        geo::view_direction(v.rows, entry, dir);
        if (geo::intersect_ellipsoid(v.pos, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g)) {
            double lat, lon, up[3], north[3], east[3];
            geo::geodetic_lat_lon(g, geo::kRadiusRatioSq, &lat, &lon);
            geo::local_frame(lat, lon, up, north, east);
            double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            bool bright = false;
            // A larger cosine means a smaller angle from the cell's centre, so no arc cosine is
            // needed.
            for (const Cell *c : near_)
                if ((g[0] * c->centre[0] + g[1] * c->centre[1] + g[2] * c->centre[2]) / norm > c->cos_radius) {
                    bright = true;
                    break;
                }
            ground_radiance(g, up, dir, v.sun, seed_, bright, L);
        } else {
            std::fill(L, L + kBands, 0.0);  // deep space
        }
        for (int b = 0; b < kBands; ++b) {
            // Radiance as the detectors see it, then the mean count of
            // the four detectors that the TDI code combines.
            double sm = static_cast<float>(scan_mod_model(b % 2, entry));
            // Multiplying by the same factors gives L back.
            double Lk = L[b] / (gain_factor[b] * sm);
            // Gain codes 1 and 2 swap places in the detector tables: code 1 reads index 2, with
            // full scale 1.2 times larger.
            int gi = (m.gain[b] == 1) ? 2 : (m.gain[b] == 2) ? 1 : m.gain[b];
            double v_count = 0;
            for (int k = 0; k < 4; ++k) {
                int det = tdi_detector(m.tdi[b], k) - 1;
                double full = 1023 - detector_offset(b, gi, det);
                // Each detector saturates separately before averaging, so with TDI code 0 the
                // response bends in steps near full scale.
                v_count += std::min(Lk / detector_slope(b, gi, det), full);
            }
            // Noise is drawn even for space and saturated pixels, so each scan uses up the same
            // number of draws.
            v_count = v_count / 4 + m.dark_restore[b] + 0.45 * rng_.normal();
            counts[static_cast<size_t>(b) * l.npix + j] =
                static_cast<int16_t>(std::clamp<long>(std::lround(v_count), 0, 1023));
        }
    }
}

}  // namespace quorvane::cli::synth
