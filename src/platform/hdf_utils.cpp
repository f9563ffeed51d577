#include "hdf_utils.h"

#include <mfhdf.h>
#include <hfile.h>  // LIBVER_LEN; needs hdf.h first
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The file's own numbers are big-endian whatever the host.
uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int32_t be32s(const unsigned char *p) { return static_cast<int32_t>(be32(p)); }
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
int16_t be16s(const unsigned char *p) { return static_cast<int16_t>(be16(p)); }

bool read_at(std::FILE *f, long offset, void *buf, std::size_t n)
{
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

struct Descriptor {
    uint16_t tag, ref;
    int32_t offset, length;
};

// A tag and reference as one sortable key.  A type of this unit's own, so
// that the standard algorithms instantiated on it stay out of the library's
// exported symbols.
struct ElementKey {
    uint32_t value;
    ElementKey(uint16_t tag, uint16_t ref) : value(uint32_t(tag) << 16 | ref) {}
    bool operator<(ElementKey o) const { return value < o.value; }
    bool operator==(ElementKey o) const { return value == o.value; }
};

// A vdata header: interlace (int16), record count (int32), record size
// (int16), field count (int16), then per field its type, size, offset and
// order (int16 each, in four lists), then the field names, the vdata name
// and class (each an int16 length and the characters).  data_length is the
// length of the vdata's data element, or -1 when it has none of its own.
bool vdata_header_sound(const std::vector<unsigned char> &h, int64_t data_length)
{
    const std::size_t n = h.size();
    if (n < 10) return false;
    const int32_t records = be32s(&h[2]);
    const int record_size = be16s(&h[6]);
    const int fields = be16s(&h[8]);
    if (records < 0 || record_size < 1 || fields < 1 || fields > VSFIELDMAX) return false;
    std::size_t p = 10 + 8 * static_cast<std::size_t>(fields);
    if (p > n) return false;
    int64_t packed = 0;
    for (int i = 0; i < fields; ++i) {
        const int type = be16s(&h[10 + 2 * i]);
        const int size = be16s(&h[10 + 2 * (fields + i)]);
        const int offset = be16s(&h[10 + 2 * (2 * fields + i)]);
        const int order = be16s(&h[10 + 2 * (3 * fields + i)]);
        const int32 elem = DFKNTsize(type);
        if (elem <= 0 || order < 1 || size != elem * order || offset != packed) return false;
        packed += size;
    }
    if (packed != record_size) return false;
    for (int i = 0; i < fields + 2; ++i) {
        if (p + 2 > n) return false;
        const int len = be16s(&h[p]);
        if (len < 0 || p + 2 + static_cast<std::size_t>(len) > n) return false;
        p += 2 + static_cast<std::size_t>(len);
    }
    return data_length < 0 || static_cast<int64_t>(records) * record_size <= data_length;
}

// A vgroup: member count (int16), the members' tags, then their references
// (uint16 each), then its name and class (each an int16 length and the
// characters).  Every member must be an element the file describes, other
// than the vgroup itself, and listed once.
bool vgroup_sound(const std::vector<unsigned char> &g, const std::vector<ElementKey> &keys,
                  ElementKey self)
{
    const std::size_t n = g.size();
    if (n < 2) return false;
    const int members = be16s(&g[0]);
    if (members < 0) return false;
    std::size_t p = 2 + 4 * static_cast<std::size_t>(members);
    if (p > n) return false;
    std::vector<ElementKey> listed;
    listed.reserve(static_cast<std::size_t>(members));
    for (int i = 0; i < members; ++i) {
        const ElementKey key(be16(&g[2 + 2 * i]), be16(&g[2 + 2 * (members + i)]));
        if (!std::binary_search(keys.begin(), keys.end(), key) || key == self) return false;
        listed.push_back(key);
    }
    // A member listed twice makes the library walk it without end.
    std::sort(listed.begin(), listed.end());
    if (std::adjacent_find(listed.begin(), listed.end()) != listed.end()) return false;
    for (int i = 0; i < 2; ++i) {
        if (p + 2 > n) return false;
        const int len = be16s(&g[p]);
        if (len < 0 || p + 2 + static_cast<std::size_t>(len) > n) return false;
        p += 2 + static_cast<std::size_t>(len);
    }
    return true;
}

// The strings of a vgroup (name, class) or vdata header (field names, name,
// class), each an int16 length and its characters, against what the HDF4
// library (4.2.15) does with them when it opens the file.  It copies each
// up to its first NUL, so that is the length that counts (writers may pad
// with NULs):
// - a vdata's name and class go into arrays of VSNAMELENMAX + 1 bytes
//   (hlimits.h) inside its vdata record; longer ones overwrite the pointers
//   after them.
// - a field name longer than FIELDNAMELENMAX, the one Vset limit hlimits.h
//   says the file format itself fixes, overruns a stack buffer of the SD
//   attribute reader once it is a few hundred bytes long.
// - the SD reader copies every vgroup's name and class into stack buffers of
//   H4_MAX_NC_NAME and H4_MAX_NC_CLASS bytes (hlimits.h), terminator
//   included.
// - the library keeps an empty vgroup name as a null pointer, which the SD
//   reader copies for a data-set vgroup and compares for a dimension vgroup;
//   a dimension vgroup whose name starts with NUL ends the same way.
// False, too, when a string leaves the element; vgroup_sound and
// vdata_header_sound refuse those anyway.
bool element_names_sound(uint16_t tag, const std::vector<unsigned char> &e)
{
    const std::size_t n = e.size();
    std::size_t p = 0;
    int strings = 2;
    if (tag == DFTAG_VG) {
        if (n < 2 || be16s(&e[0]) < 0) return false;
        p = 2 + 4 * static_cast<std::size_t>(be16s(&e[0]));
    } else {
        if (n < 10 || be16s(&e[8]) < 0) return false;
        strings += be16s(&e[8]);
        p = 10 + 8 * static_cast<std::size_t>(be16s(&e[8]));
    }
    std::vector<std::string> s;  // each up to its first NUL
    std::size_t stored_name_length = 0;
    for (int i = 0; i < strings; ++i) {
        if (p + 2 > n) return false;
        const int len = be16s(&e[p]);
        if (len < 0 || p + 2 + static_cast<std::size_t>(len) > n) return false;
        const char *c = reinterpret_cast<const char *>(&e[p + 2]);
        s.emplace_back(c, static_cast<std::size_t>(std::find(c, c + len, '\0') - c));
        if (i == strings - 2) stored_name_length = static_cast<std::size_t>(len);
        p += 2 + static_cast<std::size_t>(len);
    }
    const std::string &name = s[s.size() - 2], &cls = s.back();
    if (tag == DFTAG_VH) {
        for (std::size_t i = 0; i + 2 < s.size(); ++i)
            if (s[i].size() > FIELDNAMELENMAX) return false;
        return name.size() <= VSNAMELENMAX && cls.size() <= VSNAMELENMAX;
    }
    if (name.size() >= H4_MAX_NC_NAME || cls.size() >= H4_MAX_NC_CLASS) return false;
    if (cls == _HDF_DIMENSION || cls == _HDF_UDIMENSION) return !name.empty();
    if (cls == _HDF_VARIABLE) return stored_name_length > 0;
    return true;
}

bool hdf4_structure_sound(std::FILE *f, int64_t size)
{
    unsigned char head[6];
    if (size < 10 || !read_at(f, 0, head, 4) || be32(head) != 0x0e031301u) return false;
    std::vector<Descriptor> dds;
    int64_t block = 4;
    for (int blocks = 0; block != 0; ++blocks) {
        if (blocks > 65536 || block < 4 || block + 6 > size || !read_at(f, static_cast<long>(block), head, 6))
            return false;
        const int count = be16s(head);
        const int64_t next = be32(head + 2);
        if (count <= 0 || block + 6 + 12 * static_cast<int64_t>(count) > size) return false;
        std::vector<unsigned char> raw(12 * static_cast<std::size_t>(count));
        if (!read_at(f, static_cast<long>(block + 6), raw.data(), raw.size())) return false;
        for (int i = 0; i < count; ++i) {
            const unsigned char *d = &raw[12 * static_cast<std::size_t>(i)];
            const Descriptor dd{be16(d), be16(d + 2), be32s(d + 4), be32s(d + 8)};
            if (dd.tag == DFTAG_NULL) continue;
            // A wildcard tag or reference makes the library's searches
            // match without end.
            if (dd.tag == DFTAG_WILDCARD || dd.ref == DFREF_WILDCARD) return false;
            if (dd.offset == -1 && dd.length == -1) continue;  // element without data yet
            if (dd.offset < 0 || dd.length < 0 ||
                static_cast<int64_t>(dd.offset) + dd.length > size)
                return false;
            // Hopen reads the version record into a stack buffer of
            // LIBVER_LEN bytes (hfile.h: three uint32 and an 80-byte
            // string) whatever its length.
            if (dd.tag == DFTAG_VERSION && dd.length > LIBVER_LEN) return false;
            dds.push_back(dd);
        }
        if (next != 0 && next <= block) return false;
        block = next;
    }
    std::vector<ElementKey> keys;
    keys.reserve(dds.size());
    for (const Descriptor &d : dds) keys.emplace_back(d.tag, d.ref);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    for (const Descriptor &d : dds) {
        // A number-type record: version, type, width in bits, class.  The
        // SD reader frees twice on a type it does not know.
        if (d.tag == DFTAG_NT) {
            unsigned char nt[4];
            if (d.length != 4 || !read_at(f, d.offset, nt, 4)) return false;
            const int32 elem = DFKNTsize(nt[1]);
            if (elem <= 0 || nt[2] != 8 * elem) return false;
            continue;
        }
        if (d.tag != DFTAG_VH && d.tag != DFTAG_VG && d.tag != DFTAG_NDG && d.tag != DFTAG_SDD)
            continue;
        std::vector<unsigned char> element(static_cast<std::size_t>(d.length));
        if (!read_at(f, d.offset, element.data(), element.size())) return false;
        if ((d.tag == DFTAG_VG || d.tag == DFTAG_VH) && !element_names_sound(d.tag, element)) return false;
        if (d.tag == DFTAG_VG) {
            if (!vgroup_sound(element, keys, ElementKey(d.tag, d.ref))) return false;
            continue;
        }
        // A dimension record: rank (int16), the extents (int32 each), then
        // one number-type record (tag, ref) for the data and one per
        // dimension.  The SD reader frees twice on one that does not add up.
        if (d.tag == DFTAG_SDD) {
            if (element.size() < 2) return false;
            const int rank = be16s(&element[0]);
            if (rank < 1 || rank > H4_MAX_VAR_DIMS ||
                element.size() != 2 + 4 * static_cast<std::size_t>(rank) + 4 * (static_cast<std::size_t>(rank) + 1))
                return false;
            for (int i = 0; i < rank; ++i)
                if (be32s(&element[2 + 4 * static_cast<std::size_t>(i)]) < 0) return false;
            for (int i = 0; i <= rank; ++i) {
                const std::size_t at = 2 + 4 * static_cast<std::size_t>(rank) + 4 * static_cast<std::size_t>(i);
                if (be16(&element[at]) != DFTAG_NT ||
                    !std::binary_search(keys.begin(), keys.end(), ElementKey(DFTAG_NT, be16(&element[at + 2]))))
                    return false;
            }
            continue;
        }
        // A data-set group: (tag, ref) pairs.  The data, number-type and
        // dimension records it names must exist (the SD reader frees twice
        // when a dimension record is missing); other members may not.
        if (d.tag == DFTAG_NDG) {
            if (element.size() % 4 != 0) return false;
            bool has_dimensions = false;
            for (std::size_t i = 0; i < element.size(); i += 4) {
                const uint16_t tag = be16(&element[i]);
                const ElementKey key(tag, be16(&element[i + 2]));
                if ((tag == DFTAG_SD || tag == DFTAG_NT || tag == DFTAG_SDD) &&
                    !std::binary_search(keys.begin(), keys.end(), key))
                    return false;
                has_dimensions = has_dimensions || tag == DFTAG_SDD;
            }
            if (!has_dimensions) return false;  // likewise a group without one
            continue;
        }
        int64_t data_length = -1;
        for (const Descriptor &e : dds)
            if (e.tag == DFTAG_VS && e.ref == d.ref) data_length = e.length;
        if (!vdata_header_sound(element, data_length)) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int32_t hdf4_check_file(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return -1;
    const bool sound = hdf4_structure_sound(f, static_cast<int64_t>(st.st_size));
    std::fclose(f);
    return sound ? 0 : -1;
}

int32_t attach_vdata(int32_t file_id, const char *vdata_name)
{
    if (vdata_name == nullptr) return -1;
    int32 ref = VSfind(file_id, vdata_name);
    if (ref <= 0) return -1;
    int32 id = VSattach(file_id, ref, "r");
    return id < 0 ? -1 : id;
}

int32_t rdvdata(int32_t vdata_id, const char *fields, int32_t first, int32_t count, void *buf,
                std::size_t buf_size)
{
    if (fields == nullptr || buf == nullptr || first < 0 || count <= 0) return -1;
    int32 nrec = VSelts(vdata_id);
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
    if (SDgetinfo(sds, sds_name, &file_rank, extents, &nt, &nattrs) == SUCCEED &&
        file_rank == rank && nt == number_type) {
        bool same = true;
        for (int32 i = 0; i < rank; ++i) same = same && extents[i] == dims[i];
        int32 start[H4_MAX_VAR_DIMS] = {0};
        if (same && SDreaddata(sds, start, nullptr, extents, buf) == SUCCEED) status = 0;
    }
    SDendaccess(sds);
    return status;
}

}  // extern "C"
