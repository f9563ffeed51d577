// `quorvane process`: one Level-1A scene through the library to a Level-1B
// product.  The call sequence per scan is the library's: calibrate
// (calibrate_l1a or l1b_rad), stray-light window (stray_light_corr), then,
// for each scan the window hands back, the out-of-band correction
// (out_band_corr); every scan is navigated (geonav_) as it is read.  All
// buffers are sized before the first scan; the per-scan loop allocates
// nothing.
#include "cli.h"

#include <quorvane.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

using Clock = std::chrono::steady_clock;

enum Phase { kRead, kCalibrate, kStray, kOutOfBand, kNavigate, kWrite, kQuicklook, kSetup, kPhases };
const char *const kPhaseNames[kPhases] = {"read",  "calibrate", "straylight", "outofband",
                                          "navigate", "write", "quicklook", "setup+finish"};

struct Timer {
    double seconds[kPhases] = {};
    Clock::time_point t = Clock::now();
    // Charges the time since the previous mark to phase p.
    void mark(Phase p)
    {
        Clock::time_point now = Clock::now();
        seconds[p] += std::chrono::duration<double>(now - t).count();
        t = now;
    }
};

int gain_index_of(int16_t code)
{
    static const int kIndex[4] = {0, 2, 1, 3};
    return kIndex[code & 3];  // codes are checked to 0..3 when the scene is opened
}

std::string scan_time_text(const SceneHeader &h, int32_t msec)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d day %03d %02d:%02d:%06.3f", h.start_year, h.start_day, msec / 3600000,
                  msec / 60000 % 60, (msec % 60000) / 1000.0);
    return buf;
}

// Calendar date of day-of-year `day` of `year`, plus `secs` seconds, ISO 8601.
std::string iso_time(int year, int day, double secs, bool date_only = false)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = day;
    tm.tm_sec = static_cast<int>(std::floor(secs));
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    char buf[64];
    if (date_only)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%06.3fZ", out.tm_year + 1900, out.tm_mon + 1,
                      out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec + (secs - std::floor(secs)));
    return buf;
}

std::string basename_of(const std::string &p)
{
    size_t k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

std::string legacy_status_text(int st)
{
    switch (st) {
    case -1: return "cannot be opened, or its reference time attributes cannot be read (status -1)";
    case -2: return "a vdata or data set is missing or cannot be read (status -2)";
    case -3: return "no time entry covers the scan (status -3)";
    case -4: return "out of memory while loading it (status -4)";
    case -5: return "the library rejected the scan's arguments (status -5)";
    default: return "failed with status " + std::to_string(st);
    }
}

std::string station_status_text(int st)
{
    switch (st) {
    case 2: return "out of memory (status 2)";
    case 6: return "no file named (status 6)";
    case 7: return "cannot be examined (status 7)";
    case 8: return "is empty (status 8)";
    case 9: return "cannot be opened (status 9)";
    case 10: return "cannot be read whole (status 10)";
    default: return "failed with status " + std::to_string(st);
    }
}

// Removes the temporary product and quicklook unless released.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles()
    {
        for (const auto &p : paths) std::remove(p.c_str());
    }
};

class Progress {
public:
    Progress(int total, bool enabled) : total_(total), enabled_(enabled && isatty(STDERR_FILENO)) {}
    void update(int done)
    {
        if (!enabled_) return;
        Clock::time_point now = Clock::now();
        if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double el = std::chrono::duration<double>(now - start_).count();
        double rate = el > 0 ? done / el : 0.0;
        double left = rate > 0 ? (total_ - done) / rate : 0.0;
        const int width = 30;
        int fill = total_ ? static_cast<int>(static_cast<long>(width) * done / total_) : width;
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < fill ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r  [%s] %d/%d scans  %.0f scans/s  %d:%02d left ", bar, done, total_, rate,
                     static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        std::fflush(stderr);
    }
    void finish()
    {
        if (!enabled_) return;
        std::fprintf(stderr, "\r%*s\r", 79, "");
        std::fflush(stderr);
    }

private:
    int total_;
    bool enabled_;
    Clock::time_point start_ = Clock::now(), last_{};
};

constexpr int kRing = 8;  // more than the five scans a full-resolution window holds

}  // namespace

bool interrupted() { return g_interrupted != 0; }

void install_interrupt_handler()
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

ProcessSummary run_process(const ProcessOptions &o)
{
    Timer timer;
    ProcessSummary sum;
    if (o.cal.empty() == o.caltable.empty())
        throw Error(kExitUsage, "process: give exactly one of --cal LEGACY.hdf and --caltable TABLE.hdf");
    if (o.out.empty()) throw Error(kExitUsage, "process: --out PRODUCT.nc is required");
    if (o.flag_dist < 0) throw Error(kExitUsage, "process: --flag-dist must be 0 or more");
    if (!std::isfinite(o.edge_frac) || !std::isfinite(o.bright_frac) || o.edge_frac < 0 || o.bright_frac < 0)
        throw Error(kExitUsage, "process: --edge-frac and --bright-frac must be finite and not negative");
    if (!std::isfinite(o.band6_factor)) throw Error(kExitUsage, "process: --band6-factor must be finite");

    {
        struct stat a, b;
        if (stat(o.scene.c_str(), &a) == 0 && stat(o.out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            throw Error(kExitUsage, "process: --out " + o.out + " is the scene itself");
    }
    SceneReader scene(o.scene);
    const SceneHeader &h = scene.header();
    const int nscans = h.nscans, npix = h.npix;
    const bool gac = h.data_type == "GAC";
    const bool legacy = !o.cal.empty();
    const std::string cal_path = legacy ? o.cal : o.caltable;

    // Calibration file checks come before anything is written.
    if (legacy) {
        FILE *f = std::fopen(o.cal.c_str(), "rb");
        if (!f) throw Error(kExitCalibration, "calibration file " + o.cal + ": cannot open: " + std::strerror(errno));
        std::fclose(f);
        if (hdf4_kind(o.cal) != Hdf4Kind::kLegacyCalibration)
            throw Error(kExitCalibration,
                        "calibration file " + o.cal + ": not a legacy calibration file (HDF4 with a \"Time\" vdata)");
    } else {
        // read_caltable ends the process on any problem; this check names the
        // object first and leaves read_caltable nothing to fail on.
        validate_caltable(o.caltable);
        read_caltable(o.caltable.c_str());
    }

    StationInfo station{};
    std::string station_source;
    const char *env = std::getenv("HRPT_STATION_IDENTIFICATION_FILE");
    if (!o.station.empty() || (env && *env)) {
        station_source = o.station.empty() ? env : o.station;
        if (!o.quiet) std::fflush(stdout);
        int st = GetStationInfo(o.station.empty() ? nullptr : o.station.c_str(), &station);
        if (st != 0)
            throw Error(kExitStation, "station file " + station_source + ": " + station_status_text(st));
    }
    std::unique_ptr<char, decltype(&std::free)> own_dc(station.data_center, &std::free);
    std::unique_ptr<char, decltype(&std::free)> own_sn(station.station_name, &std::free);

    // Product header.
    ProductHeader ph;
    ph.nscans = nscans;
    ph.npix = npix;
    ph.deflate_level = o.deflate;
    ph.time_units = "seconds since " + iso_time(h.start_year, h.start_day, 0, true) + " 00:00:00";
    auto text = [&](const char *k, const std::string &v) { ph.text_attributes.emplace_back(k, v); };
    auto num = [&](const char *k, double v, char type) { ph.number_attributes.push_back({k, v, type}); };
    char version[64];
    std::snprintf(version, sizeof version, "quorvane %d.%d.%d", QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
                  QUORVANE_VERSION_PATCH);
    text("title", "Level-1B radiances of an eight-band scanning radiometer");
    text("source", std::string(version) + " (libquorvane) from a Level-1A scene");
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    text("history", std::string(stamp) + " " + version + " process " + basename_of(o.scene));
    text("scene_file", basename_of(o.scene));
    text("calibration_file", basename_of(cal_path));
    text("calibration_path", cal_path);
    text("calibration_type", legacy ? "legacy calibration file" : "calibration table");
    if (station_source.empty()) {
        text("station", "unknown (no station identification file)");
    } else {
        text("station", station.station_name ? station.station_name : "");
        text("station_code", station.code);
        text("station_name", station.station_name ? station.station_name : "");
        text("data_center", station.data_center ? station.data_center : "");
        text("station_file", station_source);
        num("station_latitude", station.station_latitude, 'f');
        num("station_longitude", station.station_longitude, 'f');
    }
    text("data_type", h.data_type);
    text("time_coverage_start", iso_time(h.start_year, h.start_day, h.start_msec / 1000.0));
    text("time_coverage_end", iso_time(h.end_year, h.end_day, h.end_msec / 1000.0));
    num("first_pixel", h.nsta, 'i');
    num("pixel_step", h.ninc, 'i');
    text("processing_order",
         "calibration; stray-light correction; out-of-band correction of each scan handed back; navigation");
    num("stray_light_edge_frac", o.edge_frac, 'f');
    num("stray_light_bright_frac", o.bright_frac, 'f');
    num("stray_light_flag_distance", o.flag_dist, 'i');
    num("out_of_band_band6_factor", o.band6_factor, 'f');

    auto scan_seconds = [&](int32_t msec) {
        // Seconds since the start day's midnight; a scan after midnight has
        // a millisecond of day below the scene's start.
        return msec / 1000.0 + (msec < h.start_msec ? 86400.0 : 0.0);
    };

    // Buffers, all sized here.
    const size_t band_stride = static_cast<size_t>(npix);
    std::vector<int16_t> counts(kBands * band_stride);
    std::vector<float> rads(kBands * band_stride);
    std::vector<float> obc(static_cast<size_t>(kBands) * kFullScanPixels, 0.0f);
    std::vector<int16_t> flags(band_stride);
    std::vector<float> geo(static_cast<size_t>(kRing) * 6 * band_stride);
    struct Slot {
        int line = -1;
        ScanMeta meta;
        float knee8[4][5];
        int gain_index8 = 0;
        float full_scale[kBands];
    };
    std::vector<Slot> ring(kRing);
    float knee_scratch[8][4][5] = {};
    std::vector<uint8_t> ql;
    if (!o.quicklook.empty()) ql.assign(static_cast<size_t>(nscans) * band_stride * 3, 0);
    uint8_t gamma[1024];
    for (int i = 0; i < 1024; ++i) gamma[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 1023.0, 1 / 2.2)));
    double rad_sum[kBands] = {};
    long rad_n = 0;
    sum.nscans = nscans;
    sum.npix = npix;
    sum.lat_min = sum.lon_min = 1000;
    sum.lat_max = sum.lon_max = -1000;
    for (float &m : sum.max_radiance) m = -1e30f;

    TempFiles temps;
    const std::string tmp_product = o.out + ".tmp" + std::to_string(getpid());
    const std::string tmp_quicklook = o.quicklook.empty() ? "" : o.quicklook + ".tmp" + std::to_string(getpid());
    temps.paths.push_back(tmp_product);
    ProductWriter product(tmp_product, ph);

    char dtype[8] = {};
    std::snprintf(dtype, sizeof dtype, "%s", h.data_type.c_str());
    const int lag = gac ? 2 : 4;
    const bool short_scene = nscans <= lag;
    int initial = 1;
    const int32_t nsta = h.nsta, ninc = h.ninc, npix32 = npix;
    cal_override ovr{};
    Progress progress(nscans, !o.quiet);
    timer.mark(kSetup);

    auto emit = [&](int line, const float *r, int stride) {
        Slot &s = ring[static_cast<size_t>(line % kRing)];
        if (line < 0 || line >= nscans || s.line != line)
            throw Error(kExitLibrary, "the stray-light correction handed back line " + std::to_string(line) +
                                          ", which is not in its window");
        const float *g = geo.data() + static_cast<size_t>(line % kRing) * 6 * band_stride;
        ProductScan ps;
        ps.radiance = r;
        ps.radiance_row_stride = stride;
        ps.lat = g;
        ps.lon = g + band_stride;
        ps.sol_zen = g + 2 * band_stride;
        ps.sol_azi = g + 3 * band_stride;
        ps.sen_zen = g + 4 * band_stride;
        ps.sen_azi = g + 5 * band_stride;
        ps.pixel_flags = flags.data();
        ps.time = scan_seconds(s.meta.msec);
        ps.mirror_side = s.meta.mirror_side;
        product.write_line(line, ps);
        for (int j = 0; j < npix; ++j) {
            bool miss = ps.lat[j] == kNavFill;
            if (flags[static_cast<size_t>(j)] & 256) ++sum.flagged;
            if (miss) {
                ++sum.misses;
                continue;
            }
            sum.lat_min = std::min(sum.lat_min, ps.lat[j]);
            sum.lat_max = std::max(sum.lat_max, ps.lat[j]);
            sum.lon_min = std::min(sum.lon_min, ps.lon[j]);
            sum.lon_max = std::max(sum.lon_max, ps.lon[j]);
            for (int b = 0; b < kBands; ++b) {
                float v = r[static_cast<size_t>(b) * stride + j];
                rad_sum[b] += v;
                sum.max_radiance[b] = std::max(sum.max_radiance[b], v);
            }
            ++rad_n;
        }
        timer.mark(kWrite);
        if (!ql.empty()) {
            // Red, green, blue = bands 6, 5, 2, each scaled to its full-scale
            // radiance; stray-light flags tinted yellow; misses magenta.
            static const int kRgbBand[3] = {5, 4, 1};
            uint8_t *px = ql.data() + static_cast<size_t>(line) * band_stride * 3;
            for (int j = 0; j < npix; ++j, px += 3) {
                if (ps.lat[j] == kNavFill) {
                    px[0] = 255, px[1] = 0, px[2] = 255;
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    int b = kRgbBand[c];
                    float fs = s.full_scale[b] > 0 ? s.full_scale[b] : 1.0f;
                    float v = r[static_cast<size_t>(b) * stride + j] / fs;
                    int k = v <= 0 ? 0 : v >= 1 ? 1023 : static_cast<int>(v * 1023.0f);
                    px[c] = gamma[k];
                }
                if (flags[static_cast<size_t>(j)] & 256) {
                    px[0] = static_cast<uint8_t>((px[0] + 255) / 2);
                    px[1] = static_cast<uint8_t>((px[1] + 255) / 2);
                    px[2] = static_cast<uint8_t>(px[2] / 2);
                }
            }
            timer.mark(kQuicklook);
        }
    };

    // Runs one call of the stray-light window.  `corrected` is the scan the
    // call corrects (-1 if none): its own band-8 knee radiances and gain
    // index go in, not those of the scan handed in, which may differ after a
    // gain or TDI change.
    auto stray_call = [&](int line_in, int corrected) {
        const Slot &c = ring[static_cast<size_t>((corrected >= 0 ? corrected : std::max(line_in, 0)) % kRing)];
        std::memcpy(knee_scratch[7], c.knee8, sizeof c.knee8);
        int line_out = -1;
        int ret = stray_light_corr(&initial, nscans, npix, line_in, dtype, static_cast<short>(c.gain_index8),
                                   o.edge_frac, o.bright_frac, &knee_scratch[0][0][0], rads.data(), &line_out,
                                   flags.data(), &o.flag_dist);
        timer.mark(kStray);
        if (ret != 1) return;
        const float *r = rads.data();
        int stride = npix;
        if (npix == kFullScanPixels) {
            out_band_corr(rads.data(), npix, o.band6_factor);
        } else {
            for (int b = 0; b < kBands; ++b)
                std::memcpy(obc.data() + static_cast<size_t>(b) * kFullScanPixels, rads.data() + b * band_stride,
                            band_stride * sizeof(float));
            out_band_corr(obc.data(), npix, o.band6_factor);
            r = obc.data();
            stride = kFullScanPixels;
        }
        timer.mark(kOutOfBand);
        emit(line_out, r, stride);
    };

    for (int i = 0; i < nscans; ++i) {
        if (interrupted()) throw Error(kExitInterrupted, "interrupted at scan " + std::to_string(i));
        Slot &slot = ring[static_cast<size_t>(i % kRing)];
        ScanMeta &m = slot.meta;
        scene.read_scan(i, m, counts.data());
        slot.line = i;
        timer.mark(kRead);

        // The library clamps TDI and temperature codes in place: give it copies.
        int16_t gain[kBands], tdi[kBands], fp[kBands];
        std::memcpy(gain, m.gain, sizeof gain);
        std::memcpy(tdi, m.tdi, sizeof tdi);
        std::memcpy(fp, m.fp_code, sizeof fp);
        ovr.mode = 0;
        int st;
        if (legacy) {
            st = calibrate_l1a(cal_path.c_str(), h.start_year, h.start_day, h.start_msec, h.end_day, m.msec, dtype,
                               h.nsta, h.ninc, npix, m.dark_restore, gain, tdi, fp, m.telemetry, m.mirror_side,
                               counts.data(), rads.data(), &ovr);
            if (st < 0)
                throw Error(st == -5 ? kExitLibrary : kExitCalibration,
                            "calibration file " + cal_path + ": scan " + std::to_string(i) + " (" +
                                scan_time_text(h, m.msec) + "): " + legacy_status_text(st));
        } else {
            st = l1b_rad(h.start_year, h.start_day, h.start_msec, m.msec, dtype, h.nsta, h.ninc, npix,
                         m.dark_restore, gain, tdi, fp, m.telemetry, m.mirror_side, counts.data(), rads.data(), &ovr);
            if (st != 0)
                throw Error(kExitLibrary, "calibration table " + cal_path + ": scan " + std::to_string(i) +
                                              ": l1b_rad returned status " + std::to_string(st));
        }
        std::memcpy(slot.knee8, cal_rads[7], sizeof slot.knee8);
        slot.gain_index8 = gain_index_of(m.gain[7]);
        for (int b = 0; b < kBands; ++b) slot.full_scale[b] = cal_rads[b][gain_index_of(m.gain[b])][4];
        timer.mark(kCalibrate);

        float *g = geo.data() + static_cast<size_t>(i % kRing) * 6 * band_stride;
        geonav_(m.orbit_pos, m.sensor_matrix, m.scan_coef, m.sun_vec, &nsta, &ninc, &npix32, g, g + band_stride,
                g + 2 * band_stride, g + 3 * band_stride, g + 4 * band_stride, g + 5 * band_stride);
        timer.mark(kNavigate);

        // Call i+1 of the window corrects scan i (short scene), i-2 (full
        // resolution) or i-1 (subsampled).
        int corrected = short_scene ? i : gac ? i - 1 : i - 2;
        stray_call(i, corrected);
        progress.update(i + 1);
    }
    if (!short_scene) {
        for (int d = 0; d < lag; ++d) {
            int call_scan = nscans + d;  // the scan this call would have handed in
            int corrected = gac ? call_scan - 1 : call_scan - 2;
            stray_call(-1, corrected < nscans ? corrected : -1);
        }
    }
    progress.finish();

    product.close();
    timer.mark(kWrite);
    if (!ql.empty()) {
        temps.paths.push_back(tmp_quicklook);
        write_png_rgb(tmp_quicklook, npix, nscans, ql.data());
        if (std::rename(tmp_quicklook.c_str(), o.quicklook.c_str()) != 0)
            throw Error(kExitOutput, "quicklook " + o.quicklook + ": cannot rename into place: " + std::strerror(errno));
        timer.mark(kQuicklook);
    }
    if (std::rename(tmp_product.c_str(), o.out.c_str()) != 0)
        throw Error(kExitOutput, "product " + o.out + ": cannot rename into place: " + std::strerror(errno));
    temps.paths.clear();
    timer.mark(kSetup);

    for (int b = 0; b < kBands; ++b) sum.mean_radiance[b] = rad_n ? static_cast<float>(rad_sum[b] / rad_n) : 0.0f;
    double total = 0;
    for (double s : timer.seconds) total += s;
    sum.seconds = total;
    if (o.timings) {
        std::fprintf(stderr, "phase         seconds\n");
        for (int p = 0; p < kPhases; ++p) std::fprintf(stderr, "%-13s %9.4f\n", kPhaseNames[p], timer.seconds[p]);
        std::fprintf(stderr, "%-13s %9.4f\n", "total", total);
    }
    return sum;
}

}  // namespace quorvane::cli
