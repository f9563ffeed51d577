// Compressed chunks of a scene that do not inflate to a chunk's size, a
// "compression bomb" among them, are refused before any work. The refusal
// names the variable and the chunk's first scan, and takes none of the
// memory the stream claims. Sound scenes pass, whatever their chunk shapes
// and with a checksum filter.
#include "mainjob_support.h"

#include <hdf5.h>
#include <netcdf.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A zlib stream of `bytes` zero bytes, deflated a megabyte at a time (a
// gigabyte of zeros makes about a megabyte of stream).
Bytes zeros_stream(size_t bytes)
{
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes zeros(size_t{1} << 20, 0);
    Bytes out;
    unsigned char buf[1 << 16];
    size_t left = bytes;
    do {
        const size_t n = left < zeros.size() ? left : zeros.size();
        left -= n;
        z.next_in = const_cast<unsigned char *>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        } while (z.avail_out == 0);
    } while (left > 0);
    deflateEnd(&z);
    return out;
}

// The size in bytes of a chunk of variable `var`.
size_t chunk_bytes(const std::string &path, const char *var)
{
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, var, H5P_DEFAULT);
    hid_t p = H5Dget_create_plist(d), t = H5Dget_type(d);
    hsize_t chunk[8];
    const int rank = H5Pget_chunk(p, 8, chunk);
    size_t bytes = H5Tget_size(t);
    for (int k = 0; k < rank; ++k) bytes *= chunk[k];
    H5Tclose(t);
    H5Pclose(p);
    H5Dclose(d);
    H5Fclose(f);
    return rank > 0 ? bytes : 0;
}

// Stores `stream` as the chunk of `var` from scan `row` (its other offsets
// 0), as if every filter of the dataset had made it.
void replace_chunk(const std::string &path, const char *var, hsize_t row, const Bytes &stream)
{
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0) << path;
    hid_t d = H5Dopen2(f, var, H5P_DEFAULT);
    ASSERT_GE(d, 0) << var;
    const hsize_t offset[8] = {row};
    EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, stream.size(), stream.data()), 0);
    H5Dclose(d);
    H5Fclose(f);
}

// A copy of the scene whose counts are chunked `scans` x `bands` x
// `pixels`, shuffled and deflated, with a Fletcher-32 checksum when asked;
// every other per-scan variable deflated in chunks of 32 scans.
void rechunked_copy(const std::string &src, const std::string &dst, size_t scans, size_t bands,
                    size_t pixels, bool fletcher)
{
    NetcdfCopy how;
    how.variable_attributes = true;
    how.define = [&](int out, int var, const std::string &name, int nd, const int *dims) {
        char dim0[NC_MAX_NAME + 1] = "";
        if (nd > 0) nc_inq_dimname(out, dims[0], dim0);
        if (name == "counts") {
            const size_t chunk[3] = {scans, bands, pixels};
            EXPECT_EQ(nc_def_var_chunking(out, var, NC_CHUNKED, chunk), NC_NOERR);
            EXPECT_EQ(nc_def_var_deflate(out, var, 1, 1, 1), NC_NOERR);
            if (fletcher) {
                EXPECT_EQ(nc_def_var_fletcher32(out, var, NC_FLETCHER32), NC_NOERR);
            }
        } else if (std::string(dim0) == "scan") {
            // Every other per-scan variable in chunks of 32 scans, deflated.
            size_t chunk[NC_MAX_VAR_DIMS];
            for (int k = 0; k < nd; ++k) nc_inq_dimlen(out, dims[k], &chunk[k]);
            chunk[0] = 32;
            EXPECT_EQ(nc_def_var_chunking(out, var, NC_CHUNKED, chunk), NC_NOERR);
            EXPECT_EQ(nc_def_var_deflate(out, var, 0, 1, 1), NC_NOERR);
        }
    };
    copy_netcdf(src, dst, how);
}

// Peak resident size, in megabytes, of the largest child waited for so far.
long children_peak_mb()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_maxrss / 1024;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(SceneChunks, ThoseThatDoNotInflateToAChunkAreRefusedBeforeAnyWork)
{
    Scene s = synth("--scans 100");
    const size_t counts_chunk = chunk_bytes(s.scene, "counts");
    ASSERT_GT(counts_chunk, 0u);
    Bytes sound(counts_chunk, 0);
    uLongf n = compressBound(static_cast<uLong>(counts_chunk));
    Bytes stream(n);
    ASSERT_EQ(compress2(stream.data(), &n, sound.data(), static_cast<uLong>(counts_chunk), 1), Z_OK);
    stream.resize(n);
    Bytes trailing = stream;  // longer than any deflate stream of a chunk can be
    trailing.resize(stream.size() + 2 * counts_chunk, 0x5a);

    struct Case {
        const char *what;
        const char *var;
        hsize_t row;
        Bytes stream;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"a gigabyte of zeros in the counts chunk from scan 32", "counts", 32, zeros_stream(size_t{1} << 30),
         "variable \"counts\": the compressed chunk from scan 32 does not hold one chunk"},
        {"half a chunk of counts", "counts", 0, zeros_stream(counts_chunk / 2),
         "variable \"counts\": the compressed chunk from scan 0 does not hold one chunk"},
        {"a sound stream with two chunks' worth of bytes after it", "counts", 64, trailing,
         "variable \"counts\": the compressed chunk from scan 64 does not hold one chunk"},
        {"64 MiB of zeros in a chunk of scan_msec", "scan_msec", 0, zeros_stream(size_t{64} << 20),
         "variable \"scan_msec\": the compressed chunk from scan 0 does not hold one chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scene = s.dir + "/damaged.nc", product = s.dir + "/p.nc";
        rechunked_copy(s.scene, scene, 32, 8, 1285, false);
        replace_chunk(scene, c.var, c.row, c.stream);
        CliRun r = quorvane("process -q '" + scene + "' --out '" + product + "' --cal '" + s.legacy + "'", s.dir);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("scene " + scene + ": " + c.message), std::string::npos) << r.err;
        EXPECT_FALSE(exists(product));
        // HDF5's own decoder would have followed the gigabyte stream.
        EXPECT_LT(children_peak_mb(), 256);
    }
}

TEST(SceneChunks, SoundScenesOfOtherChunkShapesAndWithAChecksumPass)
{
    Scene s = synth("--scans 70");
    struct Case {
        const char *what;
        size_t scans, bands, pixels;
        bool fletcher;
    };
    const Case cases[] = {
        {"1 scan x 8 bands x 1285 pixels", 1, 8, 1285, false},
        {"16 scans x 3 bands x 500 pixels: partial chunks at every edge", 16, 3, 500, false},
        {"32 scans x 8 bands x 1285 pixels with a Fletcher-32 checksum", 32, 8, 1285, true},
    };
    CliRun reference = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/reference.nc' --cal '" +
                                    s.legacy + "'",
                                s.dir);
    ASSERT_EQ(reference.status, 0) << reference.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scene = s.dir + "/rechunked.nc", product = s.dir + "/p.nc";
        rechunked_copy(s.scene, scene, c.scans, c.bands, c.pixels, c.fletcher);
        CliRun r = quorvane("process -q '" + scene + "' --out '" + product + "' --cal '" + s.legacy + "'", s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        Nc a(s.dir + "/reference.nc"), b(product);
        ASSERT_TRUE(a.ok() && b.ok());
        for (const char *var : {"radiance_band1", "radiance_band8"}) {
            const std::vector<float> x = a.values<float>(var), y = b.values<float>(var);
            ASSERT_FALSE(x.empty()) << var;
            EXPECT_TRUE(x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0)
                << var;
        }
        std::remove(product.c_str());
    }
}

}  // namespace
