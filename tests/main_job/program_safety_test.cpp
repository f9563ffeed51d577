// The program never crashes and never destroys or leaves a file: radiances
// that are not finite, damaged calibration files (each first read in a
// child process), a full disk, outputs that name an input or are no regular
// file, and termination signals at each phase.
#include "../robustness/hdf4_damage.h"
#include "mainjob_support.h"

#include <caltable_writer.h>
#include <legacy_cal_writer.h>

#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Quotes a path for the shell command lines built below. The path must not contain a single quote
// itself, which would end the quoting.
std::string q(const std::string &p) { return "'" + p + "'"; }

bool exists(const std::string &path)
{
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in dir holding ".tmp": temporaries the program left.
std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> t;
    for (const std::string &n : list_dir(dir))
        if (n.find(".tmp") != std::string::npos) t.push_back(n);
    return t;
}

std::vector<char> bytes_of(const std::string &path)
{
    // Gives an empty vector when the file cannot be opened, the same as for an empty file.
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held before.
void put_bytes(const std::string &path, const std::vector<char> &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// An 8-bit RGB PNG read whole; empty when unreadable.
struct Rgb {
    // Both sizes stay 0 unless the whole image was read. px holds three bytes per pixel, row after
    // row without padding, so pixel k starts at byte 3 * k.
    int width = 0, height = 0;
    std::vector<unsigned char> px;
};

Rgb read_png(const std::string &path)
{
    Rgb r;
    png_image img{};
    // libpng's simplified interface wants the structure zeroed and its version set before the
    // first call.
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return r;
    // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE below and the
    // conversion in the second call both depend on it.
    img.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return r;
    r.width = static_cast<int>(img.width);
    r.height = static_cast<int>(img.height);
    r.px = std::move(px);
    return r;
}

// ------------------------------------------------------------ non-finite

struct NonFiniteCase {
    const char *name;
    const char *synth;  // synth options
    // Writes the calibration file into dir and gives the process option.
    std::function<std::string(const Scene &)> calibration;
};

// Each case writes a calibration file that leads to radiances that are not finite, runs the
// program once and then compares three results with each other: the product, the summary on
// standard output and the quicklook.
TEST(NonFiniteRadiances, QuicklookGivesThemTheMissColourAndTheSummaryCountsThem)
{
    // Gives a function rather than a path, because the file belongs in the scene's directory and
    // the scene is made only when the case runs. The tag and the edit are captured by value, since
    // the function is called after this lambda has returned.
    auto legacy = [](const char *tag, std::function<void(quorvane::legacy_cal::Description &)> edit) {
        return [tag, edit](const Scene &s) {
            auto d = quorvane::legacy_cal::default_description();
            edit(d);
            std::string path = s.dir + "/" + tag + ".hdf";
            quorvane::legacy_cal::write(path, d);
            return " --cal " + q(path);
        };
    };
    // The counterpart for the newer table format; what differs is the writer and the option that
    // is returned.
    auto table = [](const char *tag, std::function<void(quorvane::caltable::Table &)> edit) {
        return [tag, edit](const Scene &s) {
            quorvane::caltable::Table t;
            edit(t);
            std::string path = s.dir + "/" + tag + ".hdf";
            quorvane::caltable::write(path, t);
            return " --caltable " + q(path);
        };
    };
    // Applies f to each band of each record, so the outcome does not depend on which record the
    // program picks for the scene's date.
    auto every_band = [](quorvane::legacy_cal::Description &d, std::function<void(quorvane::legacy_cal::BandParams &)> f) {
        for (auto &r : d.records)
            for (auto &b : r.band) f(b);
    };
    const NonFiniteCase cases[] = {
        {"legacy slopes all zero", "--scans 6",
         legacy("zero_slopes",
                [&](auto &d) {
                    every_band(d, [](auto &b) {
                        for (auto &g : b.slopes)
                            for (float &v : g) v = 0.0f;
                    });
                })},
        {"legacy slopes NaN", "--scans 6",
         legacy("nan_slopes",
                [&](auto &d) {
                    every_band(d, [](auto &b) {
                        for (auto &g : b.slopes)
                            for (float &v : g) v = NAN;
                    });
                })},
        {"legacy time coefficient NaN", "--scans 6",
         legacy("nan_tconst", [&](auto &d) { every_band(d, [](auto &b) { b.t_const = NAN; }); })},
        {"table radiometric coefficient NaN", "--scans 6",
         table("nan_k1",
               [](auto &t) {
                   for (auto &e : t.radiometric)
                       for (float &c : e.coef[0]) c = NAN;
               })},
        {"table slopes all zero", "--scans 6",
         table("zero_slopes",
               [](auto &t) {
                   for (auto &d : t.counts_to_radiance)
                       for (auto &g : d)
                           for (float &v : g) v = 0.0f;
               })},
    };
    static const int kRgbBand[3] = {6, 5, 2};  // red, green, blue
    for (const NonFiniteCase &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = synth(c.synth);
        const std::string out = s.dir + "/p.nc", png = s.dir + "/p.png";
        // Run without -q, because the summary it prints is checked below.
        CliRun r = quorvane("process " + q(s.scene) + " --out " + q(out) + " --quicklook " + q(png) +
                                c.calibration(s),
                            s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
        EXPECT_TRUE(temporaries(s.dir).empty());

        Nc nc(out);
        ASSERT_TRUE(nc.ok());
        // Nine slots for eight bands, so that a band's number is its index; slot 0 stays empty.
        std::vector<std::vector<float>> rad(9);
        long nonfinite = 0;
        for (int b = 1; b <= 8; ++b) {
            rad[static_cast<size_t>(b)] = nc.values<float>("radiance_band" + std::to_string(b));
            for (float v : rad[static_cast<size_t>(b)]) nonfinite += !std::isfinite(v);
        }
        // Without this a calibration that gives finite values throughout would pass the remaining
        // checks without testing anything.
        ASSERT_GT(nonfinite, 0) << "the case makes no non-finite radiance";
        EXPECT_NE(r.out.find("non-finite  " + std::to_string(nonfinite) + " radiances"), std::string::npos) << r.out;

        Rgb img = read_png(png);
        // The picture must have one pixel per radiance sample, in the same order, because k
        // indexes both below. A mismatch stops the test before it reads past either array.
        ASSERT_EQ(static_cast<size_t>(img.width) * static_cast<size_t>(img.height), rad[1].size());
        long painted = 0, wrong = 0;
        for (size_t k = 0; k < rad[1].size(); ++k) {
            bool finite = true;
            // One non-finite value among the three shown bands is enough to require the miss
            // colour. The summary's count above covers all eight bands, so the two numbers need
            // not agree.
            for (int b : kRgbBand) finite = finite && std::isfinite(rad[static_cast<size_t>(b)][k]);
            if (finite) continue;
            const unsigned char *p = &img.px[3 * k];
            ++painted;
            // The miss colour is magenta, 255, 0, 255, and each of its three components has to
            // match.
            wrong += !(p[0] == 255 && p[1] == 0 && p[2] == 255);
        }
        EXPECT_EQ(wrong, 0) << "of " << painted << " pixels with a non-finite radiance in bands 6, 5, 2";
    }
}

// ------------------------------------------------------ damaged files

// The first vdata header given a class name of 200 letters: a copy of the
// header with the longer name is appended and its descriptor points there.
// HDF4 copies a class name into a buffer of 65 bytes.
bool long_vdata_class(std::vector<char> &b)
{
    using namespace quorvane::test;
    // Returns false, and leaves the bytes as they were, when the file has no vdata header or its
    // lengths run past the header's end.
    const auto dds = descriptors(b);
    const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
    if (!v) return false;
    const size_t start = static_cast<size_t>(v->offset), end = start + static_cast<size_t>(v->length);
    // The number of fields n stands at byte 8 of the header. Four two-byte arrays of n entries
    // follow, which is 8 * n bytes, so with two fields the names begin at byte 26. Each name is a
    // two-byte length and then its characters.
    size_t at = start + 10 + 8 * get_be16(b, start + 8);
    for (size_t f = 0, n = get_be16(b, start + 8); f < n; ++f) at += 2 + get_be16(b, at);  // field names
    at += 2 + get_be16(b, at);                                                          // vdata name
    if (at + 2 > end) return false;
    std::vector<char> header(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(at));
    // The new length as two big-endian bytes, 0 and 200, in the place of the old one.
    header.push_back(0), header.push_back(static_cast<char>(200));
    header.insert(header.end(), 200, 'C');
    // Takes up the old header again behind its class name, skipping the two length bytes and the
    // characters they count.
    header.insert(header.end(), b.begin() + static_cast<long>(at + 2 + get_be16(b, at)), b.begin() + static_cast<long>(end));
    // The descriptor's offset and length are rewritten before the header is appended, because the
    // present size of the file is exactly where the new header will start. The old header remains
    // in place with no descriptor pointing to it.
    put_be32(b, v->pos + 4, static_cast<uint32_t>(b.size()));
    put_be32(b, v->pos + 8, static_cast<uint32_t>(header.size()));
    b.insert(b.end(), header.begin(), header.end());
    return true;
}

// First applies each kind of damage to both calibration formats and accepts two outcomes, then
// pins some cases to one status and message. A crash gives some other status and fails in either
// part.
TEST(DamagedCalibrationFiles, ProcessAndInfoReportThemAndNeverCrash)
{
    Scene s = synth("--scans 4");
    // A copy of the list, so the extra kind added here does not appear in the list used by the
    // pinned cases.
    auto kinds = quorvane::test::hdf4_damages();
    kinds.push_back({"vdata class of 200 bytes", long_vdata_class});
    struct Base {
        const char *option;
        std::string path;
    };
    const Base bases[] = {{"--cal", s.legacy}, {"--caltable", s.table}};
    int reported = 0;
    for (const Base &base : bases) {
        const std::vector<char> good = bytes_of(base.path);
        for (size_t k = 0; k < kinds.size(); ++k) {
            std::vector<char> b = good;
            // Some damages need a structure that the file may lack; those kinds are passed over
            // for it.
            if (!kinds[k].apply(b)) continue;
            const std::string bad = s.dir + "/damaged" + std::to_string(k) + base.option + ".hdf";
            put_bytes(bad, b);
            const std::string out = s.dir + "/p.nc";
            const std::string runs[] = {"process -q " + q(s.scene) + " --out " + q(out) + " " + base.option + " " + q(bad),
                                        "info " + q(bad)};
            for (const std::string &args : runs) {
                SCOPED_TRACE(std::string(kinds[k].name) + ": " + args);
                CliRun r = quorvane(args, s.dir);
                // 0: the damage is one the file survives; 4: reported.
                ASSERT_TRUE(r.status == 0 || r.status == 4) << "status " << r.status << "\n" << r.err;
                if (r.status == 4) {
                    // Counted so that a program which accepts each damaged file does not pass; see
                    // the check after the loops.
                    ++reported;
                    // The program's message may follow lines that a library printed, so it has to
                    // begin a line but not necessarily the first one.
                    EXPECT_EQ(r.err.rfind("quorvane: ", 0) == 0 || r.err.find("\nquorvane: ") != std::string::npos,
                              true)
                        << r.err;
                    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
                    EXPECT_FALSE(exists(out));
                }
                EXPECT_TRUE(temporaries(s.dir).empty());
                // When the file survived the damage the run leaves a product. It must go, or the
                // check that a refused run leaves none would find this one.
                std::remove(out.c_str());
            }
        }
    }
    EXPECT_GT(reported, 0);

    // Those that crashed HDF4 inside the program, and a table on which
    // read_caltable would end the program with status 1 (the library's own
    // check refuses it first): reported with status 4.
    struct Pinned {
        const char *name;
        const std::string &base;
        // A plain function pointer, so a damage listed here cannot carry captured state.
        bool (*apply)(std::vector<char> &);
        const char *option;  // "--cal", "--caltable"; nullptr: info
        const char *message;
        const char *cause = "";  // also in the message, after the library's report
    };
    // The cases pick damages by position, 0 and 1, while their names are typed by hand. Reordering
    // hdf4_damages() would run a different damage under the old name.
    const auto &list = quorvane::test::hdf4_damages();
    const Pinned pinned[] = {
        {"version record of 400 bytes", s.legacy, list[0].apply, "--cal", "damaged: its first reading"},
        {"version record of 400 bytes", s.legacy, list[0].apply, nullptr, "damaged: its first reading"},
        {"version record of 400 bytes", s.table, list[0].apply, "--caltable", "-E- get_cal_qrv.cpp line ",
         "1) failed: damaged: the structure check refuses its HDF4 blocks."},
        {"vdata class of 200 bytes", s.legacy, long_vdata_class, "--cal", "damaged: its first reading"},
        {"vdata class of 200 bytes", s.legacy, long_vdata_class, nullptr, "damaged: its first reading"},
        {"vdata element past the end of the file", s.table, list[1].apply, "--caltable", "-E- get_cal_qrv.cpp line ",
         "1) failed: damaged: the structure check refuses its HDF4 blocks."},
    };
    for (const Pinned &c : pinned) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.option ? c.option : "info"));
        std::vector<char> b = bytes_of(c.base);
        // A pinned damage must apply to its base file; skipping it, as the loop above does, would
        // hide that the case no longer tests anything.
        ASSERT_TRUE(c.apply(b));
        const std::string bad = s.dir + "/pinned.hdf";
        put_bytes(bad, b);
        CliRun r = quorvane(c.option ? "process -q " + q(s.scene) + " --out " + q(s.dir + "/p.nc") + " " + c.option +
                                           " " + q(bad)
                                     : "info " + q(bad),
                            s.dir);
        // Stricter than above: surviving the damage with status 0 is a failure here.
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("quorvane: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(bad + ": " + c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    }
}

// ------------------------------------------------- small file systems

// A tmpfs mounted for the test (2 MB, or read-only); unmounted when it goes.
class Tmpfs {
public:
    // A failed mount is remembered and does not throw, since mounting needs privileges the test
    // may lack. Callers must ask mounted() first; otherwise they would work in an ordinary
    // directory with none of the limits.
    Tmpfs(const std::string &dir, bool read_only) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=2m") == 0;
    }
    ~Tmpfs()
    {
        // Detaching takes the mount out of the tree at once even if something in it is still open.
        // It also runs when a test returns early from an ASSERT or a skip.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// A run that cannot finish one of its outputs must leave neither. In the last case the product has
// ample room on the other file system, and still it may not be there afterwards.
TEST(FullDisk, ProductOrQuicklookThatDoNotFitExitSixAndLeaveNothing)
{
    Scene s = synth("--scans 60");
    // Declared after the scene, so it is destroyed first and the mount is gone before the scene
    // object is.
    Tmpfs disk(s.dir + "/small", false);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root or CAP_SYS_ADMIN)";
    const std::string small = s.dir + "/small", big = s.dir;
    struct Case {
        const char *name;
        std::string out, png;
        size_t fill_kb;  // already used on the small disk
        const char *message;
    };
    // The disk holds 2048 kB. Filling 1900 leaves at most 148 kB for the product, and filling 2044
    // leaves at most 4 kB for the picture.
    const Case cases[] = {
        {"product fills the disk", small + "/p.nc", "", 0, "kB free on its file system)"},
        {"disk nearly full before the run", small + "/p.nc", "", 1900, "kB free on its file system)"},
        {"quicklook does not fit, product does elsewhere", big + "/p.nc", small + "/p.png", 2044,
         "write failed: Write Error (No space left on device)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fill_kb) put_bytes(small + "/fill", std::vector<char>(c.fill_kb * 1024, 'x'));
        // Level 0 keeps the product from being compressed to a size that might fit the small disk.
        std::string args = "process -q --deflate 0 " + q(s.scene) + " --out " + q(c.out) + " --cal " + q(s.legacy);
        if (!c.png.empty()) args += " --quicklook " + q(c.png);
        CliRun r = quorvane(args, s.dir);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(r.err.rfind("quorvane: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(c.out));
        if (!c.png.empty()) {
            EXPECT_FALSE(exists(c.png));
        }
        EXPECT_TRUE(temporaries(small).empty());
        EXPECT_TRUE(temporaries(big).empty());
        // Frees the space again, so the next case starts from an empty disk.
        std::remove((small + "/fill").c_str());
    }
}

// ------------------------------------------------- outputs over inputs

TEST(Outputs, ThoseThatWouldReplaceAnInputOrNoRegularFileAreRefusedBeforeAnyWork)
{
    // The scene's files are the inputs at stake. Each case names one of them, or something that is
    // not a regular file, as an output, and the checks after the run are the same for each.
    Scene s = synth("--scans 4");
    const std::string d = s.dir;
    const std::string base = "process -q " + q(s.scene) + " --cal " + q(s.legacy);
    const std::string hard = d + "/cal_link.hdf", fifo = d + "/fifo", sub = d + "/sub";
    const std::string bands = d + "/bands.csv";
    {
        std::ofstream f(bands);
        // A copy of the band table in the test's own directory, so the runs can name it as an
        // output without touching the original.
        f << slurp(QUORVANE_BAND_TABLE_PATH);
    }
    // A hard link is the same file under another name, so comparing path strings would not detect
    // it; the file's identity has to be compared.
    ASSERT_EQ(link(s.legacy.c_str(), hard.c_str()), 0);
    // Opening a FIFO for writing blocks until there is a reader, so a program that tried to open
    // it instead of checking its type would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string args;
        int status;
        std::string message;
        std::string env_station = "";  // $HRPT_STATION_IDENTIFICATION_FILE for the run
    };
    // Status 2 stands for an output that may not be used, 6 for a directory that cannot take it.
    // The product case spelled with /./ names a file that does not exist yet, so there is no file
    // identity to compare and the path itself has to be resolved.
    const Case cases[] = {
        {"product over the legacy file", base + " --out " + q(s.legacy), 2, "is the calibration file itself (--cal)"},
        {"product over a hard link of it", base + " --out " + q(hard), 2, "is the calibration file itself"},
        {"product over the table",
         "process -q " + q(s.scene) + " --caltable " + q(s.table) + " --out " + q(s.table), 2,
         "is the calibration table itself (--caltable)"},
        {"product over the station file", base + " --station " + q(s.station) + " --out " + q(s.station), 2,
         "is the station file itself (--station)"},
        {"product over the station file of the environment", base + " --out " + q(s.station), 2,
         "is the station file itself ($HRPT_STATION_IDENTIFICATION_FILE)", s.station},
        {"product over the band table", base + " --bands " + q(bands) + " --out " + q(bands), 2,
         "is the band table itself (--bands)"},
        {"quicklook over the band table", base + " --bands " + q(bands) + " --out " + q(d + "/p.nc") +
                                              " --quicklook " + q(bands),
         2, "is the band table itself (--bands)"},
        {"quicklook over the legacy file", base + " --out " + q(d + "/p.nc") + " --quicklook " + q(s.legacy), 2,
         "--quicklook " + s.legacy + " is the calibration file itself"},
        {"quicklook over the product", base + " --out " + q(d + "/p.nc") + " --quicklook " + q(d + "/./p.nc"), 2,
         "is the product itself (--out)"},
        {"product onto a device", base + " --out /dev/null", 2, "exists and is a character device"},
        {"product onto a FIFO", base + " --out " + q(fifo), 2, "exists and is a FIFO"},
        {"product onto a directory", base + " --out " + q(sub) + " --quicklook " + q(d + "/p.png"), 2,
         "exists and is a directory"},
        {"quicklook in a missing directory", base + " --out " + q(d + "/p.nc") + " --quicklook " + q(d + "/none/p.png"),
         6, "quicklook " + d + "/none/p.png: its directory " + d + "/none does not exist"},
        {"product in a file taken for a directory", base + " --out " + q(s.station + "/p.nc"), 6,
         "its directory " + s.station + " "},
    };
    const std::vector<std::string> inputs = {s.scene, s.legacy, s.table, s.station, bands};
    std::vector<std::vector<char>> before;
    // Read before the first run. Each case is compared with these bytes, so damage done by an
    // earlier case would show up as well.
    for (const std::string &p : inputs) before.push_back(bytes_of(p));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.env_station.empty()) setenv("HRPT_STATION_IDENTIFICATION_FILE", c.env_station.c_str(), 1);
        CliRun r = quorvane(c.args, d);
        // Removed straight after the run, or the next cases would inherit this station file.
        unsetenv("HRPT_STATION_IDENTIFICATION_FILE");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("quorvane: ", 0), 0u) << r.err;
        for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(bytes_of(inputs[k]), before[k]) << inputs[k];
        EXPECT_FALSE(exists(d + "/p.nc"));
        EXPECT_FALSE(exists(d + "/p.png"));
        EXPECT_TRUE(temporaries(d).empty());
        struct stat st;
        // When the tests run as root, renaming a finished product onto the device would replace it
        // with a regular file, so its type is checked after each case. The FIFO and the directory
        // are checked for the same reason.
        EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
        EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        EXPECT_TRUE(stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }

    // A directory that cannot be written to (as root only a read-only file
    // system refuses).
    Tmpfs ro(d + "/ro", true);
    // The skip comes last, after the cases that need no mount have run.
    if (!ro.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root or CAP_SYS_ADMIN)";
    CliRun r = quorvane(base + " --out " + q(d + "/p.nc") + " --quicklook " + q(d + "/ro/p.png"), d);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("quicklook " + d + "/ro/p.png: its directory " + d + "/ro is not writable: "), std::string::npos)
        << r.err;
    // The quicklook's directory is the one at fault, yet the product must not appear either.
    EXPECT_FALSE(exists(d + "/p.nc"));
}

// ------------------------------------------------------------- signals

// The program started in the background with its output in dir.
pid_t start_process(const std::string &args_line, const std::string &dir)
{
    // Returns the child's pid without waiting, or -1 when fork fails. The caller has to reap the
    // child with waitpid.
    const pid_t pid = fork();
    if (pid == 0) {
        // The exec makes the shell replace itself with the program, so the pid returned here is
        // the program's own. The tests depend on that twice: signals go to this pid, and the
        // temporaries carry it in their names.
        std::string cmd = std::string("exec '") + QUORVANE_CLI_PATH + "' " + args_line + " >'" + dir +
                          "/bg.out' 2>'" + dir + "/bg.err'";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only when the shell could not be started. _exit ends the child without running
        // the exit handlers or flushing the buffers it inherited from the test.
        _exit(127);
    }
    return pid;
}

// Waits until path exists or the process ended; true when it exists.
bool wait_for_file(const std::string &path, pid_t pid)
{
    // Up to 60000 looks with pauses of 0.5 ms, so at least 30 s before giving up. In that last
    // case the process is still running although the result is false.
    for (int i = 0; i < 60000; ++i) {
        if (exists(path)) return true;
        // This reaps a process that has ended, after which its pid must not be signalled any more.
        // A later waitpid for it fails at once and does not block.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// Starts one run for each pair of phase and signal, sends the signal as soon as the phase's
// temporary appears, and then examines how the program ended and what it left behind.
TEST(Signals, EachTerminationSignalAtEachPhaseRemovesTheTemporariesAndExitsWithItsStatus)
{
    Scene s = synth("--scans 1500");
    const std::string out = s.dir + "/p.nc", png = s.dir + "/p.png";
    const std::string args = "process -q " + q(s.scene) + " --out " + q(out) + " --quicklook " + q(png) + " --cal " +
                             q(s.legacy);
    struct Phase {
        const char *name;
        const char *waits_for;  // suffix of the temporary whose appearance marks the phase
    };
    const Phase phases[] = {{"scans being written", ".nc"}, {"quicklook being written", ".png"}};
    for (const Phase &ph : phases) {
        int hit = 0;
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            SCOPED_TRACE(std::string(ph.name) + ", signal " + std::to_string(sig));
            const pid_t pid = start_process(args, s.dir);
            ASSERT_GT(pid, 0);
            // The name is the output's path, .tmp and the program's pid, for example p.nc.tmp4711
            // for pid 4711.
            const std::string temp = s.dir + "/p" + ph.waits_for + ".tmp" + std::to_string(pid);
            if (!wait_for_file(temp, pid)) {
                // The run went past the phase before it was seen; nothing to judge.
                waitpid(pid, nullptr, 0);
                std::remove(out.c_str());
                std::remove(png.c_str());
                continue;
            }
            // The child has not been reaped yet, so its pid is still reserved and the signal
            // cannot hit another process.
            ASSERT_EQ(kill(pid, sig), 0);
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ++hit;
            // The program has to catch the signal, clean up and exit normally with 128 plus its
            // number, so 130 for SIGINT and 143 for SIGTERM. Dying from the signal itself fails
            // this check.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig)
                << (WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st)))
                << "\n" << slurp(s.dir + "/bg.err");
            EXPECT_TRUE(temporaries(s.dir).empty());
            // A signal during the renames takes effect after them.
            EXPECT_EQ(exists(out), exists(png));
            // A run whose signal came too late may have finished both outputs. They are removed so
            // that the next run starts without them.
            std::remove(out.c_str());
            std::remove(png.c_str());
        }
        // Missed runs are tolerated, but at least two of the four signals must have arrived within
        // the phase or it counts as untested.
        EXPECT_GE(hit, 2) << "too few runs were caught " << ph.name;
    }
}

TEST(Signals, SynthEndedBySignalLeavesNoFile)
{
    const std::string d = make_case_dir();
    const pid_t pid = start_process("synth -q --scans 3000 --out " + q(d + "/out"), d);
    ASSERT_GT(pid, 0);
    bool seen = false;
    // Watches for any temporary, not one fixed name, and gives up after at least 30 s.
    for (int i = 0; i < 60000 && !seen; ++i) {
        seen = !temporaries(d + "/out").empty();
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(seen);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << slurp(d + "/bg.err");
    // The directory must be entirely empty: files already finished when the signal came have to go
    // as well as the temporaries.
    EXPECT_TRUE(list_dir(d + "/out").empty());
}

// Two temporaries lie beside the output when the second run starts, one from a dead process and
// one from a living process. The pid in the name is what tells them apart.
TEST(Signals, TemporaryOfAKilledRunIsRemovedByTheNextRunForTheSameOutput)
{
    Scene s = synth("--scans 800");
    const std::string out = s.dir + "/p.nc";
    const std::string args = "process -q " + q(s.scene) + " --out " + q(out) + " --cal " + q(s.legacy);
    const pid_t pid = start_process(args, s.dir);
    const std::string temp = out + ".tmp" + std::to_string(pid);
    ASSERT_TRUE(wait_for_file(temp, pid));
    // SIGKILL cannot be caught, so the program gets no chance to clean up and its temporary stays.
    kill(pid, SIGKILL);
    // Until it is waited for, a killed process remains as a zombie and its pid still exists, so a
    // check by pid could take it for a live run.
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(exists(temp)) << "SIGKILL leaves the temporary";
    // A temporary of a live run is left alone.
    const std::string live = out + ".tmp" + std::to_string(getpid());
    // The name carries the test's own pid, which is certain to be alive while the program runs.
    put_bytes(live, {'x'});
    CliRun r = quorvane(args, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(out));
    // The second run has a pid of its own and so another temporary name; the old file can only be
    // gone because it was looked for and deleted.
    EXPECT_FALSE(exists(temp));
    EXPECT_TRUE(exists(live));
    std::remove(live.c_str());
}

}  // namespace
