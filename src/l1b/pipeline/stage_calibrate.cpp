#include "stage_calibrate.h"

#include "first_look.h"
#include "../calfiles.h"
#include "../input_file.h"
#include "../scan_quality.h"

#include <quorvane.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quorvane::cli {
namespace {

// calibrate_l1a's status for a scan whose TDI code names a "TDI_list" row
// with a detector outside 1..4; the scan alone is refused.
constexpr int kLegacyUnusableTdi = -6;

// Only scans with gain codes 0..3 are calibrated: never -1 here.
int gain_index_of(int16_t code) { return quorvane_gain_index(code); }

std::string scan_time_text(const SceneHeader &h, int32_t msec)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d day %03d %02d:%02d:%06.3f", h.start_year, h.start_day, msec / 3600000,
                  msec / 60000 % 60, (msec % 60000) / 1000.0);
    return buf;
}

// calibrate_l1a's status with the header's meaning of it.
std::string legacy_status_text(int st)
{
    const char *meaning = quorvane_status_text("calibrate_l1a", st);
    return "calibrate_l1a returns status " + std::to_string(st) + " (" + (meaning ? meaning : "not documented") + ")";
}

// A library message without its final newline.
std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// read_caltable loads one table per process and keeps it: the table a run
// of this process loaded, to refuse another (or the same one changed)
// instead of calibrating with the tables already loaded.
struct LoadedTable {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
};
LoadedTable loaded_table;

bool same_file(const struct stat &st, const LoadedTable &t)
{
    return st.st_dev == t.dev && st.st_ino == t.ino && st.st_size == t.size && st.st_mtim.tv_sec == t.mtime.tv_sec &&
           st.st_mtim.tv_nsec == t.mtime.tv_nsec;
}

}  // namespace

CalibrateStage::CalibrateStage(const ProcessOptions &o, const SceneHeader &h)
    : h_(h), legacy_(!o.cal.empty()), path_(legacy_ ? o.cal : o.caltable)
{
    std::snprintf(dtype_, sizeof dtype_, "%s", h.data_type.c_str());
    require_regular_input(legacy_ ? "calibration file" : "calibration table", path_, kExitCalibration);
    if (legacy_) {
        auto check = [&] {
            FILE *f = std::fopen(path_.c_str(), "rb");
            if (!f)
                throw Error(kExitCalibration, "calibration file " + path_ + ": cannot open: " + std::strerror(errno));
            std::fclose(f);
            if (hdf4_kind(path_) != Hdf4Kind::kLegacyCalibration)
                throw Error(kExitCalibration, "calibration file " + path_ +
                                                  ": not a legacy calibration file (HDF4 with a \"Time\" vdata)");
        };
        // The child also loads the file once, for a scan of zero counts at the
        // scene's start; a status of that load is left to scan 0 to report.
        first_look_in_child("calibration file " + path_, [&] {
            check();
            std::vector<int16_t> counts(static_cast<size_t>(kBands) * static_cast<size_t>(h.npix), 0);
            std::vector<float> radiance(counts.size());
            int16_t codes[3][kBands] = {};
            float dark[kBands] = {}, telemetry[kTelemetry] = {};
            cal_override ovr{};
            calibrate_l1a(path_.c_str(), h_.start_year, h_.start_day, h_.start_msec, h_.end_day, h_.start_msec,
                          dtype_, h_.nsta, h_.ninc, h_.npix, dark, codes[0], codes[1], codes[2], telemetry, 0,
                          counts.data(), radiance.data(), &ovr);
        });
        check();
        // calibrate_l1a reloads on a change of the scene's start or TDI
        // codes only: this scene may share its start with the one before it
        // in this process (another resolution, another file).
        quorvane_legacy_reload();
    } else {
        // The child reads the table first, so that a hostile file can crash
        // only that process, and alone words a refusal; this process then
        // reads it once more, to load it.
        struct stat st {};
        const bool found = stat(path_.c_str(), &st) == 0;
        const bool loaded = !loaded_table.path.empty();
        if (loaded && found && same_file(st, loaded_table)) return;  // nothing to read
        first_look_in_child("calibration table " + path_, [&] {
            char message[512];
            if (quorvane_check_caltable(path_.c_str(), message, sizeof message) != 0)
                throw Error(kExitCalibration, "calibration table " + path_ + ": " + trimmed(message));
        });
        if (loaded)
            throw Error(kExitCalibration, "calibration table " + path_ + ": libquorvane keeps one table per process, and " +
                                              loaded_table.path +
                                              (loaded_table.path == path_ ? " changed since it was loaded"
                                                                          : " is loaded") +
                                              "; run this table in another process");
        // 4: a direct call of the library in this process (read_caltable
        // from Python's lowlevel module) loaded a table first; its caller
        // answers for it being this one, as read_caltable's no-op did.
        char message[512];
        const int status = quorvane_load_caltable(path_.c_str(), message, sizeof message);
        if (status != 0 && status != 4)
            throw Error(kExitCalibration, "calibration table " + path_ + ": " + trimmed(message));
        if (found) loaded_table = {path_, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
}

void CalibrateStage::calibrate(ScanRecord &rec)
{
    const ScanMeta &m = rec.meta;
    const int npix = rec.npix();
    // A scan the library cannot calibrate is not handed to it, so its state
    // stays as the other scans leave it; the stray-light window is handed
    // zero radiances for it (StrayLightStage), with the band-8 knees of the
    // last scan calibrated.
    auto uncalibrated = [&] {
        std::fill(rec.radiance.begin(), rec.radiance.end(), 0.0f);
        std::memcpy(rec.knee8, last_knee8_, sizeof rec.knee8);
        rec.gain_index8 = last_gain_index8_;
        std::memcpy(rec.full_scale, last_full_scale_, sizeof rec.full_scale);
    };
    rec.calibration_status = kCalibrationNotRun;
    rec.cal_quality = 0;
    if (rec.read_quality & kQualityNoRadiance) {
        uncalibrated();
        return;
    }
    // The library clamps TDI and temperature codes in place: give it copies.
    int16_t gain[kBands], tdi[kBands], fp[kBands];
    std::memcpy(gain, m.gain, sizeof gain);
    std::memcpy(tdi, m.tdi, sizeof tdi);
    std::memcpy(fp, m.fp_code, sizeof fp);
    float dark[kBands], telemetry[kTelemetry];
    std::memcpy(dark, m.dark_restore, sizeof dark);
    std::memcpy(telemetry, m.telemetry, sizeof telemetry);
    cal_override ovr{};
    if (legacy_) {
        int st = calibrate_l1a(path_.c_str(), h_.start_year, h_.start_day, h_.start_msec, h_.end_day, m.msec, dtype_,
                               h_.nsta, h_.ninc, npix, dark, gain, tdi, fp, telemetry, m.mirror_side,
                               rec.counts.data(), rec.radiance.data(), &ovr);
        rec.calibration_status = st;
        if (st == kLegacyUnusableTdi) {
            rec.cal_quality |= kQualityTdi | kQualityCalibration;
            uncalibrated();
            return;
        }
        // The other statuses are the file's or the scene's, not the scan's.
        if (st < 0)
            throw Error(st == -5 ? kExitLibrary : kExitCalibration,
                        "calibration file " + path_ + ": scan " + std::to_string(rec.line) + " (" +
                            scan_time_text(h_, m.msec) + "): " + legacy_status_text(st));
    } else {
        int st = l1b_rad(h_.start_year, h_.start_day, h_.start_msec, m.msec, dtype_, h_.nsta, h_.ninc, npix, dark,
                         gain, tdi, fp, telemetry, m.mirror_side, rec.counts.data(), rec.radiance.data(), &ovr);
        rec.calibration_status = st;
        if (st != 0) {
            rec.cal_quality |= kQualityCalibration;
            uncalibrated();
            return;
        }
    }
    std::memcpy(rec.knee8, cal_rads[7], sizeof rec.knee8);
    rec.gain_index8 = gain_index_of(m.gain[7]);
    for (int b = 0; b < kBands; ++b) rec.full_scale[b] = cal_rads[b][gain_index_of(m.gain[b])][4];
    std::memcpy(last_knee8_, rec.knee8, sizeof last_knee8_);
    last_gain_index8_ = rec.gain_index8;
    std::memcpy(last_full_scale_, rec.full_scale, sizeof last_full_scale_);
}

}  // namespace quorvane::cli
