#include "scan_quality.h"

#include <quorvane.h>

#include <cmath>

namespace quorvane::cli {
namespace {

constexpr long long kDayMs = 86400000;

const char *const kMeanings[kQualityBits] = {
    "gain_code_out_of_range",     "tdi_code_unusable",  "time_out_of_range",
    "time_not_increasing",        "time_jump",          "navigation_input_unsound",
    "dark_restore_or_telemetry_not_finite", "calibration_refused", "not_navigated",
    "never_written",              "mirror_side_invalid",
};

bool all_finite(const float *v, int n)
{
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// Plausible for the orbit and attitude the navigation is built for: a
// satellite 70..2000 km above the ellipsoid, a rotation matrix orthonormal
// to 1e-3 (single precision holds 1e-7), a unit Sun vector to 1e-3 and a
// scan path with a coefficient other than zero.
bool navigation_sound(const ScanMeta &m)
{
    if (!all_finite(m.orbit_pos, 3) || !all_finite(m.sensor_matrix, 9) || !all_finite(m.scan_coef, 6) ||
        !all_finite(m.sun_vec, 3))
        return false;
    const double r = std::sqrt(double(m.orbit_pos[0]) * m.orbit_pos[0] + double(m.orbit_pos[1]) * m.orbit_pos[1] +
                               double(m.orbit_pos[2]) * m.orbit_pos[2]);
    if (!(r >= 6430.0 && r <= 8400.0)) return false;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += double(m.sensor_matrix[k + 3 * a]) * m.sensor_matrix[k + 3 * b];
            if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 1e-3) return false;
        }
    const double s = std::sqrt(double(m.sun_vec[0]) * m.sun_vec[0] + double(m.sun_vec[1]) * m.sun_vec[1] +
                               double(m.sun_vec[2]) * m.sun_vec[2]);
    if (std::fabs(s - 1.0) > 1e-3) return false;
    bool any = false;
    for (float c : m.scan_coef) any = any || c != 0.0f;
    return any;
}

}  // namespace

const char *quality_meaning(int k) { return k >= 0 && k < kQualityBits ? kMeanings[k] : ""; }

uint32_t check_scan_values(const ScanMeta &m)
{
    uint32_t q = 0;
    for (int b = 0; b < kBands; ++b) {
        if (quorvane_gain_index(m.gain[b]) < 0) q |= kQualityGain;
        if (m.tdi[b] < 0 || m.tdi[b] > 255) q |= kQualityTdi;
    }
    if (m.mirror_side != 0 && m.mirror_side != 1) q |= kQualityMirrorSide;
    if (!navigation_sound(m)) q |= kQualityNavInput;
    if (!all_finite(m.dark_restore, kBands) || !all_finite(m.telemetry, kTelemetry)) q |= kQualityDarkTelemetry;
    return q;
}

double nominal_scan_seconds(const SceneHeader &h) { return (h.data_type == "GAC" ? 4.0 : 1.0) / 6.0; }

// The sequence is followed from an anchor: the first scan whose successor
// follows it by one nominal step, so that a damaged first scan does not
// condemn the rest.  From there each scan is judged against the last good
// one, forwards and then backwards; a step may be up to 1.5 nominal steps
// per scan between them (the milliseconds are whole, so a step of 1/6 s is
// 166 or 167 ms).  One midnight wrap is accepted, where the step across it
// is such a step and the next scan continues from it.  A step forward that
// the next scan continues from is a gap in the recording: that scan is
// flagged as a jump, and the scans after it are judged against it.  A step
// back is a clock fault: every scan behind the last good one is flagged.
SceneTimes check_scene_times(const std::vector<int32_t> &msec, double scan_seconds)
{
    const int n = static_cast<int>(msec.size());
    SceneTimes t;
    t.flags.assign(msec.size(), 0);
    t.seconds.assign(msec.size(), 0.0);
    const double step_ms = scan_seconds * 1000.0;
    auto allowed = [&](int scans) { return 1.5 * step_ms * scans; };
    auto in_range = [&](int i) { return msec[i] >= 0 && msec[i] < kDayMs; };
    auto fits = [&](long long d, int scans) { return d > 0 && static_cast<double>(d) <= allowed(scans); };
    for (int i = 0; i < n; ++i) {
        t.seconds[i] = msec[i] / 1000.0;
        if (!in_range(i)) t.flags[i] = kQualityTimeRange;
    }
    int anchor = -1;
    for (int i = 0; i < n && anchor < 0; ++i) {
        if (!in_range(i)) continue;
        if (i + 1 >= n || !in_range(i + 1)) continue;
        const long long d = static_cast<long long>(msec[i + 1]) - msec[i];
        if (fits(d, 1) || fits(d + kDayMs, 1)) anchor = i;
    }
    for (int i = 0; i < n && anchor < 0; ++i)
        if (in_range(i)) anchor = i;
    if (anchor < 0) return t;

    bool wrapped = false;
    // Forwards.
    long long off = 0, last = msec[anchor];
    int last_i = anchor;
    for (int i = anchor + 1; i < n; ++i) {
        if (!in_range(i)) continue;
        long long u = msec[i] + off;
        if (u - last <= 0 && !wrapped && fits(u + kDayMs - last, i - last_i)) {
            int j = i + 1;
            while (j < n && !in_range(j)) ++j;
            if (j >= n || fits(static_cast<long long>(msec[j]) - msec[i], j - i)) {
                wrapped = true;
                off += kDayMs;
                u += kDayMs;
            }
        }
        if (u - last <= 0) {
            t.flags[i] |= kQualityTimeOrder;
        } else if (!fits(u - last, i - last_i)) {
            t.flags[i] |= kQualityTimeJump;
            // A gap in the recording: the next scan goes on from this one,
            // which is flagged but judges the scans after it.
            int j = i + 1;
            while (j < n && !in_range(j)) ++j;
            if (j < n && fits(msec[j] + off - u, j - i)) {
                last = u;
                last_i = i;
            }
        } else {
            last = u;
            last_i = i;
            t.seconds[i] = static_cast<double>(u) / 1000.0;
        }
    }
    // Backwards, from the anchor to the first scan.
    off = 0;
    last = msec[anchor];
    last_i = anchor;
    for (int i = anchor - 1; i >= 0; --i) {
        if (!in_range(i)) continue;
        long long u = msec[i] + off;
        if (last - u <= 0 && !wrapped && fits(last - (u - kDayMs), last_i - i)) {
            int j = i - 1;
            while (j >= 0 && !in_range(j)) --j;
            if (j < 0 || fits(static_cast<long long>(msec[i]) - msec[j], i - j)) {
                wrapped = true;
                off -= kDayMs;
                u -= kDayMs;
            }
        }
        if (last - u <= 0) {
            t.flags[i] |= kQualityTimeOrder;
        } else if (!fits(last - u, last_i - i)) {
            t.flags[i] |= kQualityTimeJump;
            int j = i - 1;
            while (j >= 0 && !in_range(j)) --j;
            if (j >= 0 && fits(u - (msec[j] + off), i - j)) {
                last = u;
                last_i = i;
            }
        } else {
            last = u;
            last_i = i;
            t.seconds[i] = static_cast<double>(u) / 1000.0;
        }
    }
    for (int i = 0; i < n; ++i)
        if (t.flags[i] == 0) {
            if (t.first_good < 0) t.first_good = i;
            t.last_good = i;
        }
    return t;
}

std::string quality_report(long flagged, long nscans, const long (&by_cause)[kQualityBits])
{
    if (flagged == 0) return {};
    std::string s = std::to_string(flagged) + " of " + std::to_string(nscans) + " scans flagged:";
    const char *sep = " ";
    for (int k = 0; k < kQualityBits; ++k)
        if (by_cause[k]) {
            s += sep + std::to_string(by_cause[k]) + " " + kMeanings[k];
            sep = ", ";
        }
    return s;
}

}  // namespace quorvane::cli
