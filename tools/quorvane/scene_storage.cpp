// HDF5 side of the scene checks; see scene_storage.h.  The file is opened
// and closed here before netCDF opens it, so the two libraries never hold
// it at once.
#include "scene_storage.h"

#include <hdf5.h>

#include <algorithm>

namespace quorvane::cli {
namespace {

// Closes an HDF5 identifier with the matching call on every path out.
class Handle {
public:
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle()
    {
        if (id_ >= 0) close_(id_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

long first_unstored_row(hid_t file, std::string name)
{
    // A variable named like a dimension it is not the coordinate of is
    // stored under this prefix; the plain name is then the dimension's.
    const std::string renamed = "_nc4_non_coord_" + name;
    if (H5Lexists(file, renamed.c_str(), H5P_DEFAULT) > 0) name = renamed;
    if (H5Lexists(file, name.c_str(), H5P_DEFAULT) <= 0) return -2;
    Handle ds(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!ds.ok()) return -2;
    Handle space(H5Dget_space(ds.get()), H5Sclose);
    Handle dcpl(H5Dget_create_plist(ds.get()), H5Pclose);
    if (!space.ok() || !dcpl.ok()) return -2;
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 1 || rank > 8) return -2;
    hsize_t dims[8];
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    hsize_t total = 1;
    for (int k = 0; k < rank; ++k) total *= dims[k];
    if (total == 0) return -1;

    switch (H5Pget_layout(dcpl.get())) {
    case H5D_COMPACT:
        return -1;
    case H5D_CONTIGUOUS: {
        // Allocated whole on the first write, or not at all.
        const size_t elem = H5Tget_size(Handle(H5Dget_type(ds.get()), H5Tclose).get());
        return H5Dget_storage_size(ds.get()) >= total * elem ? -1 : 0;
    }
    case H5D_CHUNKED: {
        hsize_t chunk[8];
        if (H5Pget_chunk(dcpl.get(), rank, chunk) != rank) return -2;
        // Chunks per block of rows, and blocks along the scan dimension.
        hsize_t per_block = 1;
        for (int k = 1; k < rank; ++k) per_block *= (dims[k] + chunk[k] - 1) / chunk[k];
        const hsize_t blocks = (dims[0] + chunk[0] - 1) / chunk[0];
        hsize_t stored = 0;
        if (H5Dget_num_chunks(ds.get(), space.get(), &stored) < 0) return -2;
        if (stored >= blocks * per_block) return -1;
        // Fewer chunks than the extent needs: count the stored ones per block
        // (bounded by the chunks actually in the file, not by the extent).
        std::vector<hsize_t> starts;
        starts.reserve(static_cast<size_t>(stored));
        for (hsize_t i = 0; i < stored; ++i) {
            hsize_t offset[8];
            unsigned mask = 0;
            haddr_t addr = 0;
            hsize_t size = 0;
            if (H5Dget_chunk_info(ds.get(), space.get(), i, offset, &mask, &addr, &size) < 0) return -2;
            starts.push_back(offset[0] / chunk[0]);
        }
        std::sort(starts.begin(), starts.end());
        hsize_t block = 0;
        for (size_t i = 0; i < starts.size();) {
            if (starts[i] != block) break;
            size_t j = i;
            while (j < starts.size() && starts[j] == block) ++j;
            if (j - i < per_block) break;
            ++block;
            i = j;
        }
        return static_cast<long>(block * chunk[0]);
    }
    default:
        return -2;
    }
}

}  // namespace

std::vector<long> first_unstored_rows(const std::string &path, const std::vector<std::string> &names)
{
    std::vector<long> rows(names.size(), -2);
    // netCDF reports the causes; HDF5's own error stack would only repeat them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Read-only, without file locks: a file system without them (some network
    // mounts) must not make a good scene look unreadable.
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.ok()) return rows;
    H5Pset_file_locking(fapl.get(), false, true);
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()), H5Fclose);
    if (!file.ok()) return rows;
    for (size_t i = 0; i < names.size(); ++i) rows[i] = first_unstored_row(file.get(), names[i]);
    return rows;
}

}  // namespace quorvane::cli
