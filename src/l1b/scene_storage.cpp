// HDF5 side of the scene checks; see scene_storage.h.  The file is opened
// and closed here before netCDF opens it, so the two libraries never hold
// it at once.
#include "scene_storage.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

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

// The dataset of a netCDF variable, or -1 when the file has none.
hid_t open_variable(hid_t file, std::string name)
{
    // A variable named like a dimension it is not the coordinate of is
    // stored under this prefix; the plain name is then the dimension's.
    const std::string renamed = "_nc4_non_coord_" + name;
    if (H5Lexists(file, renamed.c_str(), H5P_DEFAULT) > 0) name = renamed;
    if (H5Lexists(file, name.c_str(), H5P_DEFAULT) <= 0) return -1;
    return H5Dopen2(file, name.c_str(), H5P_DEFAULT);
}

// A variable's dataset with its dataspace and creation properties.
struct Variable {
    Variable(hid_t file, const std::string &name)
        : ds(open_variable(file, name), H5Dclose), space(ds.ok() ? H5Dget_space(ds.get()) : -1, H5Sclose),
          dcpl(ds.ok() ? H5Dget_create_plist(ds.get()) : -1, H5Pclose)
    {
    }
    bool ok() const { return ds.ok() && space.ok() && dcpl.ok(); }
    Handle ds, space, dcpl;
};

// The scene for HDF5, read-only, or -1.  Without file locks: a file system
// without them (some network mounts) must not make a good scene look
// unreadable.  netCDF reports the causes of failures; HDF5's own error
// stack would only repeat them, so it is turned off.  A scene this process
// holds open through netCDF already (another reader of it) is open with
// HDF5's default locking, and HDF5 opens it again only with that.
hid_t open_scene_file(const std::string &path)
{
    watch_hdf5_failures();
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.ok()) return -1;
    H5Pset_file_locking(fapl.get(), false, true);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get());
    return file >= 0 ? file : H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
}

long first_unstored_row(hid_t file, const std::string &name)
{
    const Variable v(file, name);
    if (!v.ok()) return -2;
    const Handle &ds = v.ds, &space = v.space, &dcpl = v.dcpl;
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

// The size a chunk's deflate stream must inflate to, from the dataset's
// filters in the order they apply on writing: the chunk's bytes, and 4 more
// for a Fletcher-32 checksum before deflate; 0 when the dataset is not
// deflated or another filter before deflate leaves the size open.  `bit`
// receives deflate's bit in a chunk's filter mask (set: deflate skipped).
size_t inflated_size(hid_t dcpl, size_t chunk_bytes, unsigned &bit)
{
    const int n = H5Pget_nfilters(dcpl);
    size_t size = chunk_bytes;
    for (int i = 0; i < n && i < 32; ++i) {
        unsigned flags = 0, config = 0, cd[16];
        size_t ncd = 16;
        char name[32];
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config);
        if (id == H5Z_FILTER_DEFLATE) {
            bit = 1u << i;
            return size;
        }
        if (id == H5Z_FILTER_FLETCHER32)
            size += 4;
        else if (id != H5Z_FILTER_SHUFFLE)
            return 0;
    }
    return 0;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A chunk's stored bytes, not zeroed first (they are read over at once).
struct Stream {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};

// Index of the first of `streams` that does not inflate to exactly `size`
// bytes (into a buffer of that size: a longer stream stops at its end), or
// streams.size(); a stream that is not valid deflate counts as sound here.
// Spread over `threads` threads, this one included.

size_t first_misinflated(const std::vector<Stream> &streams, size_t size, unsigned threads)
{
    std::atomic<size_t> next{0}, first{streams.size()};
    auto work = [&] {
        std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
        std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
        if (!d || !out) return;  // no memory for them: left to the reads
        for (size_t i = next++; i < streams.size() && i < first.load(); i = next++) {
            size_t used = 0, got = 0;
            const libdeflate_result r = libdeflate_zlib_decompress_ex(
                d.get(), streams[i].bytes.get(), streams[i].size, out.get(), size, &used, &got);
            if (r == LIBDEFLATE_INSUFFICIENT_SPACE || (r == LIBDEFLATE_SUCCESS && got != size)) {
                size_t seen = first.load();
                while (i < seen && !first.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };
    // A chunk of more than 64 MiB (a whole scene in one, say) is inflated on
    // one thread: one buffer of its size, as HDF5's own read would take.
    if (size > (size_t{64} << 20)) threads = 1;
    std::vector<std::thread> helpers;
    const size_t total = std::min<size_t>(std::max(threads, 1u), streams.size());
    for (size_t t = 1; t < total; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // no more threads to be had: the ones there do the rest
        }
    }
    work();
    for (std::thread &t : helpers) t.join();
    return first.load();
}

long first_misinflated_row(hid_t file, const std::string &name, long rows, unsigned threads)
{
    if (rows == -2) return -1;
    const Variable v(file, name);
    if (!v.ok()) return -2;
    const Handle &ds = v.ds, &space = v.space, &dcpl = v.dcpl;
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -1;
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 1 || rank > 8) return -2;
    hsize_t dims[8], chunk[8];
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (H5Pget_chunk(dcpl.get(), rank, chunk) != rank) return -2;
    size_t chunk_bytes = H5Tget_size(Handle(H5Dget_type(ds.get()), H5Tclose).get());
    for (int k = 0; k < rank; ++k) {
        // HDF5 holds no chunk of 4 GiB or more; a larger claim is left to it.
        if (chunk[k] == 0 || chunk_bytes > (size_t{1} << 32) / chunk[k]) return -2;
        chunk_bytes *= chunk[k];
    }
    unsigned bit = 0;
    const size_t want = inflated_size(dcpl.get(), chunk_bytes, bit);
    if (want == 0) return -1;
    // No deflate stream of `want` bytes is longer than this (deflate's own
    // bound, a checksum after it and some slack): a stored chunk beyond it is
    // not a deflated chunk of this dataset.
    const size_t longest = want + want / 1000 + 4096;
    const hsize_t last = rows < 0 ? dims[0] : std::min<hsize_t>(static_cast<hsize_t>(rows), dims[0]);

    // Chunks in storage order of their first row, a batch of stored bytes at
    // a time, so that what is held stays small beside the scene.
    constexpr size_t kBatchBytes = size_t{32} << 20;
    std::vector<Stream> streams;
    std::vector<hsize_t> first_rows;
    size_t held = 0;
    auto check = [&]() -> long {
        const size_t bad = first_misinflated(streams, want, threads);
        const long row = bad < streams.size() ? static_cast<long>(first_rows[bad]) : -1;
        streams.clear();
        first_rows.clear();
        held = 0;
        return row;
    };
    hsize_t offset[8] = {};
    for (hsize_t row = 0; row < last; row += chunk[0]) {
        offset[0] = row;
        for (int k = 1; k < rank; ++k) offset[k] = 0;
        for (;;) {
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t stored = 0;
            if (H5Dget_chunk_info_by_coord(ds.get(), offset, &mask, &addr, &stored) < 0) return -2;
            if (addr != HADDR_UNDEF && (mask & bit) == 0) {
                if (stored > longest) {
                    // Earlier chunks of the batch first: the first row is named.
                    const long earlier = check();
                    return earlier >= 0 ? earlier : static_cast<long>(row);
                }
                Stream chunk_stream;
                chunk_stream.size = static_cast<size_t>(stored);
                chunk_stream.bytes.reset(new (std::nothrow)
                                             unsigned char[chunk_stream.size > 0 ? chunk_stream.size : 1]);
                if (!chunk_stream.bytes) return -2;  // no memory for it: left to the reads
                uint32_t filters = 0;
                if (H5Dread_chunk(ds.get(), H5P_DEFAULT, offset, &filters, chunk_stream.bytes.get()) < 0)
                    return -2;
                held += chunk_stream.size;
                streams.push_back(std::move(chunk_stream));
                first_rows.push_back(row);
                if (held >= kBatchBytes) {
                    const long bad = check();
                    if (bad >= 0) return bad;
                }
            }
            // Next chunk of this row of chunks (dimensions 1 .. rank-1).
            int k = rank - 1;
            for (; k >= 1; --k) {
                offset[k] += chunk[k];
                if (offset[k] < dims[k]) break;
                offset[k] = 0;
            }
            if (k < 1) break;
        }
    }
    return check();
}


// ---------------------------------------------------------------- storage

// Walks every link and object of the file, keeping the first refusal.
struct StorageWalk {
    std::string refusal;
    StorageRules rules = StorageRules::kScene;
};

std::string object_name(const char *name) { return std::string(name[0] == '.' && !name[1] ? "/" : name); }

// Visible name of a variable: netCDF's prefix for a variable named like a
// dimension it is not the coordinate of is dropped.
std::string variable_name(const char *name)
{
    std::string n = name;
    const std::string prefix = "_nc4_non_coord_";
    const size_t slash = n.rfind('/');
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    if (n.compare(at, prefix.size(), prefix) == 0) n.erase(at, prefix.size());
    return n;
}

herr_t check_attribute(hid_t loc, const char *name, const H5A_info_t *info, void *data)
{
    auto &walk = *static_cast<std::pair<StorageWalk *, std::string> *>(data);
    // A variable-length string keeps its text on the global heap, where its
    // size is not what is stored here: a scene holds none (its text is
    // fixed-length), so its size needs no reading.
    if (walk.first->rules == StorageRules::kScene) {
        Handle attr(H5Aopen(loc, name, H5P_DEFAULT), H5Aclose);
        Handle type(attr.ok() ? H5Aget_type(attr.get()) : -1, H5Tclose);
        if (type.ok() && H5Tis_variable_str(type.get()) > 0) {
            walk.first->refusal = "attribute \"" + std::string(name) + "\" of " + walk.second +
                                  " is a variable-length string; a scene's text attributes are fixed-length";
            return 1;
        }
    }
    hsize_t bytes = info->data_size;
    if (bytes > kMaxSceneAttributeBytes) {
        walk.first->refusal = "attribute \"" + std::string(name) + "\" of " + walk.second + " holds " +
                              std::to_string(bytes) + " bytes; a scene's attributes hold at most " +
                              std::to_string(kMaxSceneAttributeBytes);
        return 1;
    }
    return 0;
}

// The filter pipeline a scene may use: Fletcher-32 and shuffle (in either
// order, each at most once), then deflate at most once, last.  "" when
// `dcpl`'s is one of them, else its description.
std::string filter_refusal(hid_t dcpl)
{
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0) return "a filter pipeline that cannot be read";
    bool shuffle = false, fletcher = false, deflate = false;
    std::string pipeline;
    bool bad = n > 3;
    for (int i = 0; i < n && i < 32; ++i) {
        unsigned flags = 0, config = 0, cd[16];
        size_t ncd = 16;
        char name[64] = {};
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config);
        const char *what = id == H5Z_FILTER_DEFLATE     ? "deflate"
                           : id == H5Z_FILTER_SHUFFLE   ? "shuffle"
                           : id == H5Z_FILTER_FLETCHER32 ? "fletcher32"
                                                         : nullptr;
        pipeline += (i ? ", " : "") + (what ? std::string(what) : "filter " + std::to_string(id));
        if (deflate || !what) bad = true;  // nothing after deflate, nothing unknown
        bool &seen = id == H5Z_FILTER_DEFLATE ? deflate : id == H5Z_FILTER_SHUFFLE ? shuffle : fletcher;
        if (what && seen) bad = true;
        if (what) seen = true;
    }
    return bad ? pipeline : "";
}

std::string dataset_refusal(hid_t ds, const std::string &name, StorageRules rules)
{
    const std::string var = "variable \"" + variable_name(name.c_str()) + "\"";
    Handle dcpl(H5Dget_create_plist(ds), H5Pclose), space(H5Dget_space(ds), H5Sclose);
    if (!dcpl.ok() || !space.ok()) return var + ": storage cannot be examined";
    const int external = H5Pget_external_count(dcpl.get());
    if (external != 0)
        return var + ": values stored in " + (external > 0 ? std::to_string(external) : "some") +
               " external file(s); a scene holds its own data";
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout == H5D_VIRTUAL) return var + ": a virtual dataset (values from other datasets or files)";
    if (layout != H5D_CHUNKED && layout != H5D_CONTIGUOUS && layout != H5D_COMPACT)
        return var + ": a storage layout this program does not read";
    if (rules == StorageRules::kAnyFile) return "";
    const std::string filters = filter_refusal(dcpl.get());
    if (!filters.empty())
        return var + ": filter pipeline " + filters +
               "; a scene's variables use shuffle, then deflate (and optionally a Fletcher-32 checksum)";
    if (layout == H5D_CHUNKED) {
        const int rank = H5Sget_simple_extent_ndims(space.get());
        if (rank < 0 || rank > 32) return var + ": storage cannot be examined";
        hsize_t dims[32], chunk[32];
        H5Sget_simple_extent_dims(space.get(), dims, nullptr);
        if (H5Pget_chunk(dcpl.get(), rank, chunk) != rank) return var + ": storage cannot be examined";
        for (int k = 0; k < rank; ++k)
            if (chunk[k] > std::max<hsize_t>(dims[k], 1))
                return var + ": chunks of " + std::to_string(chunk[k]) + " along dimension " + std::to_string(k) +
                       ", which has " + std::to_string(dims[k]) + "; a chunk is no larger than the variable";
    }
    return "";
}

herr_t check_link(hid_t group, const char *name, const H5L_info_t *info, void *data)
{
    auto &walk = *static_cast<StorageWalk *>(data);
    if (info->type != H5L_TYPE_HARD) {
        const char *kind = info->type == H5L_TYPE_SOFT       ? "a soft link"
                           : info->type == H5L_TYPE_EXTERNAL ? "an external link (to another file)"
                                                             : "a user-defined link";
        walk.refusal = "\"" + object_name(name) + "\" is " + kind + "; a scene holds only its own objects";
        return 1;
    }
    H5O_info_t oi;
    if (H5Oget_info_by_name2(group, name, &oi, H5O_INFO_BASIC | H5O_INFO_NUM_ATTRS, H5P_DEFAULT) < 0) {
        walk.refusal = "object \"" + object_name(name) + "\" cannot be examined";
        return 1;
    }
    Handle obj(H5Oopen(group, name, H5P_DEFAULT), H5Oclose);
    if (!obj.ok()) {
        walk.refusal = "object \"" + object_name(name) + "\" cannot be opened";
        return 1;
    }
    if (oi.type == H5O_TYPE_DATASET) {
        walk.refusal = dataset_refusal(obj.get(), name, walk.rules);
        if (!walk.refusal.empty()) return 1;
    }
    std::pair<StorageWalk *, std::string> at{&walk, "\"" + object_name(name) + "\""};
    if (oi.num_attrs > 0 &&
        H5Aiterate2(obj.get(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, check_attribute, &at) < 0 &&
        walk.refusal.empty())
        walk.refusal = "the attributes of \"" + object_name(name) + "\" cannot be examined";
    return walk.refusal.empty() ? 0 : 1;
}

}  // namespace

std::string storage_refusal(const std::string &path, StorageRules rules)
{
    Handle file(open_scene_file(path), H5Fclose);
    if (!file.ok()) return "";
    StorageWalk walk;
    walk.rules = rules;
    std::pair<StorageWalk *, std::string> root{&walk, "the file"};
    if (H5Aiterate2(file.get(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, check_attribute, &root) < 0 &&
        walk.refusal.empty())
        return "the file's attributes cannot be examined";
    if (!walk.refusal.empty()) return walk.refusal;
    // Every link of every group, without following any but hard links.
    if (H5Lvisit(file.get(), H5_INDEX_NAME, H5_ITER_NATIVE, check_link, &walk) < 0 && walk.refusal.empty())
        return "the file's groups cannot be examined";
    return walk.refusal;
}

namespace {

thread_local bool g_memory_failed = false;

herr_t note_memory_error(unsigned, const H5E_error2_t *e, void *data)
{
    if (e->maj_num == H5E_RESOURCE || e->min_num == H5E_CANTALLOC || e->min_num == H5E_NOSPACE)
        *static_cast<bool *>(data) = true;
    return 0;
}

// HDF5 calls this when one of its API calls fails, with the error stack as
// it was (netCDF's clean-up calls clear it before netCDF returns).  Prints
// nothing: netCDF and the reader report the failure.
herr_t on_hdf5_failure(hid_t stack, void *)
{
    bool found = false;
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, note_memory_error, &found);
    if (found) g_memory_failed = true;
    return 0;
}

}  // namespace

void watch_hdf5_failures()
{
    H5Eset_auto2(H5E_DEFAULT, on_hdf5_failure, nullptr);
    g_memory_failed = false;
}

void forget_hdf5_failures() { g_memory_failed = false; }

bool hdf5_out_of_memory()
{
    const bool failed = g_memory_failed;
    g_memory_failed = false;
    if (failed) return true;
    // With no memory left HDF5 may fail before it can record why: a read
    // fails as damage would.  If a block a few times the size of what the
    // read needed (a chunk, the chunk cache, the inflate state) cannot be
    // had either, memory it was.
    constexpr size_t kProbeBytes = size_t{32} << 20;
    void *probe = std::malloc(kProbeBytes);
    std::free(probe);
    return probe == nullptr;
}

namespace {
}  // namespace

std::vector<long> first_misinflated_rows(const std::string &path, const std::vector<std::string> &names,
                                         const std::vector<long> &rows, unsigned threads)
{
    std::vector<long> found(names.size(), -2);
    Handle file(open_scene_file(path), H5Fclose);
    if (!file.ok()) return found;
    for (size_t i = 0; i < names.size(); ++i)
        found[i] = first_misinflated_row(file.get(), names[i], i < rows.size() ? rows[i] : -1, threads);
    return found;
}

std::vector<long> first_unstored_rows(const std::string &path, const std::vector<std::string> &names)
{
    std::vector<long> rows(names.size(), -2);
    Handle file(open_scene_file(path), H5Fclose);
    if (!file.ok()) return rows;
    for (size_t i = 0; i < names.size(); ++i) rows[i] = first_unstored_row(file.get(), names[i]);
    return rows;
}

}  // namespace quorvane::cli
