// Which scans of a Level-1A scene have their data stored, read from the
// HDF5 storage layer under the netCDF-4 file (chunk index, contiguous
// allocation).  Lets the reader refuse a dimension the file does not back
// before it allocates anything sized by that dimension.
#ifndef QUORVANE_SCENE_STORAGE_H
#define QUORVANE_SCENE_STORAGE_H

#include <string>
#include <vector>

namespace quorvane::cli {

// Attributes of a scene hold at most this many bytes each (a title, a
// history, a platform name); a longer one is refused before netCDF reads
// any, so no attribute of the file decides how much memory is taken.
constexpr size_t kMaxSceneAttributeBytes = 65536;

// Examines how the HDF5 file at `path` stores its objects, before netCDF
// or any read of data sees it.  Returns "" when the file is as this
// program writes scenes, else what refuses it, naming the object: a link
// that is not a hard link inside the file (external, soft, user-defined:
// HDF5 would open whatever file it names), a dataset with external storage
// (its values would come from a raw file named in the scene) or a virtual
// layout (values from other datasets or files), a filter pipeline other
// than Fletcher-32 and shuffle, then deflate (each optional, each once),
// chunks larger along some dimension than the dataset's extent (an
// unlimited dimension with gigabyte chunks), or an attribute over
// kMaxSceneAttributeBytes.  A file HDF5 cannot open gives "" too: netCDF
// then reports the cause.  No file but `path` is opened.
// For a file that is not read as a scene (`info` on a product or any
// netCDF-4 file), kAnyFile applies only the rules on links, external or
// virtual storage and attribute sizes.
enum class StorageRules { kScene, kAnyFile };
std::string storage_refusal(const std::string &path, StorageRules rules = StorageRules::kScene);

// Has HDF5 note, silently, on each thread, whether a failed call failed
// for want of memory (an allocation, or a filter's buffer); netCDF turns
// HDF5's own reporting off when it starts, so this is called again after
// nc_open.  hdf5_out_of_memory() tells whether one did since it was last
// asked, or whether 32 MiB cannot be had now (HDF5 without memory may not
// record why), so that a read failure is not blamed on the scene.
// forget_hdf5_failures() starts afresh before a read.
void watch_hdf5_failures();
void forget_hdf5_failures();
bool hdf5_out_of_memory();

// For each dataset of `names` in the HDF5 file at `path`, the first index
// along dimension 0 (the scan) whose values are not stored: a block of rows is stored when
// every chunk covering it exists; a contiguous dataset when its whole extent
// is allocated; a compact one always.  Returns -1 when every row is stored,
// and -2 when the file or dataset cannot be examined this way (the netCDF
// checks then report the cause).  Rows inside a stored chunk that were never
// written hold fill values; the reader finds those.
std::vector<long> first_unstored_rows(const std::string &path, const std::vector<std::string> &names);

// For each dataset of `names` whose chunks are deflated, over its rows
// [0, rows[i]) (all of them when rows[i] is -1; none when -2): the first row
// of the first stored chunk whose deflate stream does not inflate to
// exactly the size the chunk has at that stage of its filters.  HDF5's
// decoder follows a stream as far as it goes, growing its buffer without
// limit, and then reads the chunk back at its own size: a chunk of a few
// megabytes could take gigabytes of memory and pass as sound (a
// "compression bomb").  -1 when every chunk inflates to its size or the
// dataset is not deflated (the pipeline itself is checked by
// storage_refusal); -2 when the dataset cannot be examined this way (the
// netCDF reads then report the cause).  A stream that is not valid deflate
// is left to those reads too: zlib refuses it without harm.  Each stored chunk
// is read once (HDF5, on this thread) and inflated into a buffer of its
// size, never more (libdeflate, on up to `threads` threads).
std::vector<long> first_misinflated_rows(const std::string &path, const std::vector<std::string> &names,
                                         const std::vector<long> &rows, unsigned threads);

}  // namespace quorvane::cli

#endif
