// Stand-in for the HDF utilities library: reads vdatas and data sets of an
// HDF4 file.  Not part of the public interface.
#ifndef QUORVANE_PLATFORM_HDF_UTILS_H
#define QUORVANE_PLATFORM_HDF_UTILS_H

#include <cstddef>
#include <cstdint>

extern "C" {

// Id (>= 0) of the vdata named vdata_name, attached for reading, or -1.
// The caller detaches it with VSdetach.
int32_t attach_vdata(int32_t file_id, const char *vdata_name);

// Reads the comma-separated fields of records first..first+count-1 into buf,
// packed record after record, fields in the listed order, each in its stored
// type.  Returns the number of records read, or -1 when the range leaves the
// vdata, a field is missing, or the packed size differs from buf_size bytes.
// (HDF4 4.2.15 corrupts its heap on a seek past the last record, so the
// range is checked before any seek.)
int32_t rdvdata(int32_t vdata_id, const char *fields, int32_t first, int32_t count, void *buf,
                std::size_t buf_size);

// Reads the whole data set `name` into buf in row-major order and its stored
// type.  Returns 0, or -1 unless the data set exists with exactly the given
// number type, rank and extents (so buf is never overrun).
int32_t read_SDS(int32_t sd_id, const char *name, void *buf, int32_t number_type, int32_t rank,
                 const int32_t *dims);

// 1 when a stored HDF4 number type holds values of type wanted: wanted
// itself or its little-endian form (DFNT_LITEND | wanted, which is also what
// a native type written on a little-endian host is stored as).  HDF4
// converts either to the host's form on read.  0 otherwise.
int hdf4_same_type(int32_t stored, int32_t wanted);

}  // extern "C"

#endif
