// A night scene through the program on both calibration paths: every
// radiance of the product is finite.  Dark pixels calibrate to radiances at
// or near 0, where the out-of-band correction divides by zero unless it
// guards the quotient.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

// mkdtemp overwrites the six X's of its argument in place, so the template is copied to a writable
// buffer that ends in NUL. An empty result means the directory could not be made, and the test
// stops on it.
std::string make_case_dir()
{
    const char *base = std::getenv("MAINJOB_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/night-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// The command goes through the shell: args is passed on as it is, so callers put their own single
// quotes around paths. Returns the exit status, or -1 when the command did not exit normally. A
// later call with the same dir overwrites out.txt and err.txt.
int quorvane(const std::string &args, const std::string &dir)
{
    const std::string cmd = std::string("'") + QUORVANE_CLI_PATH + "' " + args + " >'" + dir + "/out.txt' 2>'" +
                            dir + "/err.txt'";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The test does not know the name the synth command gives its scene, so it looks for Q*.nc. If
// several match, the last one read wins; an unreadable directory or no match gives an empty
// string.
std::string scene_file(const std::string &dir)
{
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 3 && n[0] == 'Q' && n.compare(n.size() - 3, 3, ".nc") == 0) found = dir + "/" + n;
        }
        closedir(d);
    }
    return found;
}

struct BandCount {
    long values = 0, not_finite = 0, near_zero = 0;
};

// Radiances of each band of a product.
std::vector<BandCount> radiance_counts(const std::string &product)
{
    std::vector<BandCount> out(8);
    int nc = -1;
    // On failure all eight counts stay 0, which the caller's check on the number of values then
    // reports as well.
    if (nc_open(product.c_str(), NC_NOWRITE, &nc) != NC_NOERR) {
        ADD_FAILURE() << "cannot open " << product;
        return out;
    }
    for (int b = 0; b < 8; ++b) {
        const std::string name = "radiance_band" + std::to_string(b + 1);
        int var = -1, dims[2], ndims = 0;
        size_t n0 = 0, n1 = 0;
        // The order matters: the rank is known to be 2 before the dimension ids are written,
        // because dims has room for two.
        if (nc_inq_varid(nc, name.c_str(), &var) != NC_NOERR || nc_inq_varndims(nc, var, &ndims) != NC_NOERR ||
            ndims != 2 || nc_inq_vardimid(nc, var, dims) != NC_NOERR || nc_inq_dimlen(nc, dims[0], &n0) != NC_NOERR ||
            nc_inq_dimlen(nc, dims[1], &n1) != NC_NOERR) {
            ADD_FAILURE() << "no " << name << " of rank 2";
            continue;
        }
        std::vector<float> v(n0 * n1);
        if (nc_get_var_float(nc, var, v.data()) != NC_NOERR) {
            ADD_FAILURE() << "cannot read " << name;
            continue;
        }
        for (float x : v) {
            ++out[b].values;
            out[b].not_finite += !std::isfinite(x);
            // A NaN compares false here, so it counts as not finite but never as near zero.
            out[b].near_zero += std::fabs(x) < 0.05f;
        }
    }
    nc_close(nc);
    return out;
}

TEST(nightScene, EveryRadianceFiniteOnBothPaths)
{
    const std::string dir = make_case_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(quorvane("synth --out '" + dir + "/night' --scans 60 --lat -75 --lon 0", dir), 0);
    const std::string scene = scene_file(dir + "/night");
    ASSERT_FALSE(scene.empty());
    struct Path {
        const char *what, *option, *file;
    };
    const Path paths[] = {{"legacy", "--cal", "legacy_cal.hdf"}, {"table", "--caltable", "caltable.hdf"}};
    for (const Path &p : paths) {
        SCOPED_TRACE(p.what);
        const std::string product = dir + "/" + p.what + ".nc";
        ASSERT_EQ(quorvane("process -q '" + scene + "' --out '" + product + "' " + p.option + " '" + dir +
                               "/night/" + p.file + "'",
                           dir),
                  0);
        const std::vector<BandCount> counts = radiance_counts(product);
        long dark = 0, all = 0;
        for (int b = 0; b < 8; ++b) {
            // 60 scans of 1285 pixels make 77100 values. Without this check a band that could not
            // be read would pass the next one, having 0 values that are not finite.
            EXPECT_EQ(counts[b].values, 60L * 1285) << "band " << b + 1;
            EXPECT_EQ(counts[b].not_finite, 0) << "band " << b + 1;
            dark += counts[b].near_zero;
            all += counts[b].values;
        }
        EXPECT_GT(dark, all / 2) << "not a night scene";  // the regime the test is about
    }
}

}  // namespace
