// A long run of the processing program's steps in one process: scenes of
// scans calibrated on both paths (calibrate_l1a, reloading its file at each
// scene; l1b_rad after one read_caltable), put through the stray-light
// window, out-of-band corrected as the window hands them back, and
// navigated.  The heap in use is measured after the first scenes (which
// make the first-call tables, stdio buffers and the HDF4 library's own
// one-time state) and again at the end: it must not have grown by a byte.
//
// QUORVANE_LONG_RUN_SCANS sets the number of scans: 100 000 by default,
// 20 000 under AddressSanitizer (whose allocator makes every scan several
// times slower; LeakSanitizer checks for leaks at exit there as well).
#include "caltable_writer.h"
#include "child_process.h"
#include "temp_path.h"
#include "heap_in_use.h"
#include "legacy_cal_writer.h"
#include "quorvane.h"
#include "scan_geometry.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_LONG_RUN_ASAN 1
#else
#define QUORVANE_LONG_RUN_ASAN 0
#endif

#include <dirent.h>

#include <atomic>


#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace geo = quorvane::geometry;
using quorvane::test::heap_in_use;
using quorvane::test::open_descriptors;

long scans_wanted()
{
    const char *s = std::getenv("QUORVANE_LONG_RUN_SCANS");
    if (s && *s) return std::strtol(s, nullptr, 10);
    return QUORVANE_LONG_RUN_ASAN ? 20000 : 100000;
}

struct Scene {
    bool legacy;  // calibrate_l1a, else l1b_rad
    bool gac;     // 248 subsampled pixels, else 1285
    int nscans;
    short syear, sday;
    int smsec;
};

// Scene k: mostly subsampled, one in four at full resolution; the two
// calibration paths alternate.  Dates step through the legacy file's two
// selectable time entries and the table's epochs.
Scene scene_of(int k, int nscans)
{
    Scene s;
    s.legacy = k % 2 == 0;
    s.gac = k % 4 != 1;
    s.nscans = nscans;
    s.syear = static_cast<short>(k % 3 == 0 ? 1998 : 2003 + k % 17);
    s.sday = static_cast<short>(1 + (k * 37) % 365);
    s.smsec = 1000 * (k % 86000);
    return s;
}

class LongRun {
public:
    LongRun()
    {
        legacy_path_ = quorvane::test::temp_path("robust_long_run_legacy.hdf");
        table_path_ = quorvane::test::temp_path("robust_long_run_table.hdf");
        quorvane::legacy_cal::write(legacy_path_, quorvane::legacy_cal::default_description());
        quorvane::caltable::write(table_path_, quorvane::caltable::Table());
        read_caltable(table_path_.c_str());
        std::remove(table_path_.c_str());
        counts_.resize(8 * 1285);
        rads_.resize(8 * 1285);
        obc_.resize(8 * 1285);
        flags_.resize(1285);
        for (auto *v : {&lat_, &lon_, &solz_, &sola_, &senz_, &sena_}) v->resize(1285);
    }
    ~LongRun() { std::remove(legacy_path_.c_str()); }

    // Runs one scene; returns the number of scans the window handed back
    // (each must come back once) and counts bad statuses in failures_.
    int run_scene(const Scene &s)
    {
        const int npix = s.gac ? 248 : 1285, nsta = s.gac ? 147 : 1, ninc = s.gac ? 4 : 1;
        char dtype[4] = {'L', 'A', 'C', 0};
        if (s.gac) dtype[0] = 'G';
        int initial = 1, handed_back = 0, flag_dist = 4;
        const int lag = s.gac ? 2 : 4;
        for (int call = 0; call < s.nscans + lag; ++call) {
            const bool scan_in = call < s.nscans;
            if (scan_in) {
                calibrate(s, call, npix, nsta, ninc, dtype);
                navigate(s, call, npix, nsta, ninc);
            }
            int line_out = -1;
            const int r = stray_light_corr(&initial, s.nscans, npix, call, dtype,
                                           static_cast<short>(call % 4), 0.12f, 0.7f,
                                           &cal_rads[0][0][0], rads_.data(), &line_out,
                                           flags_.data(), &flag_dist);
            if (r < 0) ++failures_;
            if (r != 1) continue;
            if (line_out != handed_back) ++failures_;
            ++handed_back;
            // out_band_corr works on rows of 1285.
            for (int b = 0; b < 8; ++b)
                for (int j = 0; j < npix; ++j) obc_[b * 1285 + j] = rads_[b * npix + j];
            out_band_corr(obc_.data(), npix, 1.0f);
        }
        return handed_back;
    }

    int failures() const { return failures_; }

private:
    void calibrate(const Scene &s, int scan, int npix, int nsta, int ninc, char *dtype)
    {
        // A dark scene with bright targets drifting along it, so that the
        // stray-light window finds runs and corrects around them.
        const int bright_at = (scan * 7) % (npix > 40 ? npix - 30 : 1);
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < npix; ++j)
                counts_[b * npix + j] = static_cast<short>(
                    (j >= bright_at && j < bright_at + 6) ? 1010 : 30 + (j * 13 + b * 5 + scan) % 70);
        float dark[8] = {20.25f, 19.5f, 21.0f, 18.75f, 20.0f, 22.5f, 17.25f, 19.0f};
        short gain[8], tdi[8], fp[8];
        for (int b = 0; b < 8; ++b) {
            gain[b] = static_cast<short>((b + scan / 100) % 4);
            tdi[b] = static_cast<short>((17 * b + s.sday) % 256);
            fp[b] = static_cast<short>((40 + 9 * b + scan) % 256);
        }
        float tel[16] = {};
        tel[14] = 18.5f;
        cal_override ovr{};
        const int msec = s.smsec + 167 * scan;
        int st;
        if (s.legacy)
            st = calibrate_l1a(legacy_path_.c_str(), s.syear, s.sday, s.smsec, s.sday, msec, dtype,
                               nsta, ninc, npix, dark, gain, tdi, fp, tel, scan % 2,
                               counts_.data(), rads_.data(), &ovr);
        else
            st = l1b_rad(s.syear, s.sday, s.smsec, msec, dtype, nsta, ninc, npix, dark, gain, tdi,
                         fp, tel, scan % 2, counts_.data(), rads_.data(), &ovr);
        if (st != 0) ++failures_;
    }

    void navigate(const Scene &s, int scan, int npix, int nsta, int ninc)
    {
        // A polar orbit at 705 km altitude, 6.1 s of arc per scan.
        const double r = 7083.0, angle = 1e-3 * (scan + 977 * s.sday);
        const double pos[3] = {r * std::cos(angle), 0.0, r * std::sin(angle)};
        const double vel[3] = {-std::sin(angle), 0.0, std::cos(angle)};
        double rows[3][3];
        geo::sensor_frame(pos, vel, rows, 0.02, 0.0);
        float smat[9], coef[6];
        geo::sensor_matrix(rows, smat);
        geo::scan_path_coefficients(pos, rows, geo::kEquatorialRadius, geo::kRadiusRatioSq, coef);
        const float posf[3] = {static_cast<float>(pos[0]), static_cast<float>(pos[1]),
                               static_cast<float>(pos[2])};
        const float sun[3] = {0.42f, -0.31f, 0.85f};
        const int32_t ns = nsta, ni = ninc, np = npix;
        geonav_(posf, smat, coef, sun, &ns, &ni, &np, lat_.data(), lon_.data(), solz_.data(),
                sola_.data(), senz_.data(), sena_.data());
        if (!(std::fabs(lat_[np / 2]) <= 90.0f)) ++failures_;
    }

    std::string legacy_path_, table_path_;
    std::vector<short> counts_;
    std::vector<float> rads_, obc_;
    std::vector<short> flags_;
    std::vector<float> lat_, lon_, solz_, sola_, senz_, sena_;
    int failures_ = 0;
};

}  // namespace


namespace {

TEST(robust_long_run, the_processing_steps_keep_the_heap_flat)
{
    const long total = scans_wanted();
    const int per_scene = 500;
    const int warm_up = 4;  // both paths, both pixel layouts, once each
    ASSERT_GE(total, per_scene * (warm_up + 2));
    LongRun run;

    int scene = 0;
    long scans = 0, handed_back = 0;
    for (; scene < warm_up; ++scene, scans += per_scene)
        handed_back += run.run_scene(scene_of(scene, per_scene));
    const long heap_start = heap_in_use();
    const auto t0 = std::chrono::steady_clock::now();
    for (; scans < total; ++scene, scans += per_scene)
        handed_back += run.run_scene(scene_of(scene, per_scene));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long heap_end = heap_in_use();

    EXPECT_EQ(run.failures(), 0);
    EXPECT_EQ(handed_back, scans);
    EXPECT_EQ(heap_end, heap_start) << "heap in use grew by " << heap_end - heap_start
                                    << " bytes over " << scans - warm_up * per_scene << " scans";
    std::printf("long run: %ld scans in %d scenes, %.1f s after warm-up; heap %ld -> %ld bytes\n",
                scans, scene, seconds, heap_start, heap_end);
}

}  // namespace

namespace {

// Thousands of checks of calibration tables, sound and refused for each
// reason (open, structure, an early or a late data set, an attribute) in one
// process: the heap and the open descriptors end as they began.  HDF4 then
// holds none of the files: a sound table written over a refused one's path
// is found sound.
TEST(robust_check_caltable, repeated_checks_keep_heap_and_descriptors_flat)
{
    namespace ct = quorvane::caltable;
    const auto path_of = [](const char *stem) { return quorvane::test::temp_path(stem); };
    struct Case {
        std::string path;
        int family;
    };
    std::vector<Case> cases;
    cases.push_back({path_of("check_flat_good.hdf"), 0});
    ct::write(cases.back().path, ct::Table());
    {
        quorvane::hdf4::File f = ct::build(ct::Table());
        ct::remove_dataset(f, "ftype");
        cases.push_back({path_of("check_flat_no_ftype.hdf"), 2});
        quorvane::hdf4::write_file(cases.back().path, f);
    }
    {
        // Refused after every other table is read.
        quorvane::hdf4::File f = ct::build(ct::Table());
        ct::remove_dataset(f, "TDI_list");
        cases.push_back({path_of("check_flat_no_tdi.hdf"), 2});
        quorvane::hdf4::write_file(cases.back().path, f);
    }
    {
        quorvane::hdf4::File f = ct::build(ct::Table());
        ct::remove_file_attribute(f, "Reference Minute");
        cases.push_back({path_of("check_flat_no_minute.hdf"), 3});
        quorvane::hdf4::write_file(cases.back().path, f);
    }
    {
        cases.push_back({path_of("check_flat_cut.hdf"), 1});
        std::FILE *in = std::fopen(cases[0].path.c_str(), "rb");
        std::FILE *out = std::fopen(cases.back().path.c_str(), "wb");
        ASSERT_TRUE(in && out);
        std::vector<char> b(4096);
        const size_t n = std::fread(b.data(), 1, b.size(), in);
        std::fwrite(b.data(), 1, n, out);
        std::fclose(in);
        std::fclose(out);
    }
    cases.push_back({path_of("check_flat_absent.hdf"), 1});

    const long rounds = QUORVANE_LONG_RUN_ASAN ? 500 : 2000;
    char message[256];
    const auto round = [&] {
        for (const Case &c : cases)
            if (quorvane_check_caltable(c.path.c_str(), message, sizeof message) != c.family)
                return false;
        return true;
    };
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());
    const long heap_start = heap_in_use();
    const int fds_start = open_descriptors();
    bool all = true;
    for (long i = 0; i < rounds && all; ++i) all = round();
    EXPECT_TRUE(all) << message;
    EXPECT_EQ(heap_in_use(), heap_start);
    EXPECT_EQ(open_descriptors(), fds_start);

    for (size_t i = 1; i + 1 < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        ct::write(cases[i].path, ct::Table());
        EXPECT_EQ(quorvane_check_caltable(cases[i].path.c_str(), message, sizeof message), 0) << message;
    }
    for (const Case &c : cases) std::remove(c.path.c_str());
}

}  // namespace
