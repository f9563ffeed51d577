// The HDF5 side of the product writer: the file netCDF defined, reopened
// with HDF5 so that chunks compressed elsewhere (chunk_codec.h) are stored
// as they are with H5Dwrite_chunk.  Serial: one thread at a time.
#ifndef QUORVANE_PRODUCT_HDF5_H
#define QUORVANE_PRODUCT_HDF5_H

#include "chunk_codec.h"

#include <string>
#include <vector>

namespace quorvane::cli {

// HDF5 keeps per thread whether it prints its error stack: off for the
// calling thread, whose failures the program reports in its own words.
void quiet_hdf5_errors();

class Hdf5Product {
public:
    // Opens `path` for writing; throws Error(kExitOutput).
    explicit Hdf5Product(const std::string &path);
    ~Hdf5Product();  // closes what is open, reporting nothing
    Hdf5Product(const Hdf5Product &) = delete;
    Hdf5Product &operator=(const Hdf5Product &) = delete;

    // Opens the dataset of netCDF variable `name`; returns its handle for
    // the calls below.  `chunk_rows` and the filters are the dataset's own,
    // read from its creation properties; a filter other than shuffle and
    // deflate throws Error(kExitInternal).
    int open(const std::string &name);
    const ChunkFilters &filters(int d) const { return sets_[static_cast<size_t>(d)].filters; }
    size_t chunk_rows(int d) const { return sets_[static_cast<size_t>(d)].chunk_rows; }

    // Stores the encoded chunk whose first row is `row` (a multiple of
    // chunk_rows).  False when HDF5 fails (the caller names the variable).
    bool write_chunk(int d, size_t row, const std::vector<uint8_t> &encoded);
    // Sets the dataset's length along its first dimension to `rows` (the
    // unlimited scan dimension); false when HDF5 fails.
    bool extend(int d, size_t rows);
    // Writes the whole of a 1-D dataset from memory of its own type; false
    // when HDF5 fails.
    bool write_all(int d, const void *values);
    // Closes the datasets and the file; false when HDF5 fails.
    bool close();

private:
    struct Set {
        long long id = -1, type = -1;
        std::string name;
        ChunkFilters filters;
        size_t chunk_rows = 0;
    };
    void fail(const std::string &what) const;

    std::string path_;
    long long file_ = -1;
    std::vector<Set> sets_;
};

}  // namespace quorvane::cli

#endif
