// The structure check every calibration file passes before the HDF4 library
// sees it: the library's main defence against damaged files.  Internal.
#ifndef QUORVANE_HDF4_CHECK_H
#define QUORVANE_HDF4_CHECK_H

#include <cstdint>

extern "C" {

// 0 when the HDF4 file at path has a block structure the HDF4 library can be
// handed safely, -1 otherwise.  Checked without the library: the file
// signature; every descriptor block inside the file and chained forwards;
// every descriptor naming a real tag and reference, once, with its data
// inside the file; a version record of at most 92 bytes; every vdata header
// consistent (known field types, sizes, offsets and record size, names
// inside the header, records inside their data element); every vgroup's
// members described, listed once, and its names inside it; names and
// classes, up to their first NUL, no longer than the HDF4 library's
// buffers (vdata names and classes 64 bytes, field names 128, vgroup names
// 255, vgroup classes 127), and every dimension vgroup named (not empty, not
// starting with NUL) and every data-set vgroup's name not empty; every
// number-type record of a known type and width; every dimension record
// consistent in rank, extents and number types; the data, number-type and
// dimension records of every data-set group described.  Elements are
// looked up by base tag, stored plainly or as special elements (tag |
// 0x4000); each special element's header and everything it points to is
// walked with the same bounds checks: linked blocks (tables chained without
// a loop, every block described and long enough for the element's length),
// compressed data (a known model and coder with sound parameters, the
// compressed data described), chunked data (consistent header, extents of
// at least 1 making up the element's value count, fill value of one
// value's size, chunk table a vdata of the layout HDF4 reads, chunk
// origins inside the grid, chunks described).  External files and other
// special forms are refused.  HDF4 4.2.15 overruns its own buffers, or
// loops for ever, on files that break these.
int32_t hdf4_check_file(const char *path);

}  // extern "C"

#endif
