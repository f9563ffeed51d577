// Writes small HDF4 files from an in-memory description: SD file attributes,
// typed data sets with their own attributes, and vdatas with typed fields.
// Used by the tests to make their fixtures and by the tools to make sample
// calibration files.
#ifndef QUORVANE_TOOLS_HDF4_WRITER_H
#define QUORVANE_TOOLS_HDF4_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvane::hdf4 {

// HDF4 number types (the values of DFNT_*), so that users of this header
// need no HDF4 header.
enum NumberType : int32_t {
    kChar8 = 4,
    kFloat32 = 5,
    kFloat64 = 6,
    kInt8 = 20,
    kUInt8 = 21,
    kInt16 = 22,
    kUInt16 = 23,
    kInt32 = 24,
    kUInt32 = 25,
};

template <class T>
constexpr NumberType number_type_of()
{
    if constexpr (std::is_same_v<T, char>) return kChar8;
    else if constexpr (std::is_same_v<T, float>) return kFloat32;
    else if constexpr (std::is_same_v<T, double>) return kFloat64;
    else if constexpr (std::is_same_v<T, int8_t>) return kInt8;
    else if constexpr (std::is_same_v<T, uint8_t>) return kUInt8;
    else if constexpr (std::is_same_v<T, int16_t>) return kInt16;
    else if constexpr (std::is_same_v<T, uint16_t>) return kUInt16;
    else if constexpr (std::is_same_v<T, int32_t>) return kInt32;
    else {
        static_assert(std::is_same_v<T, uint32_t>, "unsupported HDF4 element type");
        return kUInt32;
    }
}

// Values of one type, stored as raw bytes.
struct TypedValues {
    NumberType type = kInt32;
    int32_t count = 0;
    std::vector<uint8_t> bytes;

    template <class T>
    static TypedValues of(const std::vector<T> &v)
    {
        TypedValues t;
        t.type = number_type_of<T>();
        t.count = static_cast<int32_t>(v.size());
        t.bytes.resize(v.size() * sizeof(T));
        if (!v.empty()) std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
        return t;
    }
};

struct Attribute {
    std::string name;
    TypedValues values;
};

template <class T>
Attribute attribute(std::string name, const std::vector<T> &v)
{
    return Attribute{std::move(name), TypedValues::of(v)};
}

// Ways HDF4 can store one data set's values, all of them lossless for the
// values written.  The default is one plain element.
enum class Compression { kNone, kDeflate, kRle, kSkipHuffman, kNbit };

struct Storage {
    Compression compression = Compression::kNone;  // of the whole data set, or of each chunk
    std::vector<int32_t> chunk;       // chunk extents, one per dimension; empty: not chunked
    int32_t appends = 0;              // > 0: first dimension unlimited, written in this many
                                      // slabs, the file closed and reopened between slabs
    bool little_endian = false;       // stored as the little-endian form of its type
    std::vector<std::string> dim_names;  // names given to the dimensions, in order
};

struct Dataset {
    std::string name;
    std::vector<int32_t> dims;  // row-major extents
    TypedValues values;         // count must equal the product of dims
    std::vector<Attribute> attributes;
    Storage storage;
};

template <class T>
Dataset dataset(std::string name, std::vector<int32_t> dims, const std::vector<T> &v,
                std::vector<Attribute> attrs = {})
{
    return Dataset{std::move(name), std::move(dims), TypedValues::of(v), std::move(attrs), Storage{}};
}

struct VdataField {
    std::string name;
    TypedValues column;  // one value per record
};

struct Vdata {
    std::string name;
    std::vector<VdataField> fields;  // all columns of one length; none: an empty vdata
    std::vector<Attribute> attributes;  // attributes of the vdata itself
    int32_t appends = 1;  // records written in this many parts, the file closed and
                          // reopened between parts (appended after creation)
    bool little_endian = false;  // fields stored in the little-endian form of their types

    template <class T>
    Vdata &field(std::string field_name, const std::vector<T> &column)
    {
        fields.push_back(VdataField{std::move(field_name), TypedValues::of(column)});
        return *this;
    }
};

struct File {
    std::vector<Attribute> attributes;  // SD file (global) attributes
    std::vector<Dataset> datasets;
    std::vector<Vdata> vdatas;
};

// Creates (or replaces) path.  Throws std::runtime_error naming the object
// that could not be written.
void write_file(const std::string &path, const File &file);

}  // namespace quorvane::hdf4

#endif
