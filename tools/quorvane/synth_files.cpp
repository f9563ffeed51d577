/*
 * Prepares what surrounds the scans of a synthetic scene: the output directory, the scene header
 * and name, two calibration files and a station text. The header carries the data type that the
 * caller then passes on for the file name. Both calibration files are filled from the same
 * constants and per-detector functions, so they describe one instrument in two layouts, and a
 * changed value has to reach both. Nothing is kept between calls. Directory and station failures
 * are thrown here as output errors, while the caller wraps those of the calibration writers.
 */
#include "synth_files.h"

#include <caltable_writer.h>
#include <legacy_cal_writer.h>
#include <quorvane.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

namespace quorvane::cli::synth {

// Creates each parent in turn: "a/b" makes "a", then "a/b". The loop runs one step past the last
// character so that the final component is made too.
void make_dir(const std::string &dir)
{
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            // The empty prefix before a leading slash is skipped, and EEXIST is accepted because
            // parents usually exist and a doubled or trailing slash repeats a path.
            if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
                throw Error(kExitOutput, "cannot create directory " + partial + ": " + std::strerror(errno));
        }
        if (i < dir.size()) partial += dir[i];
    }
}

SceneHeader scene_header(const SynthOptions &o, const ScanLayout &layout, double t0, double inclination)
{
    SceneHeader h;
    h.nscans = o.nscans;
    h.npix = layout.npix;
    h.nsta = layout.nsta;
    h.ninc = layout.ninc;
    h.data_type = layout.gac ? "GAC" : "LAC";
    utc_day_msec(t0, h.start_year, h.start_day, h.start_msec);
    // The end is the start time of the last scan, so 400 scans span 399 intervals.
    utc_day_msec(t0 + (o.nscans - 1) * layout.dt, h.end_year, h.end_day, h.end_msec);
    char desc[320];
    std::snprintf(desc, sizeof desc,
                  "quorvane synth: %d %s scans, date %s, start %.3f N %.3f E, roll %.2f deg, tilt %.2f deg, seed %u; "
                  "sun-synchronous orbit %.0f km, inclination %.3f deg, descending node 10:30",
                  o.nscans, h.data_type.c_str(), o.date.c_str(), o.start_lat, o.start_lon, o.roll_deg, o.tilt_deg,
                  o.seed, kAltitude, inclination / kDeg);
    h.title = "Synthetic Level-1A scene of an eight-band scanning radiometer";
    h.source_description = desc;
    h.history = std::string("created by quorvane synth");
    // Invented names: no real satellite or instrument is simulated.
    h.platform_name = "Quorvane-S1";
    h.sensor = "quorvane";
    return h;
}

std::string scene_name(double t0, const std::string &data_type)
{
    char name[96];
    // The cast drops the fraction of a second, so starts within the same second share a name.
    std::time_t tt = static_cast<std::time_t>(t0);
    std::tm u{};
    gmtime_r(&tt, &u);
    // tm_yday counts from 0 and the name's day from 1, so the first day of a year is written 001.
    std::snprintf(name, sizeof name, "Q%04d%03d%02d%02d%02d.L1A_%s.nc", u.tm_year + 1900, u.tm_yday + 1, u.tm_hour,
                  u.tm_min, u.tm_sec, data_type.c_str());
    return name;
}

void write_calibration(const std::string &legacy_path, const std::string &table_path)
{
    legacy_cal::Description d;
    d.reference_year = kRefYear;
    d.reference_day = kRefDay;
    d.reference_minute = kRefMinute;
    legacy_cal::BandParams bp[kBands];
    // One set of band parameters is built here and copied into every time record below, so the
    // calibration does not change from one record to the next.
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
    // Columns count from 0 but the model takes pixel numbers from 1, so column 0 holds pixel 1.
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
    // Both epochs carry the same coefficients, so crossing from e0's to e1's changes nothing in
    // the radiometric model.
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
        // Dividing by 642 squared lets the coefficient apply to x in pixels: at x = 642 the term
        // is exactly k. Even and odd bands take different constants.
        sm.coef[2][b] = static_cast<float>(kScanModK[b % 2] / (642.0 * 642.0));
        sm.coef[5][b] = 1.0f;
    }
    t.scan_mod = {sm};
    caltable::MirrorEpoch ms;
    ms.start = e0;
    for (int b = 0; b < kBands; ++b) {
        ms.coef[0][0][b] = 1.0f;
        // Index 1 is the second mirror side, with the same factor as ms2_const in the legacy
        // records; the first side stays at 1.
        ms.coef[0][1][b] = static_cast<float>(kMirror2);
        ms.coef[5][0][b] = ms.coef[5][1][b] = 0.0f;
    }
    t.mirror_side = {ms};
    for (int k = 0; k < 4; ++k)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < kBands; ++b) {
                // The table is indexed detector, gain, band, while the function takes band, gain,
                // detector; swapping k and g would still compile, as both run to 4.
                t.counts_to_radiance[k][g][b] = detector_slope(b, g, k);
                t.detector_offsets[k][g][b] = detector_offset(b, g, k);
            }
    // Band comes first here and count second, the reverse of fp_temps in the legacy description.
    for (int b = 0; b < kBands; ++b)
        for (int c = 0; c < 256; ++c) t.fp_temp[b][c] = fp_temperature(c, b);
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c) t.tdi_list[k][c] = tdi_detector(c, k);
    caltable::write(table_path, t);
}

void write_station_file(const std::string &path, const std::string &name)
{
    std::ofstream st(path);
    st << "code: QRVS\n"
          "data center: Quorvane Synthetic Data Centre\n"
          "station name: Synthetic Ground Station\n"
          "station latitude: 47.5615\n"
          "station longitude: -52.7126\n";
    // A failed open leaves the stream in a failed state, so this one check covers it too. The
    // message gives the final name, since path is a temporary one.
    if (!st) throw Error(kExitOutput, "synth: cannot write " + name);
}

}  // namespace quorvane::cli::synth
