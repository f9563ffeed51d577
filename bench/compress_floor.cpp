// The one-core compression floor of a product: the time libdeflate takes to
// encode every chunk of its 2-D variables (64 scans x all pixels, HDF5's
// shuffle then deflate at --deflate's level) on one thread, the values read
// from the product beforehand.  The main job cannot store its product in
// less CPU time than this; scripts/bench.sh sets the main job's times
// against it, measured in the same run.
//   quorvane_compress_floor PRODUCT.nc [LEVEL] [REPEATS]
// Prints "floor SECONDS chunks N bytes RAW STORED" (best of REPEATS).
#include "chunk_codec.h"

#include <netcdf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunkRows = 64;  // the product's chunk rows

struct Plane {
    size_t element_bytes;
    std::vector<unsigned char> values;  // [scan][pixel]
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PRODUCT.nc [LEVEL] [REPEATS]\n", argv[0]);
        return 2;
    }
    const int level = argc > 2 ? std::atoi(argv[2]) : 1;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    int nc, nvars;
    if (nc_open(argv[1], NC_NOWRITE, &nc) != NC_NOERR) {
        std::fprintf(stderr, "%s: not a readable netCDF file\n", argv[1]);
        return 1;
    }
    nc_inq_nvars(nc, &nvars);
    std::vector<Plane> planes;
    size_t rows = 0, cols = 0;
    for (int v = 0; v < nvars; ++v) {
        int ndims, dims[NC_MAX_VAR_DIMS];
        nc_type t;
        nc_inq_var(nc, v, nullptr, &t, &ndims, dims, nullptr);
        if (ndims != 2 || (t != NC_FLOAT && t != NC_UBYTE)) continue;
        nc_inq_dimlen(nc, dims[0], &rows);
        nc_inq_dimlen(nc, dims[1], &cols);
        Plane p{t == NC_FLOAT ? 4u : 1u, {}};
        p.values.resize(rows * cols * p.element_bytes);
        if (nc_get_var(nc, v, p.values.data()) != NC_NOERR) {
            std::fprintf(stderr, "%s: variable %d unreadable\n", argv[1], v);
            return 1;
        }
        planes.push_back(std::move(p));
    }
    nc_close(nc);
    // Chunks as the writer fills them: rows past the end are zeros.
    const size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    std::vector<unsigned char> chunk;
    std::vector<uint8_t> out;
    double best = 1e30;
    size_t raw = 0, stored = 0;
    for (int r = 0; r < repeats; ++r) {
        double seconds = 0;
        raw = stored = 0;
        for (const Plane &p : planes) {
            const size_t row_bytes = cols * p.element_bytes, chunk_bytes = kChunkRows * row_bytes;
            quorvane::cli::ChunkFilters f;
            f.element_bytes = p.element_bytes;
            f.shuffle = level > 0;
            f.deflate = level;
            for (size_t c = 0; c < chunks; ++c) {
                chunk.assign(chunk_bytes, 0);
                const size_t first = c * kChunkRows, n = std::min(kChunkRows, rows - first);
                std::copy_n(p.values.data() + first * row_bytes, n * row_bytes, chunk.data());
                const auto t0 = std::chrono::steady_clock::now();
                quorvane::cli::encode_chunk(chunk.data(), chunk_bytes, f, out);
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                raw += chunk_bytes;
                stored += out.size();
            }
        }
        best = std::min(best, seconds);
    }
    std::printf("floor %.4f chunks %zu bytes %zu %zu\n", best, chunks * planes.size(), raw, stored);
    return 0;
}
