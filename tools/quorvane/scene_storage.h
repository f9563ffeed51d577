// Which scans of a Level-1A scene have their data stored, read from the
// HDF5 storage layer under the netCDF-4 file (chunk index, contiguous
// allocation).  Lets the reader refuse a dimension the file does not back
// before it allocates anything sized by that dimension.
#ifndef QUORVANE_SCENE_STORAGE_H
#define QUORVANE_SCENE_STORAGE_H

#include <string>
#include <vector>

namespace quorvane::cli {

// For each dataset of `names` in the HDF5 file at `path`, the first index
// along dimension 0 (the scan) whose values are not stored: a block of rows is stored when
// every chunk covering it exists; a contiguous dataset when its whole extent
// is allocated; a compact one always.  Returns -1 when every row is stored,
// and -2 when the file or dataset cannot be examined this way (the netCDF
// checks then report the cause).  Rows inside a stored chunk that were never
// written hold fill values; the reader finds those.
std::vector<long> first_unstored_rows(const std::string &path, const std::vector<std::string> &names);

}  // namespace quorvane::cli

#endif
