// Targeted damage to the block structure of an HDF4 file held in memory:
// its data descriptors (tag, reference, offset, length; big-endian, in
// blocks chained from byte 4), its vdata headers and vgroups.  Each kind is
// one that made the HDF4 library (4.2.15) overrun a buffer, dereference a
// null pointer or loop.
#ifndef QUORVANE_TESTS_HDF4_DAMAGE_H
#define QUORVANE_TESTS_HDF4_DAMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

// Edits the bytes of a valid HDF4 file so that one chosen part of its structure becomes wrong or
// reaches a size limit. Each entry of the three lists pairs a label with a function that parses
// the descriptors from the bytes it is given, picks a target by tag, class or special code, and
// overwrites a few big-endian fields. Entries about long or empty strings go through
// set_string_of_class, which appends a rewritten element, and those about special headers mostly
// through edit_special. No state is shared but the constant lists, so an entry depends only on the
// buffer passed to it. Parsing expects well-formed bytes, so it has to come before the damage.
struct DescriptorAt {
    size_t pos;  // byte of the descriptor in the file
    uint16_t tag, ref;
    // Where the element's data lies, as opposed to pos, where the descriptor itself lies. Edits to
    // the data start from offset; edits to the descriptor add 0 (tag), 2 (ref), 4 (offset) or 8
    // (length) to pos.
    int32_t offset, length;
};

// Reads without a bounds check, so the caller must know that p + 4 is within the buffer.
inline uint32_t get_be32(const std::vector<char> &b, size_t p)
{
    // The step through unsigned char matters where char is signed: a byte 0xff would otherwise
    // widen to 0xffffffff and, once or-ed in, set all the higher bits.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[p + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
inline uint16_t get_be16(const std::vector<char> &b, size_t p)
{
    // Both bytes are promoted to int before the shift and the or, so the result is at most 0xffff
    // and the cast loses nothing.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[p]) << 8 | static_cast<unsigned char>(b[p + 1]));
}
inline void put_be32(std::vector<char> &b, size_t p, uint32_t v)
{
    // The shifts are 24, 16, 8 and 0, so the highest byte goes first: 400 (0x190) is stored as 00
    // 00 01 90. The vector is never grown here; p + 4 must already lie inside it.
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
    // A block is a 6-byte header (int16 descriptor count, int32 position of the next block)
    // followed by its descriptors. The walk ends at a next position of 0 or at a header that does
    // not fit in the file. It keeps no record of visited blocks, so a chain that loops must not be
    // passed in.
    for (size_t block = 4; block != 0 && block + 6 <= b.size();) {
        const uint16_t n = get_be16(b, block);
        for (size_t i = 0; i < n; ++i) {
            // Descriptors take 12 bytes each: in the first block, at byte 4, they start at bytes
            // 10, 22, 34 and so on.
            const size_t p = block + 6 + 12 * i;
            out.push_back({p, get_be16(b, p), get_be16(b, p + 2),
                           static_cast<int32_t>(get_be32(b, p + 4)),
                           static_cast<int32_t>(get_be32(b, p + 8))});
        }
        // The next position sits after the 2-byte count, which puts the first block's link at byte
        // 6.
        block = get_be32(b, block + 2);
    }
    return out;
}

// Tags as stored for plain elements. A special element carries 0x4000 on top, so comparing its raw
// tag with one of these fails; find_element masks that bit off, first_with_tag does not.
constexpr uint16_t kTagNull = 1, kTagVersion = 30, kTagNumberType = 106, kTagDimRecord = 701,
                   kTagDataGroup = 720, kTagVdataHeader = 1962, kTagVdata = 1963,
                   kTagVgroup = 1965;

// One named edit. apply is a plain function pointer, so entries are lambdas without captures or
// template instances, and anything they need is fixed at compile time. In the lists below a false
// return comes before any write, leaving the buffer as it was.
struct Damage {
    const char *name;
    // Applies the damage; false when the file has nothing to damage so.
    bool (*apply)(std::vector<char> &b);
};

// The result points into dds, so the vector must outlive it and stay unresized. It does not point
// into the file bytes, which may grow meanwhile. Null means that no descriptor has the tag.
inline const DescriptorAt *first_with_tag(const std::vector<DescriptorAt> &dds, uint16_t tag)
{
    for (const DescriptorAt &d : dds)
        if (d.tag == tag) return &d;
    return nullptr;
}

// Where the strings of a vgroup or vdata header element begin (each string
// an int16 length and its characters): a vgroup has its name and class
// after the member list, a vdata header its field names, then its name and
// class, after the field lists.  Returns the element offset of string
// `which` (0 the vgroup name or the first field name).
inline size_t string_at(const std::vector<char> &b, const DescriptorAt &d, int which)
{
    // Precondition: d is a plain vgroup or vdata header, since any tag other than kTagVgroup is
    // read with the vdata header layout.
    const size_t e = static_cast<size_t>(d.offset);
    // A vgroup holds a member count, then all the tags and all the references, 2 bytes each: with
    // 3 members the name starts at 2 + 12 = 14. A vdata header has 10 fixed bytes, the last two
    // being the field count, then four int16 lists with one entry per field: with one field the
    // first name starts at 18.
    size_t p = d.tag == kTagVgroup ? 2 + 4 * static_cast<size_t>(get_be16(b, e))
                                   : 10 + 8 * static_cast<size_t>(get_be16(b, e + 8));
    // Strings have no index, so reaching one means stepping over those before it. With a vgroup
    // name of 3 bytes at 14, the class starts at 14 + 2 + 3 = 19.
    for (int i = 0; i < which; ++i) p += 2 + get_be16(b, e + p);
    return p;
}

// Takes as many bytes as the stored length says, embedded NULs included, so a class padded with
// NULs does not compare equal to the bare class in first_of_class.
inline std::string string_of(const std::vector<char> &b, const DescriptorAt &d, int which)
{
    const size_t p = static_cast<size_t>(d.offset) + string_at(b, d, which);
    return std::string(b.begin() + static_cast<long>(p + 2),
                       b.begin() + static_cast<long>(p + 2 + get_be16(b, p)));
}

// Replaces string `which` of the element with s.  The rewritten element is
// appended to the file and its descriptor pointed at it, so that no other
// offset moves: a single-field edit as a writer with no length limit would
// have made it.
inline void set_string(std::vector<char> &b, const DescriptorAt &d, int which, const std::string &s)
{
    // p is relative to the element and e to the file, so e + p is the position of the old string's
    // length field.
    const size_t e = static_cast<size_t>(d.offset), p = string_at(b, d, which);
    const size_t old_len = get_be16(b, e + p);
    // The new element is assembled in a buffer of its own from the old bytes before b is appended
    // to, because growing b may move its storage and invalidate iterators into it.
    std::vector<char> element(b.begin() + static_cast<long>(e), b.begin() + static_cast<long>(e + p));
    element.resize(p + 2);
    // The length field is 16 bits wide, so s may have at most 65535 bytes. It counts every byte of
    // s, NULs too.
    put_be16(element, p, static_cast<uint16_t>(s.size()));
    element.insert(element.end(), s.begin(), s.end());
    // Everything after the old string is kept unchanged, including later strings and trailing
    // fields. A 40-byte element whose 3-byte name becomes 300 bytes ends up with 40 - 3 + 300 =
    // 337 bytes.
    element.insert(element.end(), b.begin() + static_cast<long>(e + p + 2 + old_len),
                   b.begin() + static_cast<long>(e) + d.length);
    const size_t at = b.size();
    b.insert(b.end(), element.begin(), element.end());
    // Only the descriptor in the file is updated. The caller's d still holds the old offset and
    // length, so the descriptors have to be read again before another edit of this element. The
    // old bytes stay where they were.
    put_be32(b, d.pos + 4, static_cast<uint32_t>(at));
    put_be32(b, d.pos + 8, static_cast<uint32_t>(element.size()));
}

// The first vgroup, or vdata header, of the given class.  The SD interface
// reads a vgroup of class "Dim0.0" as a dimension and one of "Var0.0" as a
// data set; its dimension scales and attributes are vdatas of class
// "DimVal0.1" and "Attr0.0".
inline const DescriptorAt *first_of_class(const std::vector<char> &b, const std::vector<DescriptorAt> &dds,
                                          uint16_t tag, const std::string &cls)
{
    for (const DescriptorAt &d : dds) {
        if (d.tag != tag) continue;
        // Index of the class string: a vgroup has name 0 and class 1; a vdata header with n fields
        // has field names 0 to n - 1, name n and class n + 1.
        const int which = tag == kTagVgroup ? 1 : get_be16(b, static_cast<size_t>(d.offset) + 8) + 1;
        if (string_of(b, d, which) == cls) return &d;
    }
    return nullptr;
}

// Negative, so that they cannot collide with field indexes, which start at 0.
constexpr int kName = -1, kClass = -2;

// Sets the name (kName), the class (kClass) or field name `which` (0 and
// up, vdatas only) of the first element of the class to s.
inline bool set_string_of_class(std::vector<char> &b, uint16_t tag, const std::string &cls, int which,
                                const std::string &s)
{
    const auto dds = descriptors(b);
    const DescriptorAt *v = first_of_class(b, dds, tag, cls);
    if (!v) return false;
    // The field count shifts the index of name and class. A vgroup has no field names, so kName
    // gives 0 and kClass 1; a vdata with one field gives 1 and 2.
    const int fields = tag == kTagVgroup ? 0 : get_be16(b, static_cast<size_t>(v->offset) + 8);
    // v points into dds, not into b, so it stays valid while set_string grows b.
    set_string(b, *v, which >= 0 ? which : fields + (which == kName ? 0 : 1), s);
    return true;
}

inline const std::vector<Damage> &hdf4_damages()
{
    // Built on the first call and shared by all later ones. Entries look up their target in the
    // buffer they receive, so each should be given a fresh copy of a valid file.
    static const std::vector<Damage> list = {
        {"version record longer than its 92-byte buffer, inside the file",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVersion);
             // Requires 400 bytes from the record's start to lie in the file, so that the length,
             // not a short read, is what is wrong. A record at byte 300 needs a file of at least
             // 700 bytes.
             if (!v || static_cast<size_t>(v->offset) + 400 > b.size()) return false;
             put_be32(b, v->pos + 8, 400);
             return true;
         }},
        {"vdata data element reaching past the end of the file",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdata);
             if (!v) return false;
             // Still positive as an int32, but so close to its maximum that adding an offset above
             // 255 no longer fits in 32 bits.
             put_be32(b, v->pos + 8, 0x7fffff00u);
             return true;
         }},
        {"empty slot turned into a wildcard descriptor",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagNull);
             if (!v) return false;
             // Tag 0 is the HDF4 wildcard. Only the tag changes; the slot keeps its reference,
             // offset and length.
             put_be16(b, v->pos, 0);
             return true;
         }},
        {"one tag and reference described twice",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *slot = first_with_tag(dds, kTagNull);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!slot || !v) return false;
             // Copies the whole 12-byte descriptor, so both name the same bytes. Reusing an empty
             // slot means the block neither grows nor moves.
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
                 // A second field is needed, since its offset is the one changed. Reading the
                 // count as signed also skips negative counts.
                 if (fields < 2) continue;
                 // The lists of types and sizes come before the list of offsets, and the final 1
                 // selects the second field. With 3 fields this is h + 10 + 2 * 7 = h + 24.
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
             // Byte 6 holds the record size. It grows by 4096 while the per-field sizes stay the
             // same, so the two no longer agree.
             put_be16(b, h + 6, static_cast<uint16_t>(get_be16(b, h + 6) + 0x1000));
             return true;
         }},
        {"vdata header with more records than its data element holds",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVdataHeader);
             if (!v) return false;
             // The record count is the int32 at byte 2. 16777215 records are claimed while the
             // data element keeps its length.
             put_be32(b, static_cast<size_t>(v->offset) + 2, 0x00ffffffu);
             return true;
         }},
        {"vgroup listing more members than it holds",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVgroup);
             if (!v) return false;
             // The count also determines where the name is looked for: with 32767 members,
             // string_at would place it at 2 + 4 * 32767 = 131070.
             put_be16(b, static_cast<size_t>(v->offset), 0x7fff);
             return true;
         }},
        {"vgroup member that the file does not describe",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagVgroup);
             // An empty vgroup has no first reference; the write below would land in its name
             // instead.
             if (!v || get_be16(b, static_cast<size_t>(v->offset)) < 1) return false;
             const size_t members = get_be16(b, static_cast<size_t>(v->offset));
             // References follow the tags, so the first is at 2 + 2 * members, byte 8 for 3
             // members. The member's tag is kept and only its reference leads nowhere.
             put_be16(b, static_cast<size_t>(v->offset) + 2 + 2 * members, 0xfffe);
             return true;
         }},
        {"number-type record of a type the library does not know",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_with_tag(dds, kTagNumberType);
             if (!v) return false;
             // Changes the type code in byte 1 and leaves the record's other bytes alone.
             b[static_cast<size_t>(v->offset) + 1] = 1;
             return true;
         }},
        {"data-set group naming a dimension record the file lacks",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *g = first_with_tag(dds, kTagDataGroup);
             if (!g) return false;
             // The group is a list of 4-byte pairs, tag then reference. The bound skips an
             // incomplete pair at the end.
             for (size_t i = 0; i + 4 <= static_cast<size_t>(g->length); i += 4) {
                 const size_t at = static_cast<size_t>(g->offset) + i;
                 if (get_be16(b, at) != kTagDimRecord) continue;
                 // The tag stays, so the group still claims a dimension record, but under a
                 // reference 512 higher: 3 becomes 515.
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
                 // References start after all the tags, so the second one is 2 bytes past the
                 // first. With 2 members the tags are at 2 and 4 and the references at 6 and 8.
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
             // The rank is the record's first int16. Raising it without lengthening the record
             // leaves the last dimension's data outside it.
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
                 // Unlike the entry that changes the reference, this leaves the group with no pair
                 // that names this dimension record at all: the tag becomes 697.
                 put_be16(b, at, kTagDimRecord - 4);  // a tag the group does not need
                 return true;
             }
             return false;
         }},
        {"descriptor block chained back to itself",
         [](std::vector<char> &b) {
             // Byte 6 is the first block's link and 4 is that block's own position. No lookup is
             // needed, so this applies to any file with a first block. descriptors() must not be
             // run on the result, since its walk would not end.
             put_be32(b, 6, 4);
             return true;
         }},
        {"dimension vgroup whose name starts with NUL",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *v = first_of_class(b, dds, kTagVgroup, "Dim0.0");
             // An empty name has no first character: the byte after its length field already
             // belongs to the class.
             if (!v || string_of(b, *v, 0).empty()) return false;
             // The stored length is kept, so the name is still non-empty by its length but empty
             // as a C string. The next entry makes the length itself 0.
             b[static_cast<size_t>(v->offset) + string_at(b, *v, 0) + 2] = 0;
             return true;
         }},
        {"dimension vgroup with an empty name",
         [](std::vector<char> &b) { return set_string_of_class(b, kTagVgroup, "Dim0.0", kName, ""); }},
        {"data-set vgroup with an empty name",
         [](std::vector<char> &b) { return set_string_of_class(b, kTagVgroup, "Var0.0", kName, ""); }},
        {"dimension vgroup name of 300 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVgroup, "Dim0.0", kName, std::string(300, 'n'));
         }},
        {"data-set vgroup name of 256 bytes",
         [](std::vector<char> &b) {
             // One byte more than the 255-byte name that hdf4_names_at_their_limits expects to
             // load.
             return set_string_of_class(b, kTagVgroup, "Var0.0", kName, std::string(256, 'n'));
         }},
        {"dimension vgroup class of 200 bytes",
         [](std::vector<char> &b) {
             // Keeps the known class as a prefix, 6 + 194 = 200 bytes, so only what follows it
             // differs from a normal class.
             return set_string_of_class(b, kTagVgroup, "Dim0.0", kClass, "Dim0.0" + std::string(194, 'c'));
         }},
        {"vdata name of 200 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "DimVal0.1", kName, std::string(200, 'v'));
         }},
        {"vdata class of 200 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "SDSVar", kClass, std::string(200, 'k'));
         }},
        {"attribute field name of 1000 bytes",
         [](std::vector<char> &b) {
             // Index 0 is the first field name, not the vdata's own name, which would be kName.
             return set_string_of_class(b, kTagVdataHeader, "Attr0.0", 0, std::string(1000, 'f'));
         }},
    };
    return list;
}

// Names and classes at the longest the HDF4 library holds, or longer only in
// NUL padding, which it does not copy: files must still load with them.
inline const std::vector<Damage> &hdf4_names_at_their_limits()
{
    // Counterpart of the over-long strings in hdf4_damages, using the same helper and the same
    // shape of entry, but here the changed file has to remain readable.
    static const std::vector<Damage> list = {
        {"dimension vgroup name of 255 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVgroup, "Dim0.0", kName, std::string(255, 'n'));
         }},
        {"dimension vgroup class NUL-padded to 300 bytes",
         [](std::vector<char> &b) {
             // The count constructor keeps the NULs, so the string really has 6 + 294 = 300 bytes
             // and the stored length says so.
             return set_string_of_class(b, kTagVgroup, "Dim0.0", kClass, "Dim0.0" + std::string(294, '\0'));
         }},
        {"data-set vgroup class of 300 bytes, 6 before a NUL",
         [](std::vector<char> &b) {
             // 6 + 1 + 293 = 300 bytes. The text after the NUL shows that what follows the
             // terminator is ignored even when it is not padding.
             return set_string_of_class(b, kTagVgroup, "Var0.0", kClass,
                                        "Var0.0" + std::string(1, '\0') + std::string(293, 'c'));
         }},
        {"dimension vdata name of 64 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "DimVal0.1", kName, std::string(64, 'v'));
         }},
        {"data-set vdata class of 64 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "SDSVar", kClass, std::string(64, 'k'));
         }},
        {"dimension vdata field name of 128 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "DimVal0.1", 0, std::string(128, 'f'));
         }},
        {"attribute field name NUL-padded to 1000 bytes",
         [](std::vector<char> &b) {
             return set_string_of_class(b, kTagVdataHeader, "Attr0.0", 0, "VALUES" + std::string(994, '\0'));
         }},
        {"file vgroup with an empty name",
         [](std::vector<char> &b) { return set_string_of_class(b, kTagVgroup, "CDF0.0", kName, ""); }},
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

// Both top bits are tested: 0x4000 must be set and 0x8000 clear. A special vdata has tag 0x47ab
// and matches, whereas 0xc7ab does not.
inline bool is_special(uint16_t tag) { return (tag & 0xC000u) == 0x4000u; }

// First special element whose header has code `code` (and, for compressed
// ones, coder `coder` unless negative).
inline const DescriptorAt *first_special(const std::vector<char> &b, const std::vector<DescriptorAt> &dds,
                                         uint16_t code, int coder = -1)
{
    for (const DescriptorAt &d : dds) {
        // The length test comes before the read, so an element too short for a code, or with a
        // negative length, is skipped without touching its data.
        if (!is_special(d.tag) || d.length < 2 || get_be16(b, static_cast<size_t>(d.offset)) != code) continue;
        // In a compressed header the coder is the int16 at byte 12, hence the 14 bytes required. A
        // negative coder accepts any header with the code.
        if (coder >= 0 && (d.length < 14 || get_be16(b, static_cast<size_t>(d.offset) + 12) != coder)) continue;
        return &d;
    }
    return nullptr;
}

inline const DescriptorAt *find_element(const std::vector<DescriptorAt> &dds, uint16_t tag, uint16_t ref)
{
    // Matches an element in plain or special form, so a caller that reads the data must check
    // is_special itself. Empty slots are never returned.
    for (const DescriptorAt &d : dds)
        if ((d.tag & ~0x4000u) == tag && d.ref == ref && d.tag != kTagNull) return &d;
    return nullptr;
}

// Applies edit to the header of the first special element of that code.
template <class Edit>
bool edit_special(std::vector<char> &b, uint16_t code, int coder, Edit edit)
{
    // The descriptors stay alive for the whole call of edit, which gets them to follow references,
    // along with the header's position in the file and its descriptor. edit's own result is
    // returned, so it can still decline.
    const auto dds = descriptors(b);
    const DescriptorAt *d = first_special(b, dds, code, coder);
    if (!d) return false;
    return edit(b, dds, static_cast<size_t>(d->offset), *d);
}

// kAdd and kOr start from the stored value, so the outcome depends on the file; kSet does not.
enum class FieldEdit { kSet, kAdd, kOr };

// One big-endian field of Width bytes at byte At of the first special header
// of code Code (and coder Coder, unless negative) set to Value, or Value
// added or or-ed to it.
template <uint16_t Code, int Coder, size_t At, int Width, FieldEdit Edit, uint32_t Value>
bool edit_field(std::vector<char> &b)
{
    // The parameters are template arguments because Damage::apply cannot carry data: each
    // combination becomes a function of its own whose address goes in the list.
    return edit_special(b, Code, Coder, [](std::vector<char> &x, const std::vector<DescriptorAt> &, size_t h,
                                           const DescriptorAt &d) {
        // The field has to lie wholly within the header, so a shorter header is refused rather
        // than having the bytes after it changed.
        if (At + Width > static_cast<size_t>(d.length)) return false;
        const uint32_t old = Width == 4 ? get_be32(x, h + At) : get_be16(x, h + At);
        const uint32_t v = Edit == FieldEdit::kSet ? Value : Edit == FieldEdit::kAdd ? old + Value : old | Value;
        // A 2-byte field keeps only the low 16 bits of the result, so an addition can wrap.
        if (Width == 4) put_be32(x, h + At, v);
        else put_be16(x, h + At, static_cast<uint16_t>(v));
        return true;
    });
}

inline const std::vector<Damage> &special_element_damages()
{
    using Dds = std::vector<DescriptorAt>;
    // Byte positions used below. Linked blocks: element length at 2, blocks per table at 10,
    // reference of the first table at 14. Compressed: reference of the data at 8, coder at 12,
    // coder parameters from 14. Chunked: header length at 2, reference of the chunk table at 25,
    // rank at 31, then 12 bytes per dimension from 35, with the first dimension's length at 39.
    static const std::vector<Damage> list = {
        {"linked blocks holding less than the element's length", edit_field<kSpecialLinked, -1, 2, 4, FieldEdit::kAdd, 0x100000>},
        {"linked blocks whose block table the file lacks", edit_field<kSpecialLinked, -1, 14, 2, FieldEdit::kSet, 0xfff0>},
        {"linked-block table chained to itself",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 const uint16_t ref = get_be16(x, h + 14);
                 const DescriptorAt *t = find_element(dds, kTagLinked, ref);
                 if (!t) return false;
                 // A block table starts with the reference of the next table. Writing the table's
                 // own reference there makes the chain endless.
                 put_be16(x, static_cast<size_t>(t->offset), ref);
                 return true;
             });
         }},
        {"linked-block table listing more blocks than it holds", edit_field<kSpecialLinked, -1, 10, 4, FieldEdit::kAdd, 40>},
        {"linked-block table pointing to a block past the file's elements",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialLinked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 const DescriptorAt *t = find_element(dds, kTagLinked, get_be16(x, h + 14));
                 // Needs room for the next-table reference and one block reference, 2 bytes each.
                 if (!t || t->length < 4) return false;
                 put_be16(x, static_cast<size_t>(t->offset) + 2, 0xfff1);
                 return true;
             });
         }},
        {"compressed element whose data the file lacks", edit_field<kSpecialCompressed, -1, 8, 2, FieldEdit::kSet, 0xfff2>},
        {"compressed element of an unknown coder", edit_field<kSpecialCompressed, -1, 12, 2, FieldEdit::kSet, 99>},
        // Legal, but Debian's HDF4 is built without the SZIP library.
        {"compressed element of the SZIP coder", edit_field<kSpecialCompressed, -1, 12, 2, FieldEdit::kSet, 5>},
        {"n-bit field starting beyond its number type", edit_field<kSpecialCompressed, 2, 22, 4, FieldEdit::kSet, 200>},
        {"deflate level out of range", edit_field<kSpecialCompressed, 4, 14, 2, FieldEdit::kSet, 0x7fff>},
        {"compressed header turned into an external-file header",
         edit_field<kSpecialCompressed, -1, 0, 2, FieldEdit::kSet, kSpecialExternal>},
        {"chunked header longer than its element", edit_field<kSpecialChunked, -1, 2, 4, FieldEdit::kSet, 0x7fff0000u>},
        {"chunked element whose chunk table the file lacks", edit_field<kSpecialChunked, -1, 25, 2, FieldEdit::kSet, 0xfff3>},
        {"chunked element of rank 0", edit_field<kSpecialChunked, -1, 31, 4, FieldEdit::kSet, 0>},
        // Found by the sweep of damaged special elements: HDF4 divides by
        // zero (SIGFPE) on the first, and spends seconds on a chunk grid
        // of millions of chunks on the second.
        {"chunked dimension of length 0", edit_field<kSpecialChunked, -1, 39, 4, FieldEdit::kSet, 0>},
        {"chunked extents far beyond the data set's values", edit_field<kSpecialChunked, -1, 39, 4, FieldEdit::kOr, 0x00ff0000u>},
        {"chunk fill value longer than one value",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &, size_t h, const DescriptorAt &) {
                 const size_t rank = get_be32(x, h + 31);
                 // The fill value's length follows the 12-byte dimension records: with rank 2 it
                 // is at h + 35 + 24 = h + 59.
                 const size_t at = h + 35 + 12 * rank;
                 put_be32(x, at, get_be32(x, at) + 4);
                 // The header's own length grows by the same 4 bytes, so the two lengths stay in
                 // step and only the fill value's size is wrong.
                 put_be32(x, h + 2, get_be32(x, h + 2) + 4);
                 return true;
             });
         }},
        {"chunk table cut short of its records",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 // The chunk table is a vdata, whose header and data share one reference; here the
                 // header is wanted, in the entry about the chunk grid the data.
                 const DescriptorAt *vh = find_element(dds, kTagVdataHeader, get_be16(x, h + 25));
                 if (!vh) return false;
                 const size_t records = static_cast<size_t>(vh->offset) + 2;
                 // Raises only the record count in the table's header. Its data keeps its size, so
                 // the last 1000 records have nothing behind them.
                 put_be32(x, records, get_be32(x, records) + 1000);
                 return true;
             });
         }},
        {"chunk table placing a chunk outside the chunk grid",
         [](std::vector<char> &b) {
             return edit_special(b, kSpecialChunked, -1, [](std::vector<char> &x, const Dds &dds, size_t h, const DescriptorAt &) {
                 // The table's first record, in its first block when the
                 // table is stored in linked blocks: origin along dimension 0.
                 const DescriptorAt *vs = find_element(dds, kTagVdata, get_be16(x, h + 25));
                 if (!vs || vs->length < 4) return false;
                 size_t record = static_cast<size_t>(vs->offset);
                 if (is_special(vs->tag)) {
                     // Only linked blocks are followed; a table stored in another special form is
                     // left alone.
                     if (get_be16(x, record) != kSpecialLinked) return false;
                     const DescriptorAt *t = find_element(dds, kTagLinked, get_be16(x, record + 14));
                     if (!t || t->length < 4) return false;
                     // Byte 2 of the block table, after the next-table reference, names the first
                     // block, which holds the start of the table's data.
                     const DescriptorAt *block = find_element(dds, kTagLinked, get_be16(x, static_cast<size_t>(t->offset) + 2));
                     if (!block || block->length < 4) return false;
                     record = static_cast<size_t>(block->offset);
                 }
                 // A large but positive origin, so it fails as too far out and not as negative.
                 put_be32(x, record, 0x7fff0000u);
                 return true;
             });
         }},
        {"chunk table naming a chunk the file lacks",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             for (const DescriptorAt &d : dds)
                 if ((d.tag & ~0x4000u) == kTagChunk) {
                     // Empties the chunk's descriptor slot. The chunk's bytes and the table record
                     // that names it remain, so the reference no longer resolves.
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
             // Only the tag changes, so the plain header's first int16 now stands where a special
             // code is expected.
             put_be16(b, v->pos, kTagVdataHeader | 0x4000);
             return true;
         }},
        {"one data set described both plainly and as a special element",
         [](std::vector<char> &b) {
             const auto dds = descriptors(b);
             const DescriptorAt *slot = first_with_tag(dds, kTagNull);
             const DescriptorAt *sd = first_special(b, dds, kSpecialCompressed);
             if (!slot || !sd) return false;
             // The copy gets the plain tag with the same reference, offset and length, so a reader
             // that picks it takes the compression header for the data itself.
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
