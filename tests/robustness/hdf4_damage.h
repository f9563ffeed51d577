// Targeted damage to the block structure of an HDF4 file held in memory:
// its data descriptors (tag, reference, offset, length; big-endian, in
// blocks chained from byte 4) and its vdata headers.  Each kind is one that
// made the HDF4 library (4.2.15) overrun a buffer or loop.
#ifndef QUORVANE_TESTS_HDF4_DAMAGE_H
#define QUORVANE_TESTS_HDF4_DAMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

struct DescriptorAt {
    size_t pos;  // byte of the descriptor in the file
    uint16_t tag, ref;
    int32_t offset, length;
};

inline uint32_t get_be32(const std::vector<char> &b, size_t p)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[p + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
inline uint16_t get_be16(const std::vector<char> &b, size_t p)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(b[p]) << 8 | static_cast<unsigned char>(b[p + 1]));
}
inline void put_be32(std::vector<char> &b, size_t p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[p + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void put_be16(std::vector<char> &b, size_t p, uint16_t v)
{
    b[p] = static_cast<char>(v >> 8);
    b[p + 1] = static_cast<char>(v);
}

// Every descriptor, empty slots (tag 1) included, of a well-formed file.
inline std::vector<DescriptorAt> descriptors(const std::vector<char> &b)
{
    std::vector<DescriptorAt> out;
    for (size_t block = 4; block != 0 && block + 6 <= b.size();) {
        const uint16_t n = get_be16(b, block);
        for (size_t i = 0; i < n; ++i) {
            const size_t p = block + 6 + 12 * i;
            out.push_back({p, get_be16(b, p), get_be16(b, p + 2),
                           static_cast<int32_t>(get_be32(b, p + 4)),
                           static_cast<int32_t>(get_be32(b, p + 8))});
        }
        block = get_be32(b, block + 2);
    }
    return out;
}

constexpr uint16_t kTagNull = 1, kTagVersion = 30, kTagNumberType = 106, kTagDimRecord = 701,
                   kTagDataGroup = 720, kTagVdataHeader = 1962, kTagVdata = 1963,
                   kTagVgroup = 1965;

struct Damage {
    const char *name;
    // Applies the damage; false when the file has nothing to damage so.
    bool (*apply)(std::vector<char> &b);
};

inline const DescriptorAt *first_with_tag(const std::vector<DescriptorAt> &dds, uint16_t tag)
{
    for (const DescriptorAt &d : dds)
        if (d.tag == tag) return &d;
    return nullptr;
}

inline const std::vector<Damage> &hdf4_damages()
{
    static const std::vector<Damage> list = {
        {"version record longer than its 92-byte buffer, inside the file",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVersion);
             if (!v || static_cast<size_t>(v->offset) + 400 > b.size()) return false;
             put_be32(b, v->pos + 8, 400);
             return true;
         }},
        {"vdata data element reaching past the end of the file",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdata);
             if (!v) return false;
             put_be32(b, v->pos + 8, 0x7fffff00u);
             return true;
         }},
        {"empty slot turned into a wildcard descriptor",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagNull);
             if (!v) return false;
             put_be16(b, v->pos, 0);
             return true;
         }},
        {"one tag and reference described twice",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *slot = first_with_tag(dds, kTagNull);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!slot || !v) return false;
             for (size_t i = 0; i < 12; ++i) b[slot->pos + i] = b[v->pos + i];
             return true;
         }},
        {"vdata header with a field offset out of step",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             for (const DescriptorAt &v : dds) {
                 if (v.tag != kTagVdataHeader) continue;
                 const size_t h = static_cast<size_t>(v.offset);
                 const int16_t fields = static_cast<int16_t>(get_be16(b, h + 8));
                 if (fields < 2) continue;
                 const size_t off1 = h + 10 + 2 * (2 * static_cast<size_t>(fields) + 1);
                 put_be16(b, off1, static_cast<uint16_t>(get_be16(b, off1) + 0x7f00));
                 return true;
             }
             return false;
         }},
        {"vdata header with a record size larger than its fields",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!v) return false;
             const size_t h = static_cast<size_t>(v->offset);
             put_be16(b, h + 6, static_cast<uint16_t>(get_be16(b, h + 6) + 0x1000));
             return true;
         }},
        {"vdata header with more records than its data element holds",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!v) return false;
             put_be32(b, static_cast<size_t>(v->offset) + 2, 0x00ffffffu);
             return true;
         }},
        {"vgroup listing more members than it holds",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVgroup);
             if (!v) return false;
             put_be16(b, static_cast<size_t>(v->offset), 0x7fff);
             return true;
         }},
        {"vgroup member that the file does not describe",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVgroup);
             if (!v || get_be16(b, static_cast<size_t>(v->offset)) < 1) return false;
             const size_t members = get_be16(b, static_cast<size_t>(v->offset));
             put_be16(b, static_cast<size_t>(v->offset) + 2 + 2 * members, 0xfffe);
             return true;
         }},
        {"number-type record of a type the library does not know",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagNumberType);
             if (!v) return false;
             b[static_cast<size_t>(v->offset) + 1] = 1;
             return true;
         }},
        {"data-set group naming a dimension record the file lacks",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *g = first_with_tag(dds, kTagDataGroup);
             if (!g) return false;
             for (size_t i = 0; i + 4 <= static_cast<size_t>(g->length); i += 4) {
                 const size_t at = static_cast<size_t>(g->offset) + i;
                 if (get_be16(b, at) != kTagDimRecord) continue;
                 put_be16(b, at + 2, static_cast<uint16_t>(get_be16(b, at + 2) + 0x200));
                 return true;
             }
             return false;
         }},
        {"vgroup listing one member twice",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             for (const DescriptorAt &v : dds) {
                 if (v.tag != kTagVgroup) continue;
                 const size_t g = static_cast<size_t>(v.offset);
                 const size_t members = get_be16(b, g);
                 if (members < 2) continue;
                 // Second member made a copy of the first: tag and reference.
                 put_be16(b, g + 4, get_be16(b, g + 2));
                 put_be16(b, g + 2 + 2 * members + 2, get_be16(b, g + 2 + 2 * members));
                 return true;
             }
             return false;
         }},
        {"dimension record whose rank does not fit its length",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagDimRecord);
             if (!v) return false;
             const size_t at = static_cast<size_t>(v->offset);
             put_be16(b, at, static_cast<uint16_t>(get_be16(b, at) + 1));
             return true;
         }},
        {"data-set group without its dimension record",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *g = first_with_tag(dds, kTagDataGroup);
             if (!g) return false;
             for (size_t i = 0; i + 4 <= static_cast<size_t>(g->length); i += 4) {
                 const size_t at = static_cast<size_t>(g->offset) + i;
                 if (get_be16(b, at) != kTagDimRecord) continue;
                 put_be16(b, at, kTagDimRecord - 4);  // a tag the group does not need
                 return true;
             }
             return false;
         }},
        {"descriptor block chained back to itself",
         [](std::vector<char> &b) {
             put_be32(b, 6, 4);
             return true;
         }},
    };
    return list;
}

// --- Special elements ---------------------------------------------------------
//
// A special element's descriptor has bit 0x4000 set in its tag; its data is
// a header beginning with a code (int16): 1 linked blocks, 2 external file,
// 3 compressed, 5 chunked.  The damages below need a file holding each kind.

constexpr uint16_t kTagLinked = 20, kTagChunk = 61, kSpecialLinked = 1, kSpecialExternal = 2,
                   kSpecialCompressed = 3, kSpecialChunked = 5;

inline bool is_special(uint16_t tag) { return (tag & 0xC000u) == 0x4000u; }

// First special element whose header has code `code` (and, for compressed
// ones, coder `coder` unless negative).
inline const DescriptorAt *first_special(const std::vector<char> &b, const std::vector<DescriptorAt> &dds,
                                         uint16_t code, int coder = -1)
{
    for (const DescriptorAt &d : dds) {
        if (!is_special(d.tag) || d.length < 2 || get_be16(b, static_cast<size_t>(d.offset)) != code) continue;
        if (coder >= 0 && (d.length < 14 || get_be16(b, static_cast<size_t>(d.offset) + 12) != coder)) continue;
        return &d;
    }
    return nullptr;
}

inline const DescriptorAt *find_element(const std::vector<DescriptorAt> &dds, uint16_t tag, uint16_t ref)
{
    for (const DescriptorAt &d : dds)
        if ((d.tag & ~0x4000u) == tag && d.ref == ref && d.tag != kTagNull) return &d;
    return nullptr;
}

// Applies edit to the header of the first special element of that code.
template <class Edit>
bool edit_special(std::vector<char> &b, uint16_t code, int coder, Edit edit)
{
    const auto dds = descriptors(b);
    const DescriptorAt *d = first_special(b, dds, code, coder);
    if (!d) return false;
    return edit(b, dds, static_cast<size_t>(d->offset), *d);
}

inline const std::vector<Damage> &special_element_damages()
{
    using Dds = std::vector<DescriptorAt>;
    static const std::vector<Damage> list = {
        {"linked blocks holding less than the element's length",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be32(x, h + 2, get_be32(x, h + 2) + 0x100000);
                 return true;
             });
         }},
        {"linked blocks whose block table the file lacks",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be16(x, h + 14, 0xfff0);
                 return true;
             });
         }},
        {"linked-block table chained to itself",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 const uint16_t ref = get_be16(x, h + 14);
                 const DescriptorAt *t = find_element(dds, kTagLinked, ref);
                 if (!t) return false;
                 put_be16(x, static_cast<size_t>(t->offset), ref);
                 return true;
             });
         }},
        {"linked-block table listing more blocks than it holds",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be32(x, h + 10, get_be32(x, h + 10) + 40);
                 return true;
             });
         }},
        {"linked-block table pointing to a block past the file's elements",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 const DescriptorAt *t = find_element(dds, kTagLinked, get_be16(x, h + 14));
                 if (!t || t->length < 4) return false;
                 put_be16(x, static_cast<size_t>(t->offset) + 2, 0xfff1);
                 return true;
             });
         }},
        {"compressed element whose data the file lacks",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialCompressed, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be16(x, h + 8, 0xfff2);
                 return true;
             });
         }},
        {"compressed element of an unknown coder",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialCompressed, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be16(x, h + 12, 99);
                 return true;
             });
         }},
        {"n-bit field starting beyond its number type",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialCompressed, 2, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &d) {
                 if (d.length < 30) return false;
                 put_be32(x, h + 22, 200);
                 return true;
             });
         }},
        {"deflate level out of range",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialCompressed, 4, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &d) {
                 if (d.length < 16) return false;
                 put_be16(x, h + 14, 0x7fff);
                 return true;
             });
         }},
        {"compressed header turned into an external-file header",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialCompressed, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be16(x, h, kSpecialExternal);
                 return true;
             });
         }},
        {"chunked header longer than its element",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be32(x, h + 2, 0x7fff0000u);
                 return true;
             });
         }},
        {"chunked element whose chunk table the file lacks",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be16(x, h + 25, 0xfff3);
                 return true;
             });
         }},
        {"chunked element of rank 0",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 put_be32(x, h + 31, 0);
                 return true;
             });
         }},
        {"chunk fill value longer than one value",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 const size_t rank = get_be32(x, h + 31);
                 const size_t at = h + 35 + 12 * rank;
                 put_be32(x, at, get_be32(x, at) + 4);
                 put_be32(x, h + 2, get_be32(x, h + 2) + 4);
                 return true;
             });
         }},
        {"chunk table cut short of its records",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 const DescriptorAt *vh = find_element(dds, kTagVdataHeader, get_be16(x, h + 25));
                 if (!vh) return false;
                 const size_t records = static_cast<size_t>(vh->offset) + 2;
                 put_be32(x, records, get_be32(x, records) + 1000);
                 return true;
             });
         }},
        {"chunk table naming a chunk the file lacks",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             for (const DescriptorAt &d : dds)
                 if ((d.tag & ~0x4000u) == kTagChunk) {
                     put_be16(b, d.pos, kTagNull);
                     return true;
                 }
             return false;
         }},
        {"vdata header stored as a special element",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!v) return false;
             put_be16(b, v->pos, kTagVdataHeader | 0x4000);
             return true;
         }},
        {"one data set described both plainly and as a special element",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *slot = first_with_tag(dds, kTagNull);
             const DescriptorAt *sd = first_special(b, dds, kSpecialCompressed);
             if (!slot || !sd) return false;
             put_be16(b, slot->pos, static_cast<uint16_t>(sd->tag & ~0x4000u));
             put_be16(b, slot->pos + 2, sd->ref);
             put_be32(b, slot->pos + 4, static_cast<uint32_t>(sd->offset));
             put_be32(b, slot->pos + 8, static_cast<uint32_t>(sd->length));
             return true;
         }},
    };
    return list;
}

}  // namespace quorvane::test

#endif
