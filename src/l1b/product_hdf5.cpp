/*
 * Reopens an existing HDF5 file and writes to its datasets through HDF5 itself. open() finds a
 * dataset by name, records its type, chunk length and filters in sets_, and returns its index
 * there, which the write calls take as d. close() ends the datasets before the file and reports
 * failures; it leaves the handles at -1, so that the destructor then finds nothing to close.
 */
#include "product_hdf5.h"

#include "errors.h"

#include <hdf5.h>

namespace quorvane::cli {

static_assert(sizeof(hid_t) == sizeof(long long), "HDF5 handles held as long long");

namespace {

// At exit HDF5 closes the files still open.  A file whose close failed (the
// disk full, the file-size limit reached) stays on its list, and closing it
// again there crashes the process after its error message.  The program
// closes its files itself, so that clean-up is off, before HDF5's first call.
[[maybe_unused]] const bool kNoCleanupAtExit = [] { return H5dont_atexit() >= 0; }();

}  // namespace

void quiet_hdf5_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

Hdf5Product::Hdf5Product(const std::string &path) : path_(path)
{
    quiet_hdf5_errors();
    file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file_ < 0) fail("cannot reopen for the chunk writes");
}

Hdf5Product::~Hdf5Product()
{
    for (Set &s : sets_) {
        if (s.type >= 0) H5Tclose(s.type);
        if (s.id >= 0) H5Dclose(s.id);
    }
    if (file_ >= 0) H5Fclose(file_);
}

void Hdf5Product::fail(const std::string &what) const { throw Error(kExitOutput, "product " + path_ + ": " + what); }

int Hdf5Product::open(const std::string &name)
{
    Set s;
    s.name = name;
    s.id = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
    if (s.id < 0) fail("variable " + name + " not found by HDF5");
    sets_.push_back(s);  // closed by the destructor from here on
    // Taken only after the push_back, which may move the elements. For the same reason callers get
    // an index and not a pointer: it stays good when later calls add datasets.
    Set &d = sets_.back();
    d.type = H5Dget_type(d.id);
    if (d.type < 0) fail("type of " + name);
    d.filters.element_bytes = H5Tget_size(d.type);
    hid_t dcpl = H5Dget_create_plist(d.id);
    if (dcpl < 0) fail("creation properties of " + name);
    bool ok = true;
    if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
        hsize_t dims[2] = {0, 0};
        // The call returns the dataset's rank, so a 1-D dataset passes too and leaves dims[1] at
        // 0. A dataset that is not chunked skips this block and keeps chunk_rows 0.
        ok = H5Pget_chunk(dcpl, 2, dims) >= 1;
        d.chunk_rows = static_cast<size_t>(dims[0]);
        int n = H5Pget_nfilters(dcpl);
        for (int k = 0; ok && k < n; ++k) {
            unsigned flags = 0, cd[8] = {};
            size_t ncd = 8;
            H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags, &ncd, cd, 0, nullptr, nullptr);
            // Filters come in the order they are applied. Shuffle then deflate 4 gives shuffle =
            // true, deflate = 4; deflate before shuffle, or either of them twice, is refused.
            if (id == H5Z_FILTER_SHUFFLE && !d.filters.shuffle && d.filters.deflate == 0)
                d.filters.shuffle = true;
            else if (id == H5Z_FILTER_DEFLATE && d.filters.deflate == 0 && ncd >= 1 && cd[0] >= 1 && cd[0] <= 9)
                d.filters.deflate = static_cast<int>(cd[0]);
            else
                ok = false;
        }
    }
    H5Pclose(dcpl);
    if (!ok) throw Error(kExitInternal, "product " + path_ + ": variable " + name + " has filters the writer cannot apply");
    return static_cast<int>(sets_.size() - 1);
}

bool Hdf5Product::write_chunk(int d, size_t row, const std::vector<uint8_t> &encoded)
{
    const Set &s = sets_[static_cast<size_t>(d)];
    hsize_t offset[2] = {static_cast<hsize_t>(row), 0};
    // The 0 is the filter mask: no filter was skipped, so readers undo the dataset's whole
    // pipeline.
    return H5Dwrite_chunk(s.id, H5P_DEFAULT, 0, offset, encoded.size(), encoded.data()) >= 0;
}

bool Hdf5Product::extend(int d, size_t rows)
{
    const Set &s = sets_[static_cast<size_t>(d)];
    hid_t space = H5Dget_space(s.id);
    if (space < 0) return false;
    hsize_t dims[2] = {0, 0};
    const int rank = H5Sget_simple_extent_ndims(space);
    const bool ok = rank >= 1 && rank <= 2 && H5Sget_simple_extent_dims(space, dims, nullptr) == rank;
    H5Sclose(space);
    if (!ok) return false;
    // Only the first length changes; a second one keeps the value just read.
    dims[0] = static_cast<hsize_t>(rows);
    return H5Dset_extent(s.id, dims) >= 0;
}

bool Hdf5Product::write_all(int d, const void *values)
{
    const Set &s = sets_[static_cast<size_t>(d)];
    return H5Dwrite(s.id, s.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
}

bool Hdf5Product::close()
{
    bool ok = true;
    for (Set &s : sets_) {
        H5Tclose(s.type);
        s.type = -1;
        // The close stands before "&& ok", so it still runs after an earlier failure.
        ok = H5Dclose(s.id) >= 0 && ok;
        s.id = -1;
    }
    ok = H5Fclose(file_) >= 0 && ok;
    file_ = -1;
    return ok;
}

}  // namespace quorvane::cli
