/*
 * Reads HDF4 vdatas and data sets into caller-owned buffers, calling the library's read only after
 * the stored layout has matched what the caller expects. A vdata is attached first and its id
 * passed to the record reader, which leaves it attached. A data set is found, selected, read and
 * released within one call.
 */
#include "hdf_utils.h"

#include <mfhdf.h>

#include <cstring>

extern "C" {

int hdf4_same_type(int32_t stored, int32_t wanted)
{
    return stored == wanted || stored == (wanted | DFNT_LITEND);
}

int32_t attach_vdata(int32_t file_id, const char *vdata_name)
{
    if (vdata_name == nullptr) return -1;
    int32 ref = VSfind(file_id, vdata_name);
    // VSfind gives 0 for a name it cannot find, so 0 is a failure here although the returned ids
    // may be 0.
    if (ref <= 0) return -1;
    int32 id = VSattach(file_id, ref, "r");
    return id < 0 ? -1 : id;
}

int32_t rdvdata(int32_t vdata_id, const char *fields, int32_t first, int32_t count, void *buf,
                std::size_t buf_size)
{
    if (fields == nullptr || buf == nullptr || first < 0 || count <= 0) return -1;
    int32 nrec = VSelts(vdata_id);
    // Subtracting keeps first + count from overflowing: with 10 records and a count of 4, first
    // may be at most 6.
    if (nrec < 0 || first > nrec - count) return -1;
    // VSsizeof takes a writable field list in some HDF4 releases.
    char list[1024];
    std::size_t len = std::strlen(fields);
    if (len >= sizeof list) return -1;
    std::memcpy(list, fields, len + 1);
    int32 rec_size = VSsizeof(vdata_id, list);
    if (rec_size <= 0 || static_cast<std::size_t>(rec_size) * static_cast<std::size_t>(count) != buf_size)
        return -1;
    if (VSsetfields(vdata_id, list) != SUCCEED) return -1;
    if (VSseek(vdata_id, first) != first) return -1;
    int32 got = VSread(vdata_id, static_cast<uint8 *>(buf), count, FULL_INTERLACE);
    return got == count ? got : -1;
}

int32_t read_SDS(int32_t sd_id, const char *name, void *buf, int32_t number_type, int32_t rank,
                 const int32_t *dims)
{
    if (name == nullptr || buf == nullptr || dims == nullptr || rank < 1 || rank > H4_MAX_VAR_DIMS)
        return -1;
    int32 index = SDnametoindex(sd_id, name);
    if (index < 0) return -1;
    int32 sds = SDselect(sd_id, index);
    if (sds < 0) return -1;
    char sds_name[H4_MAX_NC_NAME + 1];
    int32 file_rank = 0, nt = 0, nattrs = 0;
    int32 extents[H4_MAX_VAR_DIMS];
    int32 status = -1;
    // The type, rank and extents must match before the read, since SDreaddata is not told the size
    // of buf.
    if (SDgetinfo(sds, sds_name, &file_rank, extents, &nt, &nattrs) == SUCCEED &&
        file_rank == rank && hdf4_same_type(nt, number_type)) {
        bool same = true;
        for (int32 i = 0; i < rank; ++i) same = same && extents[i] == dims[i];
        int32 start[H4_MAX_VAR_DIMS] = {0};
        if (same && SDreaddata(sds, start, nullptr, extents, buf) == SUCCEED) status = 0;
    }
    // Reached on mismatch and read failure too, so the selected data set is released.
    SDendaccess(sds);
    return status;
}

}  // extern "C"
