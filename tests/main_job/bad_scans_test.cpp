// Damaged scans end to end: a synthetic 200-scan scene with one kind of
// damage in one or a few scans, written through netCDF.  The run succeeds,
// the damaged scans carry the right scan_quality bits and keep their rows,
// and every other scan is bit for bit the undamaged scene's, but for the
// stray-light neighbours of a scan without radiances, which may only lose
// stray-light flags; --strict refuses each damaged scene.
#include "mainjob_support.h"

#include <legacy_cal_writer.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>

namespace {

enum : uint32_t {
    kGain = 1, kTdi = 2, kTimeRange = 4, kTimeOrder = 8, kTimeJump = 16, kNavInput = 32, kDarkTelemetry = 64,
    kCalibration = 128, kNotNavigated = 256, kNeverWritten = 512, kMirrorSide = 1024,
};
constexpr uint32_t kNoRadiance = kGain | kTdi | kTimeRange | kDarkTelemetry | kCalibration | kMirrorSide;
constexpr uint32_t kNoNavigation = kNavInput | kNotNavigated;
constexpr uint32_t kTime = kTimeRange | kTimeOrder | kTimeJump;
constexpr int kCalibrationNotRun = -2147483647;
constexpr int kLacWindowReach = 2;  // the window corrects a scan with two on either side

std::string q(const std::string &s) { return "'" + s + "'"; }

std::string copy_file(const std::string &from, const std::string &to)
{
    std::ifstream src(from, std::ios::binary);
    std::ofstream dst(to, std::ios::binary);
    dst << src.rdbuf();
    return to;
}

// One value of a per-scan variable: element `elem` of scan `scan`.
void put(int nc, const char *var, int scan, int elem, double v)
{
    int id;
    nc_type type;
    ASSERT_EQ(nc_inq_varid(nc, var, &id), NC_NOERR) << var;
    nc_inq_vartype(nc, id, &type);
    size_t start[2] = {static_cast<size_t>(scan), static_cast<size_t>(elem)}, count[2] = {1, 1};
    // Through float for a float variable: netCDF refuses an infinite double as out of its range.
    const float f = static_cast<float>(v);
    ASSERT_EQ(type == NC_FLOAT ? nc_put_vara_float(nc, id, start, count, &f) : nc_put_vara_double(nc, id, start, count, &v),
              NC_NOERR)
        << var;
}

int get_msec(int nc, int scan)
{
    int id, v = 0;
    size_t start[1] = {static_cast<size_t>(scan)}, count[1] = {1};
    nc_inq_varid(nc, "scan_msec", &id);
    nc_get_vara_int(nc, id, start, count, &v);
    return v;
}

// Every variable of a product, as doubles (exact for its float and integer
// types), with its dimension count.
struct Product {
    std::map<std::string, std::vector<double>> vars;
    std::map<std::string, int> ndims;
    std::string start, end, duration;
};

Product read_product(const std::string &path)
{
    Product p;
    int nc, nvars;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR) << path;
    nc_inq_nvars(nc, &nvars);
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        int nd, dims[NC_MAX_VAR_DIMS];
        nc_inq_var(nc, v, name, nullptr, &nd, dims, nullptr);
        size_t n = 1;
        for (int k = 0; k < nd; ++k) {
            size_t len;
            nc_inq_dimlen(nc, dims[k], &len);
            n *= len;
        }
        std::vector<double> values(n);
        EXPECT_EQ(nc_get_var_double(nc, v, values.data()), NC_NOERR) << name;
        p.vars[name] = std::move(values);
        p.ndims[name] = nd;
    }
    auto text = [&](const char *att) {
        size_t len = 0;
        if (nc_inq_attlen(nc, NC_GLOBAL, att, &len) != NC_NOERR) return std::string("<missing>");
        std::string s(len, '\0');
        nc_get_att_text(nc, NC_GLOBAL, att, &s[0]);
        return s;
    };
    p.start = text("time_coverage_start");
    p.end = text("time_coverage_end");
    p.duration = text("time_coverage_duration");
    nc_close(nc);
    return p;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_radiance(const std::string &n) { return n.rfind("radiance_band", 0) == 0; }
bool is_geometry(const std::string &n)
{
    static const char *const kGeo[] = {"latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle",
                                       "sensor_zenith_angle", "sensor_azimuth_angle"};
    return std::find_if(std::begin(kGeo), std::end(kGeo), [&](const char *g) { return n == g; }) != std::end(kGeo);
}
bool is_satellite(const std::string &n) { return n.rfind("satellite_", 0) == 0; }

struct Damage {
    const char *name;                        // the damage
    std::function<void(int nc)> edit;        // on the copy, opened for writing
    std::vector<std::pair<int, int>> scans;  // first and last damaged scan
    uint32_t bits;
    int retimed_from = -1;  // the scans from this one on have other times, which they are calibrated at
};

// Where a scan lies from a scan without radiances: not within the
// window's reach; within it, where the clean product has no stray-light
// flag near; within it, near bright targets.
enum class Neighbour { kNone, kQuiet, kBright };

// Compares one scan's row of every variable with the clean product's; a
// flagged scan's own row follows its bits, a neighbour's the window's rule:
// it may only lose stray-light flags, and its radiances change only where
// bright targets are near (those are compared between damages, below).
void check_scan(const Product &clean, const Product &got, int npix, int i, uint32_t bits, Neighbour where,
                long &differences, bool retimed = false)
{
    const size_t nscans = clean.vars.at("scan").size();
    for (const auto &kv : clean.vars) {
        const std::string &name = kv.first;
        const int nd = clean.ndims.at(name);
        if (nd == 1 && kv.second.size() != nscans) continue;  // the pixel coordinate
        const size_t from = nd == 2 ? static_cast<size_t>(i) * npix : static_cast<size_t>(i);
        const size_t n = nd == 2 ? static_cast<size_t>(npix) : 1;
        const std::vector<double> &a = kv.second, &b = got.vars.at(name);
        for (size_t k = from; k < from + n; ++k) {
            bool ok;
            if (name == "scan_quality") {
                ok = b[k] == bits;
            } else if (name == "calibration_status") {
                ok = b[k] == ((bits & kNoRadiance) ? kCalibrationNotRun : 0);
            } else if ((bits & kNoRadiance) && is_radiance(name)) {
                ok = std::isnan(b[k]);
            } else if ((bits & kNoRadiance) && name == "stray_light_flag") {
                ok = b[k] == 0;
            } else if ((bits & kNoNavigation) && is_geometry(name)) {
                ok = b[k] == 999.0;
            } else if ((bits & kNoNavigation) && is_satellite(name)) {
                continue;  // the nadir of the unsound orbit position
            } else if ((retimed || (bits & kTime)) &&
                       (is_radiance(name) || name == "stray_light_flag" || name == "scan_time")) {
                continue;  // calibrated at its time as read; the time is checked by the caller
            } else if ((bits & kMirrorSide) && name == "mirror_side") {
                ok = b[k] == 2;
            } else if (where == Neighbour::kBright && name == "stray_light_flag") {
                ok = b[k] <= a[k];
            } else if (where == Neighbour::kBright && is_radiance(name)) {
                continue;
            } else {
                ok = same_bits(a[k], b[k]);
            }
            if (!ok) {
                if (differences < 5)
                    ADD_FAILURE() << "scan " << i << " " << name << "[" << k - from << "]: " << b[k] << ", clean "
                                  << a[k] << " (scan_quality " << bits << ")";
                ++differences;
            }
        }
    }
}

TEST(BadScans, EachDamageFlagsItsScansAndLeavesTheOthersAsTheyWere)
{
    Scene s = synth("--scans 200");
    const int nscans = 200, npix = 1285;
    const std::string clean_product = s.dir + "/clean.nc";
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(clean_product) + " --cal " + q(s.legacy), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Product clean = read_product(clean_product);
    // The synthetic pass has bright cells, and so stray-light flags, in
    // scans 81-98, 128-146 and 165-179 only.
    const double nan = std::nan("");
    const Damage damages[] = {
        {"gain code 9 in band 4 of scan 50", [](int nc) { put(nc, "gain", 50, 3, 9); }, {{50, 50}}, kGain},
        {"scan_msec -5 in scan 60", [](int nc) { put(nc, "scan_msec", 60, 0, -5); }, {{60, 60}}, kTimeRange},
        {"scan_msec 86400000 in scan 20", [](int nc) { put(nc, "scan_msec", 20, 0, 86400000); }, {{20, 20}},
         kTimeRange},
        {"NaN in orbit_pos of scan 70", [&](int nc) { put(nc, "orbit_pos", 70, 1, nan); }, {{70, 70}},
         kNavInput | kNotNavigated},
        {"orbit_pos at the Earth's centre in scan 71",
         [](int nc) {
             for (int k = 0; k < 3; ++k) put(nc, "orbit_pos", 71, k, 0.0);
         },
         {{71, 71}}, kNavInput | kNotNavigated},
        {"sensor_matrix scaled by 2 in scan 72",
         [](int nc) {
             for (int k = 0; k < 9; ++k) put(nc, "sensor_matrix", 72, k, k % 4 == 0 ? 2.0 : 0.0);
         },
         {{72, 72}}, kNavInput | kNotNavigated},
        {"scan coefficients all zero in scan 73",
         [](int nc) {
             for (int k = 0; k < 6; ++k) put(nc, "scan_coef", 73, k, 0.0);
         },
         {{73, 73}}, kNavInput | kNotNavigated},
        {"sun vector of length 2 in scan 74",
         [](int nc) {
             put(nc, "sun_vec", 74, 0, 2.0), put(nc, "sun_vec", 74, 1, 0.0), put(nc, "sun_vec", 74, 2, 0.0);
         },
         {{74, 74}}, kNavInput | kNotNavigated},
        // Finite, so passed to the navigation, which cannot make finite
        // positions of them.
        {"scan coefficients of 1e30 in scan 76",
         [](int nc) {
             for (int k = 0; k < 6; ++k) put(nc, "scan_coef", 76, k, 1e30);
         },
         {{76, 76}}, kNotNavigated},
        {"NaN in dark_restore of scan 95", [&](int nc) { put(nc, "dark_restore", 95, 2, nan); }, {{95, 95}},
         kDarkTelemetry},
        {"gain code 7 in band 8 of scan 95", [](int nc) { put(nc, "gain", 95, 7, 7); }, {{95, 95}}, kGain},
        {"infinite telemetry in scan 45", [](int nc) { put(nc, "telemetry", 45, 30, HUGE_VAL); }, {{45, 45}},
         kDarkTelemetry},
        {"TDI code 300 in band 2 of scan 30", [](int nc) { put(nc, "tdi", 30, 1, 300); }, {{30, 30}}, kTdi},
        {"mirror side 2 in scan 40", [](int nc) { put(nc, "mirror_side", 40, 0, 2); }, {{40, 40}}, kMirrorSide},
        {"scan_msec of scan 61 equal to scan 60's", [](int nc) { put(nc, "scan_msec", 61, 0, get_msec(nc, 60)); },
         {{61, 61}}, kTimeOrder},
        {"times jumping back one hour at scan 100",
         [](int nc) {
             for (int i = 100; i < 200; ++i) put(nc, "scan_msec", i, 0, get_msec(nc, i) - 3600000);
         },
         {{100, 199}}, kTimeOrder},
        {"scan 110 ten seconds late", [](int nc) { put(nc, "scan_msec", 110, 0, get_msec(nc, 110) + 10000); },
         {{110, 110}}, kTimeJump},
        {"a gap of 20 s in the recording before scan 120",
         [](int nc) {
             for (int i = 120; i < 200; ++i) put(nc, "scan_msec", i, 0, get_msec(nc, i) + 20000);
         },
         {{120, 120}}, kTimeJump, 120},
        {"scan 0 a minute early", [](int nc) { put(nc, "scan_msec", 0, 0, get_msec(nc, 0) - 60000); }, {{0, 0}},
         kTimeJump},
        {"gain codes 9 in scans 10-12", [](int nc) {
             for (int i = 10; i <= 12; ++i) put(nc, "gain", i, 0, 9);
         },
         {{10, 12}}, kGain},
    };
    std::map<std::string, Product> products;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const std::string scene = copy_file(s.scene, s.dir + "/damaged.nc");
        int nc;
        ASSERT_EQ(nc_open(scene.c_str(), NC_WRITE, &nc), NC_NOERR);
        d.edit(nc);
        std::vector<int> msec(nscans);
        for (int i = 0; i < nscans; ++i) msec[i] = get_msec(nc, i);
        ASSERT_EQ(nc_close(nc), NC_NOERR);
        const std::string out = s.dir + "/p.nc";
        std::remove(out.c_str());
        r = quorvane("process -q " + q(scene) + " --out " + q(out) + " --cal " + q(s.legacy), s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        long flagged = 0;
        std::vector<uint32_t> bits(nscans, 0);
        for (const auto &range : d.scans)
            for (int i = range.first; i <= range.second; ++i, ++flagged) bits[i] = d.bits;
        EXPECT_NE(r.err.find("scene " + scene + ": " + std::to_string(flagged) + " of 200 scans flagged:"),
                  std::string::npos)
            << r.err;
        const Product got = read_product(out);
        long differences = 0;
        const std::vector<double> &clean_flags = clean.vars.at("stray_light_flag");
        auto flags_near = [&](int k) {
            const int lo = std::max(0, k - 2 * kLacWindowReach), hi = std::min(nscans - 1, k + 2 * kLacWindowReach);
            return std::any_of(clean_flags.begin() + static_cast<long>(lo) * npix,
                               clean_flags.begin() + static_cast<long>(hi + 1) * npix, [](double f) { return f > 0; });
        };
        for (int i = 0; i < nscans; ++i) {
            Neighbour where = Neighbour::kNone;
            for (int k = std::max(0, i - kLacWindowReach); k <= std::min(nscans - 1, i + kLacWindowReach); ++k)
                if (k != i && (bits[k] & kNoRadiance))
                    where = std::max(where, flags_near(k) ? Neighbour::kBright : Neighbour::kQuiet);
            check_scan(clean, got, npix, i, bits[i], where, differences, d.retimed_from >= 0 && i >= d.retimed_from);
        }
        EXPECT_EQ(differences, 0);
        // A flagged scan's time is stored as read, never shifted by a day;
        // so is every time in a scene that does not cross midnight.
        for (int i = 0; i < nscans; ++i)
            if ((bits[i] & kTime) || (d.retimed_from >= 0 && i >= d.retimed_from)) {
                EXPECT_EQ(got.vars.at("scan_time")[i], msec[i] / 1000.0) << "scan " << i;
            }
        // The time coverage comes from the scans with a sound time.
        const bool first_sound = !(bits[0] & kTime), last_sound = !(bits[nscans - 1] & kTime);
        if (first_sound) {
            EXPECT_EQ(got.start, clean.start);
        }
        if (last_sound && d.retimed_from < 0) {
            EXPECT_EQ(got.end, clean.end);
        }
        if (first_sound && last_sound && d.retimed_from < 0) {
            EXPECT_EQ(got.duration, clean.duration);
        }
        // Times back an hour from scan 100: the coverage ends at scan 99.
        if (d.scans.front().second == 199 && d.bits == kTimeOrder) {
            EXPECT_EQ(got.duration, "PT16.500S");
        }
        products[d.name] = got;

        const std::string strict_out = s.dir + "/strict.nc";
        r = quorvane("process -q --strict " + q(scene) + " --out " + q(strict_out) + " --cal " + q(s.legacy),
                     s.dir);
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_NE(r.err.find("--strict refuses a scene with a flagged scan; nothing written"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::ifstream(strict_out).good()) << "--strict left a product";
    }

    // The window's rule: a scan without radiances is handed to it as zeros,
    // whatever its damage, so its neighbours come out the same for a NaN
    // dark restore and for a gain code out of range in the same scan.
    const Product &a = products.at("NaN in dark_restore of scan 95"), &b = products.at("gain code 7 in band 8 of scan 95");
    long differences = 0;
    for (const auto &kv : a.vars) {
        if (a.ndims.at(kv.first) != 2) continue;
        for (int i = 95 - kLacWindowReach; i <= 95 + kLacWindowReach; ++i)
            for (int j = 0; j < npix; ++j) {
                const size_t k = static_cast<size_t>(i) * npix + j;
                differences += !same_bits(kv.second[k], b.vars.at(kv.first)[k]);
            }
    }
    EXPECT_EQ(differences, 0);
    // ... and scan 95's bright targets no longer flag pixels of 93..97.
    long lost = 0;
    for (int i = 95 - kLacWindowReach; i <= 95 + kLacWindowReach; ++i)
        for (int j = 0; j < npix; ++j) {
            const size_t k = static_cast<size_t>(i) * npix + j;
            lost += clean.vars.at("stray_light_flag")[k] > a.vars.at("stray_light_flag")[k];
        }
    EXPECT_GT(lost, 0);
}

// Bit for bit the same variables.
long product_differences(const Product &a, const Product &b)
{
    long n = 0;
    for (const auto &kv : a.vars) {
        auto it = b.vars.find(kv.first);
        if (it == b.vars.end() || it->second.size() != kv.second.size()) {
            ADD_FAILURE() << kv.first << " missing or of another size";
            ++n;
            continue;
        }
        for (size_t k = 0; k < kv.second.size(); ++k) n += !same_bits(kv.second[k], it->second[k]);
    }
    return n + (a.vars.size() != b.vars.size());
}

TEST(BadScans, TimesAcrossMidnightAndAHeaderThatEndsBeforeItStarts)
{
    // 200 scans from 23:59:50: the pass crosses midnight after 10 s.
    Scene s = synth("--scans 200 --time 23:59:50");
    const std::string out = s.dir + "/p.nc";
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(out) + " --cal " + q(s.legacy), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Product wrap = read_product(out);
    const std::vector<double> &t = wrap.vars.at("scan_time");
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]) << "scan " << i;
    EXPECT_GT(t.back(), 86400.0);
    EXPECT_EQ(wrap.start.substr(0, 19), "2025-06-21T23:59:50");
    EXPECT_EQ(wrap.end.substr(0, 16), "2025-06-22T00:00");
    EXPECT_EQ(wrap.duration, "PT33.167S");
    for (double qv : wrap.vars.at("scan_quality")) EXPECT_EQ(qv, 0);

    // The same scene with its header's start in 2030: the scans' dates
    // come from the end, the start time from the first scan.
    const std::string late = copy_file(s.scene, s.dir + "/late_start.nc");
    int nc, v = 2030;
    ASSERT_EQ(nc_open(late.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_put_att_int(nc, NC_GLOBAL, "start_year", NC_INT, 1, &v), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    const std::string out2 = s.dir + "/p2.nc";
    r = quorvane("process -q " + q(late) + " --out " + q(out2) + " --cal " + q(s.legacy), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Product fixed = read_product(out2);
    EXPECT_EQ(fixed.start, wrap.start);
    EXPECT_EQ(fixed.end, wrap.end);
    EXPECT_EQ(fixed.duration, wrap.duration);
    EXPECT_EQ(product_differences(wrap, fixed), 0);
}

TEST(BadScans, NoUsableScanIsStatus9AndStrictProcessesACleanSceneAsTheDefault)
{
    Scene s = synth("--scans 8");
    const std::string dead = copy_file(s.scene, s.dir + "/dead.nc");
    int nc;
    ASSERT_EQ(nc_open(dead.c_str(), NC_WRITE, &nc), NC_NOERR);
    for (int i = 0; i < 8; ++i) put(nc, i % 2 ? "gain" : "dark_restore", i, 5, i % 2 ? 4 : std::nan(""));
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    for (const char *strict : {"", " --strict"}) {
        SCOPED_TRACE(strict);
        const std::string out = s.dir + "/dead_product.nc";
        CliRun r = quorvane("process -q" + std::string(strict) + " " + q(dead) + " --out " + q(out) + " --cal " +
                                q(s.legacy),
                            s.dir);
        EXPECT_EQ(r.status, *strict ? 10 : 9) << r.err;
        if (!*strict) {
            EXPECT_EQ(r.err, "quorvane: scene " + dead +
                                 ": no usable scan (with radiances and navigation): 8 of 8 scans flagged: 4 "
                                 "gain_code_out_of_range, 4 dark_restore_or_telemetry_not_finite; nothing written\n");
        }
        EXPECT_FALSE(std::ifstream(out).good());
    }

    const std::string plain = s.dir + "/plain.nc", strict = s.dir + "/strict.nc";
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(plain) + " --cal " + q(s.legacy), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = quorvane("process -q --strict " + q(s.scene) + " --out " + q(strict) + " --cal " + q(s.legacy), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(product_differences(read_product(plain), read_product(strict)), 0);
}

// The summary, --timings and `info` of the product say how many scans were
// flagged, and why.
TEST(BadScans, SummaryAndTimingsCountTheFlaggedScans)
{
    Scene s = synth("--scans 12");
    const std::string bad = copy_file(s.scene, s.dir + "/bad.nc");
    int nc;
    ASSERT_EQ(nc_open(bad.c_str(), NC_WRITE, &nc), NC_NOERR);
    put(nc, "gain", 3, 1, 5);
    put(nc, "tdi", 3, 1, -2);
    put(nc, "orbit_pos", 7, 0, std::nan(""));
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    CliRun r = quorvane("process --timings " + q(bad) + " --out " + q(s.dir + "/p.nc") + " --cal " + q(s.legacy),
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string why = "2 of 12 scans flagged: 1 gain_code_out_of_range, 1 tdi_code_unusable, 1 "
                            "navigation_input_unsound, 1 not_navigated";
    EXPECT_NE(r.out.find("  quality     " + why + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("quorvane: scene " + bad + ": " + why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("flagged scans         2 of 12\n"), std::string::npos) << r.err;
    // Scan 7's pixels are not navigated, not off the Earth.
    EXPECT_NE(r.out.find("  off Earth   0 pixels\n"), std::string::npos) << r.out;
    r = quorvane("info " + q(s.dir + "/p.nc"), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  scan_quality         " + why + "\n"), std::string::npos) << r.out;
}

// A TDI code whose "TDI_list" row names detector 7: the library refuses
// that scan alone (-6), kept in calibration_status; the scans after it are
// calibrated as if it had not been.
TEST(BadScans, AScanTheLibraryRefusesIsFlaggedWithItsStatus)
{
    Scene s = synth("--scans 60");
    quorvane::legacy_cal::Description d = quorvane::legacy_cal::default_description();
    for (int k = 0; k < 4; ++k) d.tdi_list[200][k] = static_cast<int16_t>(k + 1);
    d.tdi_list[200][2] = 7;
    const std::string cal = s.dir + "/bad_tdi_row.hdf";
    quorvane::legacy_cal::write(cal, d);
    const std::string scene = copy_file(s.scene, s.dir + "/tdi200.nc");
    int nc;
    ASSERT_EQ(nc_open(scene.c_str(), NC_WRITE, &nc), NC_NOERR);
    put(nc, "tdi", 30, 1, 200);
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    const std::string clean_out = s.dir + "/clean.nc", out = s.dir + "/p.nc", strict_out = s.dir + "/strict.nc";
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(clean_out) + " --cal " + q(cal), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = quorvane("process -q " + q(scene) + " --out " + q(out) + " --cal " + q(cal), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 of 60 scans flagged: 1 tdi_code_unusable, 1 calibration_refused"), std::string::npos)
        << r.err;
    const Product clean = read_product(clean_out), got = read_product(out);
    long differences = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        if (i != 30) {
            check_scan(clean, got, 1285, i, 0, std::abs(i - 30) <= kLacWindowReach ? Neighbour::kBright : Neighbour::kNone,
                       differences);
            continue;
        }
        EXPECT_EQ(got.vars.at("scan_quality")[30], kTdi | kCalibration);
        EXPECT_EQ(got.vars.at("calibration_status")[30], -6);
        for (int j = 0; j < 1285; ++j) EXPECT_TRUE(std::isnan(got.vars.at("radiance_band5")[30 * 1285 + j]));
        EXPECT_EQ(got.vars.at("latitude")[30 * 1285 + 642], clean.vars.at("latitude")[30 * 1285 + 642]);
    }
    EXPECT_EQ(differences, 0);
    r = quorvane("process -q --strict " + q(scene) + " --out " + q(strict_out) + " --cal " + q(cal), s.dir);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("scan 30 (tdi_code_unusable, calibration_refused) is flagged"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(strict_out).good());
}

// A subsampled scene on the calibration-table path, on one thread and on
// four: the window there reaches one scan on either side, so the scans two
// away from a scan without radiances are bit for bit the clean product's.
TEST(BadScans, SubsampledCalibrationTableAndThreadsFollowTheSameRule)
{
    Scene s = synth("--type GAC --scans 60");
    const int nscans = 60, npix = 248;
    const std::string clean_out = s.dir + "/clean.nc";
    CliRun r = quorvane("process -q " + q(s.scene) + " --out " + q(clean_out) + " --caltable " + q(s.table), s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Product clean = read_product(clean_out);
    // The damaged scan: the one with the most stray-light flags, so that
    // its bright targets reach its neighbours.
    const std::vector<double> &flags = clean.vars.at("stray_light_flag");
    int bright = 0;
    double most = -1;
    for (int i = 1; i + 1 < nscans; ++i) {
        const double n = std::accumulate(flags.begin() + static_cast<long>(i) * npix,
                                         flags.begin() + static_cast<long>(i + 1) * npix, 0.0);
        if (n > most) most = n, bright = i;
    }
    ASSERT_GT(most, 0) << "no bright target in the subsampled scene";
    const std::string scene = copy_file(s.scene, s.dir + "/damaged.nc");
    int nc;
    ASSERT_EQ(nc_open(scene.c_str(), NC_WRITE, &nc), NC_NOERR);
    put(nc, "gain", bright, 7, 8);
    put(nc, "sun_vec", 5, 2, std::nan(""));
    ASSERT_EQ(nc_close(nc), NC_NOERR);
    Product first;
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const std::string out = s.dir + "/p" + threads + ".nc";
        r = quorvane("process -q " + q(scene) + " --out " + q(out) + " --caltable " + q(s.table) + " --threads " + threads,
                     s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const Product got = read_product(out);
        long differences = 0;
        for (int i = 0; i < nscans; ++i) {
            const uint32_t bits = i == bright ? kGain : i == 5 ? kNavInput | kNotNavigated : 0;
            check_scan(clean, got, npix, i, bits, std::abs(i - bright) == 1 ? Neighbour::kBright : Neighbour::kNone,
                       differences);
        }
        EXPECT_EQ(differences, 0);
        if (first.vars.empty()) {
            first = got;
        } else {
            EXPECT_EQ(product_differences(first, got), 0);
        }
    }
}

}  // namespace
