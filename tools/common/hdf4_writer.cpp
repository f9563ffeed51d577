/*
 * Turns an in-memory File into an HDF4 file in two passes. write_datasets() creates the file
 * through the SD interface with the global attributes and the data sets; write_vdatas() then
 * reopens it and adds the vdatas. Both write the first slab of an object while creating it and add
 * later slabs in sessions of their own, with slab() giving the row range each time. Types, counts
 * and byte lengths in the description must agree, because offsets and copies are computed from
 * them.
 */
#include "hdf4_writer.h"

#include <mfhdf.h>

#include <algorithm>
#include <stdexcept>

namespace quorvane::hdf4 {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error("cannot write " + what + " to " + path);
}

int32 element_size(NumberType t)
{
    return DFKNTsize(static_cast<int32>(t));
}

// The flag changes only the form in the file; the buffers handed to the library stay in the
// machine's own byte order, so sizes and offsets come from the plain type.
int32 stored_type(NumberType t, bool little_endian)
{
    return little_endian ? (static_cast<int32>(t) | DFNT_LITEND) : static_cast<int32>(t);
}

void set_attribute(int32 id, const Attribute &a, const std::string &path)
{
    if (SDsetattr(id, a.name.c_str(), a.values.type, a.values.count,
                  a.values.bytes.data()) != SUCCEED)
        fail("attribute " + a.name, path);
}

// N-bit fields: 12 low bits, sign-extended, for 16-bit types; the whole
// value otherwise (lossless for any value).
void nbit_field(NumberType t, intn &start_bit, intn &bits, intn &sign_ext)
{
    // A 16-bit type gets 12 bits from start bit 11 with sign extension, so its values come back
    // unchanged only within -2048..2047. A 32-bit type gets 32 bits from start bit 31 and no
    // extension.
    const int32 size = element_size(t);
    const bool narrow = size == 2;
    bits = narrow ? 12 : 8 * size;
    start_bit = bits - 1;
    sign_ext = narrow;
}

// Clears info first, so that coders without parameters, such as run-length, pass on no stray
// values. set_storage() uses this for whole and chunked data sets, except that unchunked n-bit
// takes its numbers straight from nbit_field().
void set_coder(Compression c, NumberType t, comp_coder_t &coder, comp_info &info)
{
    info = comp_info{};
    switch (c) {
    case Compression::kDeflate: coder = COMP_CODE_DEFLATE; info.deflate.level = 6; break;
    case Compression::kRle: coder = COMP_CODE_RLE; break;
    case Compression::kSkipHuffman:
        coder = COMP_CODE_SKPHUFF;
        info.skphuff.skp_size = element_size(t);
        break;
    case Compression::kNbit: {
        coder = COMP_CODE_NBIT;
        intn start = 0, bits = 0, sign = 0;
        nbit_field(t, start, bits, sign);
        info.nbit.nt = t;
        info.nbit.start_bit = start;
        info.nbit.bit_len = bits;
        info.nbit.sign_ext = sign;
        info.nbit.fill_one = 0;
        break;
    }
    case Compression::kNone: coder = COMP_CODE_NONE; break;
    }
}

// Must run between SDcreate and the first write, since the layout has to be settled before values
// go in. With neither chunk extents nor compression the library's default layout stays.
void set_storage(int32 sds, const Dataset &d, const std::string &path)
{
    const Storage &s = d.storage;
    if (!s.chunk.empty()) {
        // This is a union, so the member filled must match flags: chunk_lengths for plain chunks,
        // comp for compressed ones, nbit for n-bit ones. Each has its own extents, which need one
        // entry per dimension.
        HDF_CHUNK_DEF def{};
        int32 flags = HDF_CHUNK;
        comp_coder_t coder = COMP_CODE_NONE;
        comp_info info;
        set_coder(s.compression, d.values.type, coder, info);
        if (s.compression == Compression::kNbit) {
            flags |= HDF_NBIT;
            for (size_t i = 0; i < s.chunk.size(); ++i) def.nbit.chunk_lengths[i] = s.chunk[i];
            def.nbit.start_bit = info.nbit.start_bit;
            def.nbit.bit_len = info.nbit.bit_len;
            def.nbit.sign_ext = info.nbit.sign_ext;
            def.nbit.fill_one = 0;
        } else if (s.compression != Compression::kNone) {
            flags |= HDF_COMP;
            for (size_t i = 0; i < s.chunk.size(); ++i) def.comp.chunk_lengths[i] = s.chunk[i];
            def.comp.comp_type = coder;
            def.comp.cinfo = info;
        } else {
            for (size_t i = 0; i < s.chunk.size(); ++i) def.chunk_lengths[i] = s.chunk[i];
        }
        if (SDsetchunk(sds, def, flags) != SUCCEED) fail("chunking of " + d.name, path);
    } else if (s.compression == Compression::kNbit) {
        intn start = 0, bits = 0, sign = 0;
        nbit_field(d.values.type, start, bits, sign);
        if (SDsetnbitdataset(sds, start, bits, sign, 0) == FAIL) fail("n-bit storage of " + d.name, path);
    } else if (s.compression != Compression::kNone) {
        comp_coder_t coder = COMP_CODE_NONE;
        comp_info info;
        set_coder(s.compression, d.values.type, coder, info);
        if (SDsetcompress(sds, coder, &info) != SUCCEED) fail("compression of " + d.name, path);
    }
    for (size_t i = 0; i < s.dim_names.size(); ++i)
        if (SDsetdimname(SDgetdimid(sds, static_cast<intn>(i)), s.dim_names[i].c_str()) != SUCCEED)
            fail("dimension names of " + d.name, path);
}

// Slab k of the first dimension when the values are written in `parts`
// slabs: [first, first + count) rows.
void slab(int32 rows, int32 parts, int32 k, int32 &first, int32 &count)
{
    // Rounds up so that the slabs cover all rows: 10 rows in 4 parts give per = 3 and slabs of 3,
    // 3, 3 and 1. 5 rows in 4 parts give per = 2, so slab 3 starts at row 5 and is empty, and
    // callers have to skip it. A non-empty slab k starts at exactly k * per, the number of rows
    // before it.
    const int32 per = (rows + parts - 1) / parts;
    first = std::min(rows, k * per);
    count = std::min(rows, first + per) - first;
}

// Writes whole rows, taken from the same row position in the description's bytes. Needs at least
// one dimension, because start[0] and edges[0] are set.
bool write_rows(int32 sds, const Dataset &d, int32 first, int32 count)
{
    std::vector<int32> start(d.dims.size(), 0), edges(d.dims.begin(), d.dims.end());
    start[0] = first;
    edges[0] = count;
    int64_t row_values = 1;
    for (size_t i = 1; i < d.dims.size(); ++i) row_values *= d.dims[i];
    // For dims {10, 4} of kInt16 and first = 3 the source begins at byte 3 * 4 * 2 = 24.
    const size_t offset = static_cast<size_t>(first) * static_cast<size_t>(row_values) *
                          static_cast<size_t>(element_size(d.values.type));
    return SDwritedata(sds, start.data(), nullptr, edges.data(),
                       const_cast<uint8_t *>(d.values.bytes.data()) + offset) == SUCCEED;
}

// Ends the SD interface when a write fails half-way, so that the next file
// starts afresh.
struct SdSession {
    int32 id = -1;
    ~SdSession()
    {
        if (id >= 0) SDend(id);
    }
    // Clears id even when SDend fails, so that the destructor doesn't end the same session twice.
    // Callers check the status here, which the destructor can't report.
    int32 end()
    {
        const int32 status = SDend(id);
        id = -1;
        return status;
    }
};

void write_datasets(const std::string &path, const File &file)
{
    SdSession session;
    // An alias of session.id, so a later SDstart assigned to sd puts the new session under the
    // same guard.
    int32 &sd = session.id;
    sd = SDstart(path.c_str(), DFACC_CREATE);
    if (sd < 0) fail("SD interface", path);
    for (const Attribute &a : file.attributes) set_attribute(sd, a, path);
    int32 most_appends = 1;
    for (const Dataset &d : file.datasets) {
        std::vector<int32> dims(d.dims.begin(), d.dims.end());
        // Only the extent given to SDcreate becomes unlimited; d.dims keeps the real row count for
        // slabs and offsets. appends = 1 gives an extendable data set written in one go.
        if (d.storage.appends > 0 && !dims.empty()) dims[0] = SD_UNLIMITED;
        int32 sds = SDcreate(sd, d.name.c_str(), stored_type(d.values.type, d.storage.little_endian),
                             static_cast<int32>(dims.size()), dims.data());
        if (sds < 0) fail("data set " + d.name, path);
        set_storage(sds, d, path);
        int64_t n = 1;
        for (int32 e : d.dims) n *= e;
        const int32 parts = d.storage.appends > 0 ? d.storage.appends : 1;
        most_appends = std::max(most_appends, parts);
        int32 first = 0, count = 0;
        // A data set with no dimensions gets count 0 here, and one with a zero extent has n = 0,
        // so both are created without values.
        slab(d.dims.empty() ? 0 : d.dims[0], parts, 0, first, count);
        if (n > 0 && count > 0 && !write_rows(sds, d, first, count))
            fail("data of " + d.name, path);
        for (const Attribute &a : d.attributes) set_attribute(sds, a, path);
        SDendaccess(sds);
    }
    if (session.end() != SUCCEED) fail("SD interface", path);
    // Later slabs of unlimited data sets, each in a session of its own, so
    // that they land after everything written before.
    for (int32 k = 1; k < most_appends; ++k) {
        sd = SDstart(path.c_str(), DFACC_RDWR);
        if (sd < 0) fail("SD interface", path);
        for (const Dataset &d : file.datasets) {
            if (d.storage.appends <= k) continue;
            int32 first = 0, count = 0;
            slab(d.dims[0], d.storage.appends, k, first, count);
            if (count == 0) continue;
            // The data set is found again by name, so one written in several slabs needs a name of
            // its own in the file.
            const int32 sds = SDselect(sd, SDnametoindex(sd, d.name.c_str()));
            if (sds < 0 || !write_rows(sds, d, first, count)) fail("appended data of " + d.name, path);
            SDendaccess(sds);
        }
        if (session.end() != SUCCEED) fail("SD interface", path);
    }
}

// Records [first, first + count) of v, packed record after record, fields
// in order, each in its own type.
std::vector<uint8_t> packed_records(const Vdata &v, int32 first, int32 count)
{
    // Records have no padding: an int16 field followed by an int32 one gives 6-byte records, so
    // record 1 starts at byte 6. The field order must match field_list(), which tells the library
    // how to split a record.
    size_t rec_size = 0;
    for (const VdataField &f : v.fields) rec_size += static_cast<size_t>(element_size(f.column.type));
    std::vector<uint8_t> packed(rec_size * static_cast<size_t>(count));
    size_t pos = 0;
    for (int32 r = first; r < first + count; ++r) {
        for (const VdataField &f : v.fields) {
            const int32 sz = element_size(f.column.type);
            std::memcpy(packed.data() + pos, f.column.bytes.data() + static_cast<size_t>(r) * sz, sz);
            pos += sz;
        }
    }
    return packed;
}

std::string field_list(const Vdata &v)
{
    std::string list;
    for (const VdataField &f : v.fields) {
        if (!list.empty()) list += ',';
        list += f.name;
    }
    return list;
}

void write_vdatas(const std::string &path, const File &file)
{
    int32 fid = Hopen(path.c_str(), DFACC_RDWR, 0);
    if (fid < 0) fail("file", path);
    Vstart(fid);
    int32 most_appends = 1;
    for (const Vdata &v : file.vdatas) {
        int32 vs = VSattach(fid, -1, "w");
        if (vs < 0) fail("vdata " + v.name, path);
        VSsetname(vs, v.name.c_str());
        const int32 nrec = v.fields.empty() ? 0 : v.fields.front().column.count;
        for (const VdataField &f : v.fields) {
            // packed_records() indexes each column by the same record number, so a shorter column
            // would be read past its end.
            if (f.column.count != nrec) fail("ragged vdata " + v.name, path);
            if (VSfdefine(vs, f.name.c_str(), stored_type(f.column.type, v.little_endian), 1) != SUCCEED)
                fail("field " + f.name, path);
        }
        const std::string list = field_list(v);
        if (!list.empty() && VSsetfields(vs, list.c_str()) != SUCCEED)
            fail("fields of " + v.name, path);
        const int32 parts = std::max<int32>(v.appends, 1);
        most_appends = std::max(most_appends, parts);
        int32 first = 0, count = 0;
        slab(nrec, parts, 0, first, count);
        std::vector<uint8_t> packed = packed_records(v, first, count);
        if (count > 0 && VSwrite(vs, packed.data(), count, FULL_INTERLACE) != count)
            fail("records of " + v.name, path);
        for (const Attribute &a : v.attributes)
            if (VSsetattr(vs, _HDF_VDATA, a.name.c_str(), a.values.type, a.values.count,
                          a.values.bytes.data()) != SUCCEED)
                fail("attribute " + a.name + " of " + v.name, path);
        VSdetach(vs);
    }
    Vend(fid);
    if (Hclose(fid) != SUCCEED) fail("file", path);
    for (int32 k = 1; k < most_appends; ++k) {
        fid = Hopen(path.c_str(), DFACC_RDWR, 0);
        if (fid < 0) fail("file", path);
        Vstart(fid);
        for (const Vdata &v : file.vdatas) {
            const int32 nrec = v.fields.empty() ? 0 : v.fields.front().column.count;
            int32 first = 0, count = 0;
            slab(nrec, std::max<int32>(v.appends, 1), k, first, count);
            if (v.appends <= k || count == 0) continue;
            const int32 vs = VSattach(fid, VSfind(fid, v.name.c_str()), "w");
            const std::string list = field_list(v);
            std::vector<uint8_t> packed = packed_records(v, first, count);
            // Seeking to first puts the new records right after those already written, because the
            // slabs before a non-empty one are full. With 5 records in 4 parts, k = 2 seeks to 4
            // and writes one record.
            if (vs < 0 || VSsetfields(vs, list.c_str()) != SUCCEED || VSseek(vs, first) != first ||
                VSwrite(vs, packed.data(), count, FULL_INTERLACE) != count)
                fail("appended records of " + v.name, path);
            VSdetach(vs);
        }
        Vend(fid);
        if (Hclose(fid) != SUCCEED) fail("file", path);
    }
}

}  // namespace

// The order matters: the SD pass replaces what is at path, so vdatas written first would be lost.
// It runs even without data sets, since write_vdatas() opens an existing file.
void write_file(const std::string &path, const File &file)
{
    write_datasets(path, file);
    if (!file.vdatas.empty()) write_vdatas(path, file);
}

}  // namespace quorvane::hdf4
