// Scenes made as an attacker would, through HDF5's own interfaces and by
// editing bytes: a scene never makes the program open another file, block,
// crash or take memory its declared shape does not need; every input that
// is not a regular file is refused before it is opened; `info` never
// passes a file's control characters to the terminal; damage is named at
// its first scan.  Every run has a time limit, so a run that blocks fails
// instead of hanging the suite.
#include "mainjob_support.h"

#include <hdf5.h>
#include <hdf5_hl.h>
#include <netcdf.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string q(const std::string &s) { return "'" + s + "'"; }

// quorvane with a time limit of 60 s (status 124 when it runs out) and,
// when limit_kb > 0, an address-space limit.
CliRun limited(const std::string &args, const std::string &dir, long limit_kb = 0)
{
    CliRun r;
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    std::string inner = std::string(limit_kb > 0 ? "ulimit -v " + std::to_string(limit_kb) + "; " : "") +
                        "exec timeout 60 '" + QUORVANE_CLI_PATH + "' " + args;
    std::string escaped;
    for (char c : inner) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "bash -c '" + escaped + "' >'" + out + "' 2>'" + err + "'";
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

std::vector<char> bytes_of(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void put_bytes(const std::string &path, const std::vector<char> &b)
{
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Replaces dataset `name` of the HDF5 file by one of the same type, shape,
// values and dimension scales, created with the properties `setup` gives
// (called with the new dataset's creation property list).
void replace_dataset(const std::string &path, const std::string &name, const std::function<void(hid_t)> &setup,
                     const std::string &efile_prefix = "")
{
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0) << path;
    hid_t old = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    ASSERT_GE(old, 0) << name;
    hid_t type = H5Dget_type(old), space = H5Dget_space(old);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    std::vector<unsigned char> values(static_cast<size_t>(n) * H5Tget_size(type));
    ASSERT_GE(H5Dread(old, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    const std::string moved = name + "_replaced";
    ASSERT_GE(H5Lmove(file, name.c_str(), file, moved.c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    setup(dcpl);
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    if (!efile_prefix.empty()) H5Pset_efile_prefix(dapl, efile_prefix.c_str());
    hid_t ds = H5Dcreate2(file, name.c_str(), type, space, H5P_DEFAULT, dcpl, dapl);
    ASSERT_GE(ds, 0) << name;
    ASSERT_GE(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    // The dimension scales move to the new dataset, so netCDF sees the
    // variable with its dimensions.
    const int rank = H5Sget_simple_extent_ndims(space);
    for (int k = 0; k < rank; ++k) {
        hid_t scale = -1;
        H5DSiterate_scales(
            old, static_cast<unsigned>(k), nullptr,
            [](hid_t, unsigned, hid_t s, void *data) -> herr_t {
                *static_cast<hid_t *>(data) = H5Iinc_ref(s) >= 0 ? s : -1;
                return 1;
            },
            &scale);
        if (scale < 0) continue;
        H5DSdetach_scale(old, scale, static_cast<unsigned>(k));
        H5DSattach_scale(ds, scale, static_cast<unsigned>(k));
        H5Idec_ref(scale);
    }
    H5Dclose(ds);
    H5Dclose(old);
    ASSERT_GE(H5Ldelete(file, moved.c_str(), H5P_DEFAULT), 0);
    H5Pclose(dapl);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(type);
    H5Fclose(file);
}

void with_file(const std::string &path, const std::function<void(hid_t)> &edit)
{
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0) << path;
    edit(file);
    H5Fclose(file);
}

// A FIFO nobody writes to: whoever opens it for reading waits forever.
std::string fifo(const std::string &path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
}

struct Fixture {
    Scene s = synth("--scans 40");
    std::string variant(const std::string &name) const
    {
        const std::string path = s.dir + "/" + name;
        copy_file(s.scene, path);
        return path;
    }
    std::string process(const std::string &scene) const
    {
        return "process -q " + q(scene) + " --out " + q(s.dir + "/p.nc") + " --cal " + q(s.legacy);
    }
};

// Finding: a scene's data came from files the user never named, and a FIFO
// named in the scene made every front end block.
TEST(SceneStorage, NothingTheSceneNamesIsOpenedAndNothingBlocks)
{
    Fixture f;
    const std::string d = f.s.dir;
    const struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *message;
    } cases[] = {
        {"sun_vec stored in an external raw file",
         [&](const std::string &p) {
             replace_dataset(
                 p, "sun_vec", [](hid_t dcpl) { H5Pset_external(dcpl, "sun.raw", 0, H5F_UNLIMITED); }, d + "/");
         },
         "variable \"sun_vec\": values stored in 1 external file(s)"},
        {"counts stored in an external file that is a FIFO",
         [&](const std::string &p) {
             replace_dataset(
                 p, "counts", [](hid_t dcpl) { H5Pset_external(dcpl, "counts.raw", 0, H5F_UNLIMITED); }, d + "/");
             std::remove((d + "/counts.raw").c_str());
             fifo(d + "/counts.raw");
         },
         "variable \"counts\": values stored in 1 external file(s)"},
        {"an external link to a FIFO",
         [&](const std::string &p) {
             fifo(d + "/other.fifo");
             with_file(p, [](hid_t file) {
                 EXPECT_GE(H5Lcreate_external("other.fifo", "/sun_vec", file, "extra", H5P_DEFAULT, H5P_DEFAULT), 0);
             });
         },
         "\"extra\" is an external link (to another file)"},
        {"an external link to another scene",
         [&](const std::string &p) {
             with_file(p, [&](hid_t file) {
                 EXPECT_GE(H5Lcreate_external(f.s.scene.c_str(), "/sun_vec", file, "extra", H5P_DEFAULT, H5P_DEFAULT),
                           0);
             });
         },
         "\"extra\" is an external link (to another file)"},
        {"a soft link",
         [&](const std::string &p) {
             with_file(p, [](hid_t file) {
                 EXPECT_GE(H5Lcreate_soft("/sun_vec", file, "extra", H5P_DEFAULT, H5P_DEFAULT), 0);
             });
         },
         "\"extra\" is a soft link"},
        {"a virtual dataset over another file",
         [&](const std::string &p) {
             with_file(p, [&](hid_t file) {
                 const hsize_t dims[2] = {40, 3};
                 hid_t space = H5Screate_simple(2, dims, nullptr);
                 hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
                 EXPECT_GE(H5Pset_virtual(dcpl, space, f.s.scene.c_str(), "/sun_vec", space), 0);
                 hid_t ds = H5Dcreate2(file, "extra", H5T_NATIVE_FLOAT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
                 EXPECT_GE(ds, 0);
                 H5Dclose(ds);
                 H5Pclose(dcpl);
                 H5Sclose(space);
             });
         },
         "variable \"extra\": a virtual dataset"},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scene = f.variant("storage" + std::to_string(k++) + ".nc");
        c.make(scene);
        for (const std::string &args : {f.process(scene), "info " + q(scene)}) {
            SCOPED_TRACE(args.substr(0, 7));
            CliRun r = limited(args, d);
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(exists(d + "/p.nc"));
        }
    }
}

// Finding: the filter pipeline was trusted (deflate then shuffle, deflate
// twice), chunks could be far larger than the variable, and attributes of
// any length were copied.  Each is refused under a memory limit a sound
// scene runs well within.
TEST(SceneStorage, MemoryIsBoundedByTheDeclaredShapeUnderALimit)
{
    Fixture f;
    const std::string d = f.s.dir;
    // 1.5 GB of address space, the program's threads included; a
    // sanitizer's shadow memory does not run under any limit, so its build
    // checks the refusals without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kLimitKb = 0;
#else
    constexpr long kLimitKb = 1500000;
#endif
    CliRun sound = limited(f.process(f.s.scene) + " --threads 2", d, kLimitKb);
    ASSERT_EQ(sound.status, 0) << sound.err;
    std::remove((d + "/p.nc").c_str());

    const hsize_t counts_chunk[3] = {32, 8, 1285};
    const struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *message;
    } cases[] = {
        {"deflate, then shuffle",
         [&](const std::string &p) {
             replace_dataset(p, "counts", [&](hid_t dcpl) {
                 H5Pset_chunk(dcpl, 3, counts_chunk);
                 H5Pset_deflate(dcpl, 1);
                 H5Pset_shuffle(dcpl);
             });
         },
         "variable \"counts\": filter pipeline deflate, shuffle; "},
        {"deflate twice",
         [&](const std::string &p) {
             replace_dataset(p, "counts", [&](hid_t dcpl) {
                 H5Pset_chunk(dcpl, 3, counts_chunk);
                 H5Pset_deflate(dcpl, 1);
                 H5Pset_deflate(dcpl, 9);
             });
         },
         "variable \"counts\": filter pipeline deflate, deflate; "},
        {"an unlimited scan dimension with chunks of 65536 scans",
         [&](const std::string &p) {
             NetcdfCopy how;
             how.variable_attributes = true;
             how.dim_len = [](const std::string &dim, size_t len) { return dim == "scan" ? NC_UNLIMITED : len; };
             how.define = [](int out, int var, const std::string &name, int, const int *) {
                 if (name != "counts") return;
                 const size_t chunk[3] = {65536, 8, 64};  // 64 MiB a chunk, against 40 scans
                 EXPECT_EQ(nc_def_var_chunking(out, var, NC_CHUNKED, chunk), NC_NOERR);
                 EXPECT_EQ(nc_def_var_deflate(out, var, 1, 1, 1), NC_NOERR);
             };
             copy_netcdf(f.s.scene, p, how);
         },
         "variable \"counts\": chunks of 65536 along dimension 0, which has 40"},
        {"a platform_name of 1 MiB",
         [&](const std::string &p) {
             int nc;
             ASSERT_EQ(nc_open(p.c_str(), NC_WRITE, &nc), NC_NOERR);
             const std::string big(size_t{1} << 20, 'N');
             nc_redef(nc);
             EXPECT_EQ(nc_put_att_text(nc, NC_GLOBAL, "platform_name", big.size(), big.data()), NC_NOERR);
             nc_close(nc);
         },
         "attribute \"platform_name\" of the file holds 1048576 bytes; a scene's attributes hold at most 65536"},
        {"a platform_name of 1 MiB as a variable-length string",
         [&](const std::string &p) {
             int nc;
             ASSERT_EQ(nc_open(p.c_str(), NC_WRITE, &nc), NC_NOERR);
             const std::string big(size_t{1} << 20, 'N');
             const char *text = big.c_str();
             nc_redef(nc);
             nc_del_att(nc, NC_GLOBAL, "platform_name");
             EXPECT_EQ(nc_put_att_string(nc, NC_GLOBAL, "platform_name", 1, &text), NC_NOERR);
             nc_close(nc);
         },
         "attribute \"platform_name\" of the file is a variable-length string"},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scene = f.variant("memory" + std::to_string(k++) + ".nc");
        c.make(scene);
        CliRun r = limited(f.process(scene) + " --threads 2", d, kLimitKb);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(d + "/p.nc"));
    }
}

// Finding: a FIFO as the scene, --bands or info's argument blocked forever,
// as --cal it waited 60 s and was called damaged.  Every input that is not
// a regular file is refused before it is opened, with its own status.
TEST(Inputs, ThoseThatAreNotRegularFilesAreRefusedBeforeTheyAreOpened)
{
    Fixture f;
    const std::string d = f.s.dir, pipe = fifo(d + "/input.fifo"), out = " --out " + q(d + "/p.nc");
    const std::string scene = q(f.s.scene), cal = " --cal " + q(f.s.legacy);
    const struct Case {
        const char *name;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"FIFO as the scene", "process -q " + q(pipe) + out + cal, 3, "scene " + pipe},
        {"directory as the scene", "process -q " + q(d) + out + cal, 3, "scene " + d},
        {"FIFO as --cal", "process -q " + scene + out + " --cal " + q(pipe), 4, "calibration file " + pipe},
        {"device as --cal", "process -q " + scene + out + " --cal /dev/zero", 4, "calibration file /dev/zero"},
        {"FIFO as --caltable", "process -q " + scene + out + " --caltable " + q(pipe), 4, "calibration table " + pipe},
        {"FIFO as --bands", "process -q " + scene + out + cal + " --bands " + q(pipe), 8, "band table " + pipe},
        {"FIFO as --station", "process -q " + scene + out + cal + " --station " + q(pipe), 5, "station file " + pipe},
        {"FIFO to info", "info " + q(pipe), 3, "file " + pipe},
        {"device to info", "info /dev/zero", 3, "file /dev/zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CliRun r = limited(c.args, d);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message + ": not a regular file ("), std::string::npos) << r.err;
        EXPECT_FALSE(exists(d + "/p.nc"));
    }
}

// The bytes of the stored chunks of `var`, as (address, size) pairs.
std::vector<std::pair<haddr_t, hsize_t>> chunks_of(const std::string &path, const char *var)
{
    std::vector<std::pair<haddr_t, hsize_t>> found;
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t ds = H5Dopen2(file, var, H5P_DEFAULT);
    hid_t space = H5Dget_space(ds);
    hsize_t n = 0;
    H5Dget_num_chunks(ds, space, &n);
    for (hsize_t i = 0; i < n; ++i) {
        hsize_t offset[3];
        unsigned mask;
        haddr_t addr;
        hsize_t size;
        if (H5Dget_chunk_info(ds, space, i, offset, &mask, &addr, &size) >= 0) found.push_back({addr, size});
    }
    H5Sclose(space);
    H5Dclose(ds);
    H5Fclose(file);
    return found;
}

// Finding: one flipped byte of the metadata crashed the program inside
// HDF5 (and AddressSanitizer found a free of an uninitialised pointer
// under nc_open).  A corpus of truncations and flips, in the metadata and
// in the chunks, each through `process` and `info`: every run ends with a
// status of its own (0, or 3 naming the scene), never a signal, and leaves
// no file behind.  Under scripts/test.sh --sanitize this runs under ASan.
TEST(SceneDamage, TruncationsAndFlippedBytesNeverCrashAndLeaveNothing)
{
    Scene s = synth("--scans 200");
    const std::vector<char> sound = bytes_of(s.scene);
    ASSERT_GT(sound.size(), 20000u);
    struct Variant {
        std::string name;
        std::vector<char> bytes;
    };
    std::vector<Variant> corpus;
    auto flipped = [&](size_t at, char to) {
        std::vector<char> b = sound;
        b[at] = to;
        corpus.push_back({"byte " + std::to_string(at) + " set to " + std::to_string(to & 0xff), b});
    };
    flipped(10259, 0x04);  // the DIMENSION_LIST attribute's heap reference, as first reported
    // Spread over the metadata before the first chunk, with values that
    // make lengths, offsets and versions implausible.
    const auto chunks = chunks_of(s.scene, "counts");
    ASSERT_FALSE(chunks.empty());
    const size_t metadata_end = std::min<size_t>(static_cast<size_t>(chunks.front().first), sound.size());
    const char values[] = {0x04, static_cast<char>(0xff), 0x00, 0x7f};
    for (int i = 0; i < 36; ++i) flipped(static_cast<size_t>(i) * 9973 % metadata_end, values[i % 4]);
    // In the stored chunks, and in the metadata after them.
    for (size_t c = 0; c < chunks.size(); ++c)
        flipped(static_cast<size_t>(chunks[c].first + chunks[c].second / (c + 2)), static_cast<char>(0x5a));
    flipped(sound.size() - 300, static_cast<char>(0xff));
    for (size_t cut : {size_t{8}, size_t{512}, size_t{4096}, metadata_end, sound.size() / 2, sound.size() - 1})
        corpus.push_back({"truncated to " + std::to_string(cut) + " bytes",
                          std::vector<char>(sound.begin(), sound.begin() + static_cast<long>(cut))});

    const std::string scene = s.dir + "/damaged.nc", out = s.dir + "/p.nc";
    int refused = 0;
    for (const Variant &v : corpus) {
        SCOPED_TRACE(v.name);
        put_bytes(scene, v.bytes);
        for (const std::string &args :
             {"process -q " + q(scene) + " --out " + q(out) + " --cal " + q(s.legacy) + " --threads 2",
              "info " + q(scene)}) {
            CliRun r = limited(args, s.dir);
            EXPECT_TRUE(r.status == 0 || r.status == 3) << "status " << r.status << "\n" << r.err;
            if (r.status == 3) {
                ++refused;
                EXPECT_NE(r.err.find(scene), std::string::npos) << r.err;
            }
            std::remove(out.c_str());
            for (const std::string &n : list_dir(s.dir))
                EXPECT_EQ(n.find(".tmp"), std::string::npos) << "left behind: " << n;
        }
    }
    EXPECT_GT(refused, static_cast<int>(corpus.size()) / 2) << "most of the corpus should be refused";
}

// Finding: damage was named at the last block the checks at open read
// ("scan 96" here), not at the first damaged scan.
TEST(SceneDamage, IsReportedAtTheFirstDamagedScan)
{
    Scene s = synth("--scans 100");
    auto chunks = chunks_of(s.scene, "counts");
    ASSERT_EQ(chunks.size(), 4u);  // scans 0, 32, 64, 96
    std::sort(chunks.begin(), chunks.end());
    std::vector<char> b = bytes_of(s.scene);
    // The zlib checksums at the end of the chunks from scans 32 and 96.
    for (size_t c : {size_t{1}, size_t{3}})
        for (hsize_t i = 1; i <= 4; ++i) b[static_cast<size_t>(chunks[c].first + chunks[c].second - i)] ^= 0x55;
    const std::string scene = s.dir + "/damaged.nc";
    put_bytes(scene, b);
    CliRun r = limited("process -q " + q(scene) + " --out " + q(s.dir + "/p.nc") + " --cal " + q(s.legacy), s.dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("scan 32: counts unreadable"), std::string::npos) << r.err;
}

// Finding: info printed a file's text attributes raw, terminal escape
// sequences included.
TEST(Info, ControlCharactersFromTheFileAreReplaced)
{
    Fixture f;
    const std::string scene = f.variant("escapes.nc");
    int nc;
    ASSERT_EQ(nc_open(scene.c_str(), NC_WRITE, &nc), NC_NOERR);
    nc_redef(nc);
    const std::string title = "pass\x1b]0;owned\x07\x1b[2J\r\n\x7f \xc2\x9b" "31m end";
    ASSERT_EQ(nc_put_att_text(nc, NC_GLOBAL, "title", title.size(), title.data()), NC_NOERR);
    ASSERT_EQ(nc_put_att_text(nc, NC_GLOBAL, "platform_name", 6, "sat\x1b[m"), NC_NOERR);
    nc_close(nc);
    CliRun r = limited("info " + q(scene), f.s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const long controls = std::count_if(r.out.begin(), r.out.end(), [](char c) {
        return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
    EXPECT_EQ(controls, 0) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(r.out.find("title       pass?]0;owned??[2J??? ?31m end\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("platform    sat?[m\n"), std::string::npos) << r.out;
}

}  // namespace
