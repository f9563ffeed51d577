// The synthetic scene's radiometry: the detector model that both
// calibration files describe, the instrument's settings scan by scan, and
// the counts of a procedural planet (ocean with a little pigment variation,
// land of soil and vegetation, broken thin cloud, and a few compact bright
// cloud cells that saturate every band, band 8 included).  Counts come from
// the same model the calibration files carry, so both calibration paths
// give back the radiances the scene was made from (to a count or so).
// Radiances in mW cm-2 um-1 sr-1.
#ifndef QUORVANE_SYNTH_RADIOMETRY_H
#define QUORVANE_SYNTH_RADIOMETRY_H

#include "errors.h"
#include "scene.h"
#include "synth.h"
#include "synth_orbit.h"

#include <cstdint>
#include <vector>

namespace quorvane::cli::synth {

constexpr double kScanModK[2] = {0.012, 0.009};  // edge fall-off of the two scan-modulation rows
constexpr double kTimeLinear = 0.03, kTimeRate = 0.0005;  // degradation: tf = 1/(1 - a(1 - e^{-rT}))
constexpr double kMirror2 = 1.002;                        // mirror side 1 against side 0
constexpr double kFpTref = 20.0, kFpTcorr = -0.0008;      // focal plane, deg C and 1/deg C
constexpr int16_t kRefYear = 1997, kRefDay = 244, kRefMinute = 0;  // time origin of the degradation

// Zero offset (counts) and gain (radiance per count) of detector d (0..3)
// of band b at gain index g.
int32_t detector_offset(int b, int g, int d);
float detector_slope(int b, int g, int d);
// Detector (1..4) that TDI code `code` puts in slot 0..3.
int16_t tdi_detector(int code, int slot);
// Focal-plane temperature (deg C) of band b for telemetry code `code`.
float fp_temperature(int code, int b);
// Scan-modulation factor of full-resolution pixel p (1..1285), row 0 or 1.
double scan_mod_model(int row, int p);

// Where a scan's pixels lie among the full-resolution samples, and the time
// from one scan to the next.
struct ScanLayout {
    bool gac;
    int npix;  // pixels per scan
    int nsta;  // full-resolution sample (1-based) of the first pixel
    int ninc;  // samples from one pixel to the next
    double dt; // s
};
ScanLayout scan_layout(bool gac);

// Gains, TDI codes, focal-plane codes, dark restore and telemetry of scan i
// of nscans: bands 3 and 4 switch gain, band 8 switches gain, bands 1 to 4
// switch TDI, each for a stretch.
void set_scan_settings(int i, int nscans, double dt, ScanMeta &m);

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

// The ground and the counts the detectors make of it.  One generator, seeded
// by `seed`, draws the bright cells and then every count's noise, in scan
// order: the same seed gives the same scene.
class SceneRadiometry {
public:
    // start_year and start_day: the scene's first scan (the degradation's
    // time reference).
    SceneRadiometry(unsigned seed, const ScanLayout &layout, int16_t start_year, int16_t start_day);

    // Bright cloud cells, placed along the swath of nscans scans from t0
    // away from its edges.
    void place_bright_cells(const Orbit &orbit, double t0, int nscans, double tilt, double roll);

    // Counts of scan i, seen as v with the settings of m: counts[b * npix + j].
    void scan_counts(int i, const ScanView &v, const ScanMeta &m, int16_t *counts);

private:
    struct Cell {
        double centre[3];  // unit vector
        double cos_radius;
        int first_scan, last_scan;
    };
    unsigned seed_;
    ScanLayout layout_;
    double start_days_;  // the first scan's day against the reference day
    Noise rng_;
    std::vector<Cell> cells_;
    std::vector<const Cell *> near_;
};

}  // namespace quorvane::cli::synth

#endif
