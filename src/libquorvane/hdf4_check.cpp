// hdf4_check_file: an HDF4 file's block structure checked byte by byte,
// without the HDF4 library, before that library is handed the file.
#include "hdf4_check.h"

#include <mfhdf.h>
#include <hfile.h>  // LIBVER_LEN; needs hdf.h first
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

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
    // A vdata with no fields (named, never written) has neither records
    // nor a record size.
    if (fields == 0 && (records != 0 || record_size != 0)) return false;
    if (records < 0 || record_size < 0 || fields < 0 || fields > VSFIELDMAX) return false;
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

// A special element (tag with bit 0x4000 set, below the user tags) holds a
// header in place of the data: a linked-block list, compressed data, or a
// chunked data set.  Other elements are described by (base tag, reference).
bool special_tag(uint16_t tag) { return (tag & 0xC000u) == 0x4000u; }
uint16_t base_tag(uint16_t tag) { return special_tag(tag) ? static_cast<uint16_t>(tag & ~0x4000u) : tag; }

// Elements of a file: its descriptors, and by (base tag, reference) a
// lookup of each; walks special elements with the same bounds checks as
// plain ones.
class Elements {
public:
    Elements(std::FILE *f, std::vector<Descriptor> dds) : f_(f), dds_(std::move(dds))
    {
        index_.reserve(dds_.size());
        for (std::size_t i = 0; i < dds_.size(); ++i)
            index_.push_back({ElementKey(base_tag(dds_[i].tag), dds_[i].ref), i});
        std::sort(index_.begin(), index_.end());
    }

    const std::vector<Descriptor> &descriptors() const { return dds_; }

    // Every (base tag, reference) described once: a plain and a special
    // form of one element are a duplicate too.
    bool unique() const
    {
        for (std::size_t i = 1; i < index_.size(); ++i)
            if (index_[i - 1].key == index_[i].key) return false;
        return true;
    }

    std::vector<ElementKey> keys() const
    {
        std::vector<ElementKey> k;
        k.reserve(index_.size());
        for (const Indexed &e : index_) k.push_back(e.key);
        return k;
    }

    const Descriptor *find(uint16_t tag, uint16_t ref) const
    {
        const Indexed probe{ElementKey(tag, ref), 0};
        auto it = std::lower_bound(index_.begin(), index_.end(), probe);
        return it != index_.end() && it->key == probe.key ? &dds_[it->index] : nullptr;
    }

    bool read(const Descriptor &d, std::vector<unsigned char> &out) const
    {
        out.resize(static_cast<std::size_t>(d.length));
        return out.empty() || read_at(f_, d.offset, out.data(), out.size());
    }

    // Logical length of element d (its data length; for a special element
    // the length its header gives once the header and everything it points
    // to are found sound), or -1 when it is not sound.  contents, when not
    // null, receives the data of a plain or linked-block element.
    int64_t walk(const Descriptor &d, int depth, std::vector<unsigned char> *contents) const;

private:
    struct Indexed {
        ElementKey key;
        std::size_t index;
        bool operator<(const Indexed &o) const { return key < o.key; }
    };

    int64_t walk_linked(const std::vector<unsigned char> &h, std::vector<unsigned char> *contents) const;
    int64_t walk_compressed(const std::vector<unsigned char> &h, int depth) const;
    int64_t walk_chunked(const std::vector<unsigned char> &h, int depth) const;

    std::FILE *f_;
    std::vector<Descriptor> dds_;
    std::vector<Indexed> index_;
};

// Coder information after the common compression header, by coder: none
// and RLE have none; N-bit: number type (int32), sign and fill flags (int16
// each), start bit and bit count (int32 each); skipping Huffman: skip size
// and a second int32; deflate: level (int16).  The model must be the
// standard one (0).  SZIP data cannot be decoded by an HDF4 built without
// the SZIP library (as Debian's is), so it is not accepted.
bool coder_sound(const unsigned char *p, std::size_t n)
{
    if (n < 4 || be16(p) != COMP_MODEL_STDIO) return false;
    const unsigned coder = be16(p + 2);
    p += 4;
    n -= 4;
    switch (coder) {
    case COMP_CODE_NONE:
    case COMP_CODE_RLE:
        return true;
    case COMP_CODE_NBIT: {
        if (n < 16) return false;
        const int32 elem = DFKNTsize(be32s(p));
        const int32_t start = be32s(p + 8), bits = be32s(p + 12);
        // The bit masks are indexed by these: start bit inside the type,
        // the field no wider than the bits below it.
        return elem > 0 && elem <= 8 && start >= 0 && start < 8 * elem && bits >= 1 &&
               bits <= start + 1;
    }
    case COMP_CODE_SKPHUFF:
        return n >= 8 && be32s(p) >= 1;
    case COMP_CODE_DEFLATE:
        return n >= 2 && be16(p) <= 9;
    default:
        return false;
    }
}

int64_t Elements::walk(const Descriptor &d, int depth, std::vector<unsigned char> *contents) const
{
    if (!special_tag(d.tag)) {
        if (contents && !read(d, *contents)) return -1;
        return d.length;
    }
    // A special element points to others, which may be special in turn
    // (a chunk compressed, compressed data in linked blocks): three levels
    // are the deepest HDF4 writes.
    if (depth > 3 || d.length < 2) return -1;
    std::vector<unsigned char> h;
    if (!read(d, h)) return -1;
    const uint16_t base = base_tag(d.tag);
    switch (be16(&h[0])) {
    case SPECIAL_LINKED:
        // Linked blocks themselves are never special; their lists are read
        // by the structural checks.
        if (base == DFTAG_LINKED) return -1;
        return walk_linked(h, contents);
    case SPECIAL_COMP:
        if (contents || base == DFTAG_COMPRESSED || base == DFTAG_LINKED) return -1;
        return walk_compressed(h, depth);
    case SPECIAL_CHUNKED:
        if (contents || base == DFTAG_CHUNK || base == DFTAG_COMPRESSED || base == DFTAG_LINKED)
            return -1;
        return walk_chunked(h, depth);
    default:
        // External files, variable linked blocks, and forms HDF4 keeps
        // only in memory or no longer writes.
        return -1;
    }
}

// Linked blocks: code (int16), logical length, block length, blocks per
// table (int32 each), reference of the first block table (uint16).  A
// table (DFTAG_LINKED) holds the reference of the next table and one
// reference per block (uint16 each, 0: none).  The first block holds as
// much as its own descriptor says, every later one the block length.
int64_t Elements::walk_linked(const std::vector<unsigned char> &h,
                              std::vector<unsigned char> *contents) const
{
    if (h.size() < 16) return -1;
    const int64_t length = be32s(&h[2]), block_length = be32s(&h[6]), per_table = be32s(&h[10]);
    if (length < 0 || block_length < 1 || per_table < 1 || per_table > 65535) return -1;
    std::vector<bool> tables_seen(65536, false);
    int64_t covered = 0;
    bool first = true;
    if (contents) contents->clear();
    std::vector<unsigned char> table, block;
    for (uint16_t ref = be16(&h[14]); ref != 0;) {
        if (tables_seen[ref]) return -1;  // a chain of tables that loops
        tables_seen[ref] = true;
        const Descriptor *t = find(DFTAG_LINKED, ref);
        if (!t || special_tag(t->tag) || t->length < 2 + 2 * per_table || !read(*t, table))
            return -1;
        for (int64_t i = 0; i < per_table && covered < length; ++i) {
            const uint16_t block_ref = be16(&table[2 + 2 * static_cast<std::size_t>(i)]);
            const Descriptor *b = block_ref ? find(DFTAG_LINKED, block_ref) : nullptr;
            // A gap inside the data has nothing to read from.
            if (!b || special_tag(b->tag)) return -1;
            const int64_t capacity = first ? b->length : block_length;
            const int64_t take = std::min(capacity, length - covered);
            if (b->length < take) return -1;
            if (contents) {
                block.resize(static_cast<std::size_t>(take));
                if (take > 0 && !read_at(f_, b->offset, block.data(), block.size())) return -1;
                contents->insert(contents->end(), block.begin(), block.end());
            }
            covered += take;
            first = false;
        }
        ref = be16(&table[0]);
    }
    return covered == length ? length : -1;
}

// Compressed: code, version (int16 each), logical length (int32),
// reference of the compressed data (DFTAG_COMPRESSED, plain or in linked
// blocks), model and coder (int16 each) with the coder's information.
int64_t Elements::walk_compressed(const std::vector<unsigned char> &h, int depth) const
{
    if (h.size() < 14) return -1;
    const int64_t length = be32s(&h[4]);
    if (length < 0 || !coder_sound(&h[10], h.size() - 10)) return -1;
    const Descriptor *data = find(DFTAG_COMPRESSED, be16(&h[8]));
    if (!data) return length == 0 ? 0 : -1;
    if (special_tag(data->tag) && walk(*data, depth + 1, nullptr) < 0) return -1;
    return length;
}

// Chunked: code (int16), length of the rest of the header (int32), version
// (int8, 0), flag (int32; low byte SPECIAL_COMP when the chunks are
// compressed), logical length, chunk size in values, value size (int32
// each), chunk table (tag and reference of a vdata), two reserved uint16,
// rank (int32), per dimension flag, length and chunk length (int32 each),
// fill-value length (int32) and value; then, for compressed chunks, a code
// (int16), a length (int32) and the model and coder of the chunks.
int64_t Elements::walk_chunked(const std::vector<unsigned char> &h, int depth) const
{
    const std::size_t n = h.size();
    if (n < 35) return -1;
    const int64_t rest = be32s(&h[2]);
    if (rest < 29 || static_cast<uint64_t>(rest) + 6 > n || h[6] != 0) return -1;
    const std::size_t end = 6 + static_cast<std::size_t>(rest);
    const int32_t flag = be32s(&h[7]);
    const int64_t length = be32s(&h[11]), chunk_values = be32s(&h[15]), value_size = be32s(&h[19]);
    const uint16_t table_tag = be16(&h[23]), table_ref = be16(&h[25]);
    const int32_t rank = be32s(&h[31]);
    if (length < 0 || value_size < 1 || value_size > 16 || table_tag != DFTAG_VH || rank < 1 ||
        rank > H4_MAX_VAR_DIMS || 35 + 12 * static_cast<std::size_t>(rank) + 4 > end)
        return -1;
    int64_t chunks_along[H4_MAX_VAR_DIMS];
    int64_t values = 1, total_chunks = 1, all_values = 1;
    for (int32_t i = 0; i < rank; ++i) {
        const unsigned char *p = &h[35 + 12 * static_cast<std::size_t>(i)];
        const int64_t dim = be32s(p + 4), chunk = be32s(p + 8);
        // HDF4 divides by the chunk count along a dimension: none along a
        // dimension of length 0.
        if (dim < 1 || chunk < 1 || chunk > (int64_t(1) << 31) / values) return -1;
        values *= chunk;
        all_values = std::min<int64_t>(all_values * dim, int64_t(1) << 40);
        chunks_along[i] = (dim + chunk - 1) / chunk;
        total_chunks = std::min<int64_t>(total_chunks * chunks_along[i], int64_t(1) << 40);
    }
    // The logical length is the data set's value count.  HDF4 sizes its
    // chunk grid from the extents here, so extents made larger than the
    // data set's own keep it busy for seconds (this HDF4 writes no chunked
    // data set whose extents grow).
    if (values != chunk_values || values * value_size > (int64_t(1) << 31) || length != all_values)
        return -1;
    std::size_t p = 35 + 12 * static_cast<std::size_t>(rank);
    // The fill value is copied value by value into chunks never written.
    if (be32s(&h[p]) != value_size || p + 4 + static_cast<std::size_t>(value_size) != end) return -1;
    p = end;
    const bool compressed = (flag & 0xff) == SPECIAL_COMP;
    if ((flag & 0xff) != 0 && !compressed) return -1;
    if (compressed) {
        if (p + 6 > n || be16(&h[p]) != SPECIAL_COMP) return -1;
        const int64_t comp_length = be32s(&h[p + 2]);
        if (comp_length < 4 || static_cast<uint64_t>(comp_length) > n - p - 6 ||
            !coder_sound(&h[p + 6], static_cast<std::size_t>(comp_length)))
            return -1;
    }

    // The chunk table: records of "origin" (int32 x rank), "chk_tag" and
    // "chk_ref" (uint16), which HDF4 reads into buffers of that layout.
    const Descriptor *vh = find(DFTAG_VH, table_ref);
    std::vector<unsigned char> th;
    if (!vh || special_tag(vh->tag) || !read(*vh, th) || th.size() < 34) return -1;
    const int32_t records = be32s(&th[2]);
    const int record_size = be16s(&th[6]);
    if (be16s(&th[0]) != FULL_INTERLACE || be16s(&th[8]) != 3 || records < 0 ||
        record_size != 4 * rank + 4)
        return -1;
    static const int types[3] = {DFNT_INT32, DFNT_UINT16, DFNT_UINT16};
    const int orders[3] = {rank, 1, 1};
    for (int i = 0; i < 3; ++i)
        if (be16s(&th[10 + 2 * i]) != types[i] || be16s(&th[10 + 2 * (9 + i)]) != orders[i])
            return -1;
    if (records > total_chunks) return -1;
    std::vector<unsigned char> table;
    const Descriptor *vs = find(DFTAG_VS, table_ref);
    if (records > 0 && (!vs || walk(*vs, depth + 1, &table) < static_cast<int64_t>(records) * record_size))
        return -1;
    const int64_t chunk_bytes = values * value_size;
    for (int32_t r = 0; r < records; ++r) {
        const unsigned char *rec = &table[static_cast<std::size_t>(r) * static_cast<std::size_t>(record_size)];
        for (int32_t i = 0; i < rank; ++i) {
            const int32_t at = be32s(rec + 4 * i);
            if (at < 0 || at >= chunks_along[i]) return -1;
        }
        if (be16(rec + 4 * rank) != DFTAG_CHUNK) return -1;
        const Descriptor *chunk = find(DFTAG_CHUNK, be16(rec + 4 * rank + 2));
        if (!chunk) return -1;
        if (special_tag(chunk->tag)) {
            if (walk(*chunk, depth + 1, nullptr) != chunk_bytes) return -1;
        } else if (chunk->length > chunk_bytes) {
            return -1;
        }
    }
    return length * value_size;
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
    // Members and data-set groups name elements by their base tag, whether
    // stored plainly or as a special element.
    const Elements elements(f, std::move(dds));
    if (!elements.unique()) return false;
    const std::vector<ElementKey> keys = elements.keys();
    // Logical data length of each vdata's data element, by reference.
    std::vector<int64_t> vdata_length(65536, -1);
    for (const Descriptor &d : elements.descriptors()) {
        if (!special_tag(d.tag)) {
            if (d.tag == DFTAG_VS) vdata_length[d.ref] = d.length;
            continue;
        }
        // Elements this check reads as structure are never special.
        const uint16_t base = base_tag(d.tag);
        if (base == DFTAG_VH || base == DFTAG_VG || base == DFTAG_NDG || base == DFTAG_SDD ||
            base == DFTAG_NT || base == DFTAG_VERSION)
            return false;
        const int64_t length = elements.walk(d, 0, nullptr);
        if (length < 0) return false;
        if (base == DFTAG_VS) vdata_length[d.ref] = length;
    }
    for (const Descriptor &d : elements.descriptors()) {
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
        if (!vdata_header_sound(element, vdata_length[d.ref])) return false;
    }
    return true;
}

}  // namespace

extern "C" int32_t hdf4_check_file(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return -1;
    const bool sound = hdf4_structure_sound(f, static_cast<int64_t>(st.st_size));
    std::fclose(f);
    return sound ? 0 : -1;
}
