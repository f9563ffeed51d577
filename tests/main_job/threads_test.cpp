// The threaded program against the serial one: products made with any
// number of threads hold, bit for bit, the values the stages give when run
// one after the other on one thread (the program before it had threads),
// and an error met on the reading thread ends the run as it does serially.
#include "process_options.h"
#include "pipeline/stage_calibrate.h"
#include "pipeline/stage_navigate.h"
#include "pipeline/stage_outofband.h"
#include "pipeline/stage_read.h"
#include "pipeline/stage_straylight.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace qc = quorvane::cli;

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct CliRun {
    int status = -1;
    std::string out, err;
};

// `shell` goes before the program in the shell's command line.
CliRun quorvane(const std::string &args, const std::string &dir, const std::string &shell = "")
{
    CliRun r;
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    const std::string cmd = shell + "'" + QUORVANE_CLI_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

struct Scene {
    std::string dir, scene, legacy;
};

Scene synth(const std::string &extra)
{
    Scene s;
    const char *base = std::getenv("MAINJOB_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/threads-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    s.dir = mkdtemp(buf.data()) ? buf.data() : "/tmp";
    CliRun r = quorvane("synth -q --out '" + s.dir + "' " + extra, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::getline(lines, s.scene);
    std::getline(lines, s.legacy);
    return s;
}

// Raw bytes of every product variable, by name, in the product's types.
struct Values {
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<unsigned char> &of(const std::string &name, size_t n)
    {
        names.push_back(name);
        bytes.emplace_back(n);
        return bytes.back();
    }
};

const char *const kGeoNames[qc::kGeoFields] = {"latitude",           "longitude",           "solar_zenith_angle",
                                               "solar_azimuth_angle", "sensor_zenith_angle", "sensor_azimuth_angle"};

// The stages run one after the other on this thread, each scan handed from
// one to the next as the serial program did; what each variable must hold.
Values serial_stages(const Scene &s)
{
    qc::ProcessOptions o;
    o.scene = s.scene;
    o.cal = s.legacy;
    qc::ReadStage read(o.scene);
    const qc::SceneHeader &h = read.header();
    qc::CalibrateStage calibrate(o, h);
    qc::NavigateStage navigate(h);
    qc::StrayLightStage stray(h, o);
    qc::OutOfBandStage outofband(h.npix, o.band6_factor);
    std::vector<qc::ScanRecord> records(8);
    for (qc::ScanRecord &r : records) r.size_for(h.npix);

    const size_t npix = static_cast<size_t>(h.npix), plane = static_cast<size_t>(h.nscans) * npix;
    std::vector<float> rad(plane * qc::kBands), geo(plane * qc::kGeoFields);
    std::vector<unsigned char> flags(plane);
    std::vector<double> times(static_cast<size_t>(h.nscans));
    std::vector<signed char> sides(static_cast<size_t>(h.nscans));
    auto finish = [&](qc::ScanRecord &rec) {
        outofband.correct(rec);
        const size_t row = static_cast<size_t>(rec.line) * npix;
        for (int b = 0; b < qc::kBands; ++b) std::memcpy(&rad[b * plane + row], rec.band(b), npix * sizeof(float));
        for (int g = 0; g < qc::kGeoFields; ++g) std::memcpy(&geo[g * plane + row], rec.geo_field(g), npix * sizeof(float));
        for (size_t j = 0; j < npix; ++j) flags[row + j] = (rec.flags[j] & 256) ? 1 : 0;
        times[static_cast<size_t>(rec.line)] =
            rec.meta.msec / 1000.0 + (rec.meta.msec < h.start_msec ? 86400.0 : 0.0);
        sides[static_cast<size_t>(rec.line)] = static_cast<signed char>(rec.meta.mirror_side);
    };
    for (int i = 0; i < h.nscans; ++i) {
        qc::ScanRecord &rec = records[static_cast<size_t>(i) % records.size()];
        read.read(i, rec);
        calibrate.calibrate(rec);
        navigate.navigate(rec);
        if (qc::ScanRecord *done = stray.push(rec)) finish(*done);
    }
    for (int d = 0; d < stray.drain_calls(); ++d)
        if (qc::ScanRecord *done = stray.drain(d)) finish(*done);

    Values v;
    const size_t fbytes = plane * sizeof(float);
    for (int b = 0; b < qc::kBands; ++b)
        std::memcpy(v.of("radiance_band" + std::to_string(b + 1), fbytes).data(), &rad[b * plane], fbytes);
    for (int g = 0; g < qc::kGeoFields; ++g) std::memcpy(v.of(kGeoNames[g], fbytes).data(), &geo[g * plane], fbytes);
    v.of("stray_light_flag", plane) = flags;
    std::memcpy(v.of("scan_time", times.size() * sizeof(double)).data(), times.data(), times.size() * sizeof(double));
    std::memcpy(v.of("mirror_side", sides.size()).data(), sides.data(), sides.size());
    return v;
}

// Compares every variable of `product` with `want` byte for byte (NaNs and
// fill values included); names the first differing value.
void expect_values(const std::string &product, const Values &want)
{
    int nc;
    ASSERT_EQ(nc_open(product.c_str(), NC_NOWRITE, &nc), NC_NOERR) << product;
    for (size_t k = 0; k < want.names.size(); ++k) {
        SCOPED_TRACE(want.names[k]);
        int var;
        ASSERT_EQ(nc_inq_varid(nc, want.names[k].c_str(), &var), NC_NOERR);
        std::vector<unsigned char> got(want.bytes[k].size());
        ASSERT_EQ(nc_get_var(nc, var, got.data()), NC_NOERR);
        size_t first = got.size();
        for (size_t i = 0; i < got.size() && first == got.size(); ++i)
            if (got[i] != want.bytes[k][i]) first = i;
        EXPECT_EQ(first, got.size()) << "first differing byte " << first;
    }
    nc_close(nc);
}

// One scene through the program at several thread counts, against the
// serial stages.
void check_thread_counts(const std::string &synth_args)
{
    Scene s = synth(synth_args);
    const Values want = serial_stages(s);
    const struct {
        const char *threads;
        int deflate;
    } cases[] = {{"1", 1}, {"2", 1}, {"3", 1}, {"16", 1}, {"5", 0}, {"4", 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--threads ") + c.threads + " --deflate " + std::to_string(c.deflate));
        const std::string product = s.dir + "/p" + c.threads + "-" + std::to_string(c.deflate) + ".nc";
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + product + "' --cal '" + s.legacy + "' --threads " +
                             c.threads + " --deflate " + std::to_string(c.deflate),
                         s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_values(product, want);
    }
}

// 150 scans: two whole blocks of 64 chunk rows and a partial one; a roll
// that makes one edge miss the Earth puts fill values in the navigation.
TEST(Threads, FullResolutionProductIsTheSerialOneAtEveryThreadCount)
{
    check_thread_counts("--scans 150 --roll 8");
}

// Subsampled scans, fewer than one block.  Another day than the full-
// resolution scene's: the serial stages run in this process, where
// calibrate_l1a loads its file again only when the scene's start or TDI
// codes change, and the pixel layout is read at a load.
TEST(Threads, SubsampledProductIsTheSerialOneAtEveryThreadCount)
{
    check_thread_counts("--type GAC --scans 45 --date 2025-06-22");
}

// Damage far ahead of the calibration, met by the reading thread: the run
// ends with the serial run's message, one line, and status, and leaves no
// product.  A chunk with a wrong checksum fails inside HDF5, whose error
// stack is printed per thread unless turned off there.
TEST(Threads, AnErrorOnTheReadingThreadEndsTheRunAsSerially)
{
    Scene s = synth("--scans 200");
    auto copy_scene = [&](const std::string &name) {
        const std::string path = s.dir + "/" + name;
        std::ifstream src(s.scene, std::ios::binary);
        std::ofstream dst(path, std::ios::binary);
        dst << src.rdbuf();
        return path;
    };
    // The checksum that ends the deflate stream of the counts chunk from
    // scan 128 inverted: the stream still holds one chunk, so the checks at
    // open pass it, and the read fails on the reading thread.
    auto damaged_chunk = [&] {
        const std::string path = copy_scene("damaged.nc");
        haddr_t addr = HADDR_UNDEF;
        hsize_t stored = 0;
        hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        hid_t ds = H5Dopen2(file, "counts", H5P_DEFAULT);
        const hsize_t offset[3] = {128, 0, 0};
        unsigned mask = 0;
        EXPECT_GE(H5Dget_chunk_info_by_coord(ds, offset, &mask, &addr, &stored), 0);
        H5Dclose(ds);
        H5Fclose(file);
        EXPECT_NE(addr, HADDR_UNDEF);
        EXPECT_GT(stored, 4u);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::streamoff adler = static_cast<std::streamoff>(addr + stored - 4);
        char sum[4];
        f.seekg(adler);
        f.read(sum, 4);
        for (char &c : sum) c = static_cast<char>(~c);
        f.seekp(adler);
        f.write(sum, 4);
        return path;
    };
    const struct {
        const char *name;
        std::string scene;
        const char *message;
    } cases[] = {{"damaged chunk", damaged_chunk(), "counts unreadable"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string serial_err;
        for (const char *threads : {"1", "4", "15"}) {
            SCOPED_TRACE(std::string("--threads ") + threads);
            const std::string product = s.dir + "/p.nc";
            CliRun r = quorvane("process -q '" + c.scene + "' --out '" + product + "' --cal '" + s.legacy +
                                    "' --threads " + threads,
                                s.dir);
            EXPECT_EQ(r.status, qc::kExitScene);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            if (serial_err.empty()) serial_err = r.err;
            EXPECT_EQ(r.err, serial_err);
            EXPECT_FALSE(std::ifstream(product).good()) << "a product was left behind";
        }
    }
}

TEST(Threads, AThreadCountOutsideOneTo1024IsAUsageError)
{
    Scene s = synth("--scans 6");
    const struct {
        const char *value, *message;
    } cases[] = {{"0", "--threads must be 1..1024"},
                 {"-2", "--threads must be 1..1024"},
                 {"1025", "--threads must be 1..1024"},
                 {"four", "--threads needs an integer"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy +
                                "' --threads " + c.value,
                            s.dir);
        EXPECT_EQ(r.status, qc::kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(s.dir + "/p.nc").good());
    }
}

// The product's file system full, as the file-size limit makes it (with
// SIGXFSZ ignored, a write past the limit fails with EFBIG): one message
// naming the variable, status 6, no file left and no crash.  HDF5 used to
// close the file that failed to close once more at exit, and crash there.
TEST(Threads, AFullFileSystemEndsTheRunWithItsMessageAtEveryThreadCount)
{
    Scene s = synth("--scans 200");
    const std::string out_dir = s.dir + "/out";
    ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
    std::string serial_what;
    for (const char *threads : {"1", "4", "15"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + out_dir + "/p.nc' --cal '" + s.legacy +
                                "' --threads " + threads,
                            s.dir, "ulimit -f 4000; trap '' XFSZ; exec ");
        EXPECT_EQ(r.status, qc::kExitOutput) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const size_t what = r.err.find(": writing ");
        ASSERT_NE(what, std::string::npos) << r.err;
        // The same chunk fails first at every thread count: chunks are
        // stored in the same order, whatever thread compressed them.  The
        // free space noted after it is the real file system's, which other
        // runs change meanwhile.
        const size_t note = r.err.find(" kB free on its file system)\n", what);
        ASSERT_NE(note, std::string::npos) << r.err;
        const size_t open = r.err.rfind(" (", note);
        ASSERT_NE(open, std::string::npos) << r.err;
        ASSERT_GT(open, what) << r.err;
        if (serial_what.empty()) serial_what = r.err.substr(what, open - what);
        EXPECT_EQ(r.err.substr(what, open - what), serial_what);
        DIR *d = opendir(out_dir.c_str());
        ASSERT_NE(d, nullptr);
        int left = 0;
        while (dirent *e = readdir(d)) left += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(left, 0) << "files left in " << out_dir;
    }
}

}  // namespace
