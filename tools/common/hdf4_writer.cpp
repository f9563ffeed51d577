#include "hdf4_writer.h"

#include <mfhdf.h>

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

void set_attribute(int32 id, const Attribute &a, const std::string &path)
{
    if (SDsetattr(id, a.name.c_str(), a.values.type, a.values.count,
                  a.values.bytes.data()) != SUCCEED)
        fail("attribute " + a.name, path);
}

void write_datasets(const std::string &path, const File &file)
{
    int32 sd = SDstart(path.c_str(), DFACC_CREATE);
    if (sd < 0) fail("SD interface", path);
    for (const Attribute &a : file.attributes) set_attribute(sd, a, path);
    for (const Dataset &d : file.datasets) {
        std::vector<int32> dims(d.dims.begin(), d.dims.end());
        int32 sds = SDcreate(sd, d.name.c_str(), d.values.type, static_cast<int32>(dims.size()),
                             dims.data());
        if (sds < 0) fail("data set " + d.name, path);
        std::vector<int32> start(dims.size(), 0);
        int64_t n = 1;
        for (int32 e : dims) n *= e;
        if (n > 0 && SDwritedata(sds, start.data(), nullptr, dims.data(),
                                 const_cast<uint8_t *>(d.values.bytes.data())) != SUCCEED)
            fail("data of " + d.name, path);
        for (const Attribute &a : d.attributes) set_attribute(sds, a, path);
        SDendaccess(sds);
    }
    if (SDend(sd) != SUCCEED) fail("SD interface", path);
}

void write_vdatas(const std::string &path, const File &file)
{
    int32 fid = Hopen(path.c_str(), DFACC_RDWR, 0);
    if (fid < 0) fail("file", path);
    Vstart(fid);
    for (const Vdata &v : file.vdatas) {
        int32 vs = VSattach(fid, -1, "w");
        if (vs < 0) fail("vdata " + v.name, path);
        VSsetname(vs, v.name.c_str());
        std::string list;
        int32 nrec = v.fields.empty() ? 0 : v.fields.front().column.count;
        int32 rec_size = 0;
        for (const VdataField &f : v.fields) {
            if (f.column.count != nrec) fail("ragged vdata " + v.name, path);
            if (VSfdefine(vs, f.name.c_str(), f.column.type, 1) != SUCCEED)
                fail("field " + f.name, path);
            if (!list.empty()) list += ',';
            list += f.name;
            rec_size += element_size(f.column.type);
        }
        if (!list.empty() && VSsetfields(vs, list.c_str()) != SUCCEED)
            fail("fields of " + v.name, path);
        // Pack record after record, fields in order, each in its own type.
        std::vector<uint8_t> packed(static_cast<size_t>(rec_size) * static_cast<size_t>(nrec));
        size_t pos = 0;
        for (int32 r = 0; r < nrec; ++r) {
            for (const VdataField &f : v.fields) {
                const int32 sz = element_size(f.column.type);
                std::memcpy(packed.data() + pos, f.column.bytes.data() + static_cast<size_t>(r) * sz, sz);
                pos += sz;
            }
        }
        if (nrec > 0 && VSwrite(vs, packed.data(), nrec, FULL_INTERLACE) != nrec)
            fail("records of " + v.name, path);
        VSdetach(vs);
    }
    Vend(fid);
    if (Hclose(fid) != SUCCEED) fail("file", path);
}

}  // namespace

void write_file(const std::string &path, const File &file)
{
    write_datasets(path, file);
    if (!file.vdatas.empty()) write_vdatas(path, file);
}

}  // namespace quorvane::hdf4
