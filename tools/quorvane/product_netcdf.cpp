// Level-1B product writer (NetCDF-4 following the CF conventions) and the
// netCDF side of `quorvane info`.  netCDF-4 only: this unit must never see
// HDF4's headers.
#include "cli.h"
#include "product_metadata.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvane::cli {
namespace {

// Upper limit on the lines per chunk and per write block: a scene of 1000 scans uses 64, one of 10
// scans uses 10.
constexpr int kChunkScans = 64;

// Set once closing a product failed: HDF5 then still holds the file, and
// its exit handler would close it again and crash (HDF5 1.10).
bool g_left_open = false;

// HDF5's failures come back as "HDF error" alone; a full disk is the usual
// cause of one, so the free space of the file system is given with it.
void check(int status, const std::string &path, const std::string &what)
{
    // The note is added only for NC_EHDFERR and only if statvfs succeeds; other errors carry
    // netCDF's text alone. Blocks are counted in f_frsize units, so 1000 free blocks of 4096 bytes
    // read as 4000 kB.
    if (status == NC_NOERR) return;
    std::string note;
    struct statvfs fs;
    if (status == NC_EHDFERR && statvfs(path.c_str(), &fs) == 0)
        note = " (" + std::to_string(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024) +
               " kB free on its file system)";
    throw Error(kExitOutput, "product " + path + ": " + what + ": " + nc_strerror(status) + note);
}

// The switch has no default, so a compiler can warn when a new ValueType is not handled; NC_NAT is
// returned only for a value outside the enum.
nc_type nc_type_of(ValueType t)
{
    switch (t) {
    case ValueType::kByte: return NC_BYTE;
    case ValueType::kUByte: return NC_UBYTE;
    case ValueType::kInt: return NC_INT;
    case ValueType::kFloat: return NC_FLOAT;
    case ValueType::kDouble: return NC_DOUBLE;
    case ValueType::kText: return NC_CHAR;
    }
    return NC_NAT;
}

// Used to size the chunk cache. The default covers the one-byte types, so a wider type added to
// ValueType needs its own case here.
size_t value_bytes(ValueType t)
{
    switch (t) {
    case ValueType::kFloat:
    case ValueType::kInt: return 4;
    case ValueType::kDouble: return 8;
    default: return 1;
    }
}

// Numbers are held as double and converted to the attribute's type here.
template <class T>
std::vector<T> values_as(const std::vector<double> &v)
{
    // The cast drops fractions, and for integer types a value outside T's range is undefined, so
    // the description has to hold numbers that fit the declared type.
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
    return out;
}

// `var` is a variable id or NC_GLOBAL, and the file has to be in define mode. The converted
// vectors are temporaries that live until the end of the full expression, so their data() stays
// valid throughout the netCDF call.
void put_attribute(int nc, int var, const Attribute &a, const std::string &path)
{
    const char *name = a.name.c_str();
    const size_t n = a.values.size();
    int st = NC_NOERR;
    switch (a.type) {
    // The length excludes the terminating zero, as netCDF stores the count itself.
    case ValueType::kText: st = nc_put_att_text(nc, var, name, a.text.size(), a.text.c_str()); break;
    case ValueType::kByte: st = nc_put_att_schar(nc, var, name, NC_BYTE, n, values_as<signed char>(a.values).data()); break;
    case ValueType::kUByte:
        st = nc_put_att_uchar(nc, var, name, NC_UBYTE, n, values_as<unsigned char>(a.values).data());
        break;
    case ValueType::kInt: st = nc_put_att_int(nc, var, name, NC_INT, n, values_as<int>(a.values).data()); break;
    case ValueType::kFloat: st = nc_put_att_float(nc, var, name, NC_FLOAT, n, values_as<float>(a.values).data()); break;
    case ValueType::kDouble: st = nc_put_att_double(nc, var, name, NC_DOUBLE, n, a.values.data()); break;
    }
    check(st, path, "attribute " + a.name);
}

// nc_def_var_fill takes an untyped pointer and reads it as the variable's own type, so the double
// is converted to exactly that type first; passing its address for a float variable would store
// the wrong bytes.
void put_fill(int nc, int var, const Variable &v, const std::string &path)
{
    // Stays an error unless a case below replaces it, so a fill value on a text variable is
    // reported.
    int st = NC_EBADTYPE;
    switch (v.type) {
    case ValueType::kFloat: {
        float f = static_cast<float>(v.fill);
        st = nc_def_var_fill(nc, var, NC_FILL, &f);
        break;
    }
    case ValueType::kDouble: st = nc_def_var_fill(nc, var, NC_FILL, &v.fill); break;
    case ValueType::kInt: {
        int f = static_cast<int>(v.fill);
        st = nc_def_var_fill(nc, var, NC_FILL, &f);
        break;
    }
    case ValueType::kUByte: {
        unsigned char f = static_cast<unsigned char>(v.fill);
        st = nc_def_var_fill(nc, var, NC_FILL, &f);
        break;
    }
    case ValueType::kByte: {
        signed char f = static_cast<signed char>(v.fill);
        st = nc_def_var_fill(nc, var, NC_FILL, &f);
        break;
    }
    case ValueType::kText: break;
    }
    check(st, path, "fill value");
}

}  // namespace

// State of one product being written. write_line copies scans into a block of `chunk` lines
// starting at block_start, and flush() sends the block to the file. nc is -1 whenever no file is
// open, which lets discard() and close() be called again without effect.
struct ProductWriter::Impl {
    std::string path;
    int nscans = 0, npix = 0;
    int nc = -1;
    // Variable ids as assigned by bind(); -1 means not defined yet, since 0 is a valid netCDF id.
    int rad_var[kBands], geo_var[kGeoFields], flag_var = -1, time_var = -1, side_var = -1;
    int sat_var[3] = {-1, -1, -1}, line_var = -1, pixel_var = -1;
    // Kept for the error messages of write_run.
    std::string geo_name[kGeoFields];
    int chunk = 1;
    // One block of `chunk` lines of every variable, so that whole chunks are
    // written at once; sized at open, never reallocated.
    std::vector<float> rad, geo;
    // `filled` marks rows of the current block that wait to be written and is cleared by flush();
    // `written` below covers the whole product and is not cleared, so it catches duplicate and
    // missing scans.
    std::vector<uint8_t> flags, filled;
    std::vector<double> times;
    std::vector<signed char> sides;
    std::vector<float> sat;    // [3][chunk]: nadir latitude, longitude, height
    std::vector<int> lines;
    std::vector<uint8_t> written;  // per line of the product
    int block_start = 0;

    Impl()
    {
        std::fill(std::begin(rad_var), std::end(rad_var), -1);
        std::fill(std::begin(geo_var), std::end(geo_var), -1);
    }

    // Offset of a block row within one band or field: with 1000 pixels, row 3 starts at element
    // 3000. Widening before the multiplication avoids int overflow.
    size_t row(int b) const { return static_cast<size_t>(b) * static_cast<size_t>(npix); }

    // Error path: the file is removed afterwards.  Its space is given back
    // first, so that HDF5 can flush what it holds when the disk is full.
    void discard()
    {
        // Nothing to give up if creation failed or the file was already closed or aborted.
        if (nc < 0) return;
        static_cast<void>(truncate(path.c_str(), 0) == 0);  // on failure nc_abort may still succeed
        if (nc_abort(nc) != NC_NOERR) g_left_open = true;
        nc = -1;
    }

    // Remembers where each kind of scan data goes; the writer fills exactly these.
    void bind(const Variable &v, int id)
    {
        // write_run uses a fixed netCDF call and buffer layout for each kind, so shape and type
        // are verified here. The index is tested before it is used as a subscript; a bad one
        // leaves the arrays untouched and ends in the throw below.
        bool ok = true;
        const bool image = v.shape == Shape::kScanPixel, per_scan = v.shape == Shape::kScan;
        switch (v.content) {
        case Content::kRadiance:
            ok = image && v.type == ValueType::kFloat && v.index >= 0 && v.index < kBands;
            if (ok) rad_var[v.index] = id;
            break;
        case Content::kGeometry:
            ok = image && v.type == ValueType::kFloat && v.index >= 0 && v.index < kGeoFields;
            if (ok) geo_var[v.index] = id, geo_name[v.index] = v.name;
            break;
        case Content::kStrayLightFlag:
            ok = image && v.type == ValueType::kUByte;
            flag_var = id;
            break;
        case Content::kScanTime:
            ok = per_scan && v.type == ValueType::kDouble;
            time_var = id;
            break;
        case Content::kMirrorSide:
            ok = per_scan && v.type == ValueType::kByte;
            side_var = id;
            break;
        case Content::kSatellite:
            ok = per_scan && v.type == ValueType::kFloat && v.index >= 0 && v.index < 3;
            if (ok) sat_var[v.index] = id;
            break;
        case Content::kScanLine:
            ok = per_scan && v.type == ValueType::kInt;
            line_var = id;
            break;
        case Content::kPixelNumber:
            ok = v.shape == Shape::kPixel && v.type == ValueType::kInt;
            pixel_var = id;
            break;
        }
        if (!ok) throw Error(kExitInternal, "product " + path + ": variable " + v.name + " has the wrong shape or type");
    }

    void check_bound() const
    {
        // write_run uses these ids without testing them, so a description that lacks one has to be
        // rejected before any scan is accepted.
        bool ok = flag_var >= 0 && time_var >= 0 && side_var >= 0 && line_var >= 0 && pixel_var >= 0;
        for (int id : sat_var) ok = ok && id >= 0;
        for (int id : rad_var) ok = ok && id >= 0;
        for (int id : geo_var) ok = ok && id >= 0;
        if (!ok) throw Error(kExitInternal, "product " + path + ": the product description lacks a variable");
    }

    // Writes `count` consecutive block rows from `first` on; the caller ensures they are filled
    // and lie within the block.
    void write_run(int first, int count)
    {
        // Variables with only the scan dimension read just the first element of st and ct, so the
        // same arrays serve both shapes.
        size_t st[2] = {static_cast<size_t>(block_start + first), 0};
        size_t ct[2] = {static_cast<size_t>(count), static_cast<size_t>(npix)};
        // Bands lie a full plane apart even when the run is short: with chunk 64 and 1000 pixels,
        // band 2 at row 3 starts at 2 * 64000 + 3000 = 131000.
        size_t plane = static_cast<size_t>(chunk) * static_cast<size_t>(npix);
        for (int b = 0; b < kBands; ++b)
            check(nc_put_vara_float(nc, rad_var[b], st, ct, rad.data() + b * plane + row(first)), path,
                  "writing radiance");
        for (int g = 0; g < kGeoFields; ++g)
            check(nc_put_vara_float(nc, geo_var[g], st, ct, geo.data() + g * plane + row(first)), path,
                  "writing " + geo_name[g]);
        check(nc_put_vara_uchar(nc, flag_var, st, ct, flags.data() + row(first)), path, "writing flags");
        check(nc_put_vara_double(nc, time_var, st, ct, times.data() + first), path, "writing scan_time");
        check(nc_put_vara_schar(nc, side_var, st, ct, sides.data() + first), path, "writing mirror_side");
        // sat holds three runs of `chunk` values one after another, so component k starts at k *
        // chunk.
        for (int k = 0; k < 3; ++k)
            check(nc_put_vara_float(nc, sat_var[k], st, ct, sat.data() + k * chunk + first), path,
                  "writing the satellite position");
        check(nc_put_vara_int(nc, line_var, st, ct, lines.data() + first), path, "writing scan");
    }

    void flush()
    {
        // Groups neighbouring filled rows into one write each: filled rows 0, 1 and 3 give
        // write_run(0, 2) and write_run(3, 1). Rows not filled are skipped, so stale buffer
        // contents never reach the file.
        int k = 0;
        while (k < chunk) {
            if (!filled[static_cast<size_t>(k)]) {
                ++k;
                continue;
            }
            int first = k;
            while (k < chunk && filled[static_cast<size_t>(k)]) ++k;
            write_run(first, k - first);
        }
        // Without this, rows of the old block would be written again at the next block's lines.
        std::fill(filled.begin(), filled.end(), 0);
    }
};

ProductWriter::ProductWriter(const std::string &path, const ProductMetadata &meta, int deflate_level)
    : impl_(new Impl)
{
    Impl &w = *impl_;
    w.path = path;
    w.nscans = meta.nscans;
    w.npix = meta.npix;
    // The destructor does not run for an object whose constructor throws, so the handler below has
    // to abort the file and free impl_ itself.
    try {
        // NC_CLOBBER replaces a file already present under this path.
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &w.nc), path, "cannot create");
        int d_scan, d_pix;
        check(nc_def_dim(w.nc, meta.scan_dim.c_str(), static_cast<size_t>(meta.nscans), &d_scan), path,
              "dimension " + meta.scan_dim);
        check(nc_def_dim(w.nc, meta.pixel_dim.c_str(), static_cast<size_t>(meta.npix), &d_pix), path,
              "dimension " + meta.pixel_dim);
        int dims[2] = {d_scan, d_pix};
        // The pixel shape needs the pixel dimension alone; the other two start at the scan
        // dimension and differ only in how many entries of `dims` are used.
        auto dims_of = [&](Shape sh) { return sh == Shape::kPixel ? &d_pix : dims; };
        // A chunk may not be longer than a fixed dimension, hence the limit to nscans; the lower
        // limit of 1 keeps write_line's modulo defined.
        w.chunk = std::max(1, std::min(kChunkScans, meta.nscans));
        size_t chunk[2] = {static_cast<size_t>(w.chunk), static_cast<size_t>(meta.npix)};

        for (const Attribute &a : meta.global) put_attribute(w.nc, NC_GLOBAL, a, path);
        for (const Variable &v : meta.variables) {
            int id;
            check(nc_def_var(w.nc, v.name.c_str(), nc_type_of(v.type), v.shape == Shape::kScanPixel ? 2 : 1,
                             dims_of(v.shape), &id),
                  path, "variable " + v.name);
            if (v.shape == Shape::kScanPixel) {
                // Chunking, compression and fill value have to be set before the definitions end.
                check(nc_def_var_chunking(w.nc, id, NC_CHUNKED, chunk), path, "chunking " + v.name);
                // Level 0 leaves the data uncompressed; otherwise the shuffle filter is on as
                // well, grouping bytes of equal significance so that they compress better.
                if (deflate_level > 0)
                    check(nc_def_var_deflate(w.nc, id, 1, 1, deflate_level), path, "compression " + v.name);
                // Whole chunks are written at once, so a cache of one chunk per
                // variable is enough (the default would hold tens of MB each).
                size_t bytes = chunk[0] * chunk[1] * value_bytes(v.type);
                // With 64 lines of 1000 floats a chunk takes 256000 bytes, and 4096 are added to
                // spare. The preemption value of 1 makes HDF5 evict fully written chunks first.
                check(nc_set_var_chunk_cache(w.nc, id, bytes + 4096, 7, 1.0f), path, "cache " + v.name);
            }
            if (v.has_fill) put_fill(w.nc, id, v, path);
            for (const Attribute &a : v.attributes) put_attribute(w.nc, id, a, path);
            w.bind(v, id);
        }
        w.check_bound();
        check(nc_enddef(w.nc), path, "end of definitions");

        size_t plane = static_cast<size_t>(w.chunk) * static_cast<size_t>(meta.npix);
        w.rad.assign(plane * kBands, 0.0f);
        w.geo.assign(plane * kGeoFields, kNavFill);
        w.flags.assign(plane, 0);
        w.filled.assign(static_cast<size_t>(w.chunk), 0);
        w.times.assign(static_cast<size_t>(w.chunk), 0.0);
        w.sides.assign(static_cast<size_t>(w.chunk), 0);
        w.sat.assign(3 * static_cast<size_t>(w.chunk), 0.0f);
        w.lines.assign(static_cast<size_t>(w.chunk), 0);
        std::vector<int> pixels(static_cast<size_t>(meta.npix));
        // Pixel numbers are the same for every scan, so they are written once here: first pixel 1
        // and step 4 give 1, 5, 9 and so on.
        for (int j = 0; j < meta.npix; ++j) pixels[static_cast<size_t>(j)] = meta.first_pixel + j * meta.pixel_step;
        check(nc_put_var_int(w.nc, w.pixel_var, pixels.data()), path, "writing pixel");
        w.written.assign(static_cast<size_t>(meta.nscans), 0);
    } catch (...) {
        w.discard();
        delete impl_;
        throw;
    }
}

ProductWriter::~ProductWriter()
{
    impl_->discard();  // still open when close() was not reached or threw before closing
    delete impl_;
}

// Copies the scan into the block, so the caller may reuse its buffers on return. The data reach
// the file when a line of another block arrives or in close().
void ProductWriter::write_line(int line, const ProductScan &s)
{
    Impl &w = *impl_;
    // Has to come first, as the line indexes `written` below.
    if (line < 0 || line >= w.nscans)
        throw Error(kExitLibrary, "the stray-light correction handed back line " + std::to_string(line) +
                                      ", outside the scene's 0.." + std::to_string(w.nscans - 1));
    if (w.written[static_cast<size_t>(line)])
        throw Error(kExitLibrary, "the stray-light correction handed back scan " + std::to_string(line) + " twice");
    w.written[static_cast<size_t>(line)] = 1;
    if (line < w.block_start || line >= w.block_start + w.chunk) {
        w.flush();
        w.block_start = line - line % w.chunk;
    }
    int k = line - w.block_start;
    size_t npix = static_cast<size_t>(w.npix);
    size_t plane = static_cast<size_t>(w.chunk) * npix;
    // The source may pad its rows: bands are radiance_row_stride floats apart there but npix
    // floats per row here.
    for (int b = 0; b < kBands; ++b)
        std::memcpy(w.rad.data() + b * plane + w.row(k), s.radiance + static_cast<size_t>(b) * s.radiance_row_stride,
                    npix * sizeof(float));
    // The order has to match the geometry index used in variables().
    const float *geo[kGeoFields] = {s.lat, s.lon, s.sol_zen, s.sol_azi, s.sen_zen, s.sen_azi};
    for (int g = 0; g < kGeoFields; ++g) std::memcpy(w.geo.data() + g * plane + w.row(k), geo[g], npix * sizeof(float));
    uint8_t *f = w.flags.data() + w.row(k);
    // Bit 256 does not fit in a byte, so it is reduced to 0 or 1 instead of being copied.
    for (size_t j = 0; j < npix; ++j) f[j] = (s.pixel_flags[j] & 256) ? 1 : 0;
    w.times[static_cast<size_t>(k)] = s.time;
    w.sides[static_cast<size_t>(k)] = static_cast<signed char>(s.mirror_side);
    const double sat[3] = {s.sat_lat, s.sat_lon, s.sat_alt};
    for (int c = 0; c < 3; ++c) w.sat[static_cast<size_t>(c * w.chunk + k)] = static_cast<float>(sat[c]);
    w.lines[static_cast<size_t>(k)] = line;
    // Set once the row is complete, since flush() writes only rows marked here.
    w.filled[static_cast<size_t>(k)] = 1;
}

// Ends the product; a second call returns at once. If anything throws before nc_close, the file is
// still open and the destructor discards it.
void ProductWriter::close(const std::vector<Attribute> &late)
{
    Impl &w = *impl_;
    if (w.nc < 0) return;
    // The last block has no later line to push it out, and it may be only partly filled.
    w.flush();
    // Reports the first missing scan, so a product with gaps is never closed as complete.
    for (int i = 0; i < w.nscans; ++i)
        if (!w.written[static_cast<size_t>(i)])
            throw Error(kExitLibrary, "scan " + std::to_string(i) + " was never handed back by the stray-light correction");
    if (!late.empty()) {
        // Definitions ended in the constructor, so define mode is entered again for attributes
        // known only after the last scan.
        check(nc_redef(w.nc), w.path, "definitions for the closing attributes");
        for (const Attribute &a : late) put_attribute(w.nc, NC_GLOBAL, a, w.path);
        check(nc_enddef(w.nc), w.path, "end of definitions");
    }
    int st = nc_close(w.nc);
    // Cleared before the status is checked: when check() throws, the destructor must not abort an
    // id already passed to nc_close.
    w.nc = -1;
    if (st != NC_NOERR) g_left_open = true;
    check(st, w.path, "closing");
}

// Nothing resets the flag, so one failed close or abort holds for the rest of the process.
bool product_left_open() { return g_left_open; }

// ---------------------------------------------------------------- info

void print_netcdf_info(const std::string &path)
{
    // Only a failed open throws. The helpers below turn a missing attribute or dimension into an
    // empty string or 0, so an incomplete file still prints.
    int nc;
    int st = nc_open(path.c_str(), NC_NOWRITE, &nc);
    if (st != NC_NOERR) throw Error(kExitScene, path + ": not a readable netCDF file: " + nc_strerror(st));
    auto text_att = [&](const char *name) {
        size_t len = 0;
        nc_type t;
        // An attribute of another type, NC_STRING included, is treated as absent.
        if (nc_inq_att(nc, NC_GLOBAL, name, &t, &len) != NC_NOERR || t != NC_CHAR) return std::string();
        std::string s(len, '\0');
        if (len) nc_get_att_text(nc, NC_GLOBAL, name, &s[0]);
        return s;
    };
    auto int_att = [&](const char *name) {
        int v = 0;
        nc_get_att_int(nc, NC_GLOBAL, name, &v);
        return v;
    };
    auto dim = [&](const char *name) {
        int id;
        size_t len = 0;
        if (nc_inq_dimid(nc, name, &id) == NC_NOERR) nc_inq_dimlen(nc, id, &len);
        return len;
    };
    // This attribute alone decides the layout: an exact match prints scene details, any other
    // netCDF file gets the general listing.
    std::string type = text_att("quorvane_file_type");
    if (type == "quorvane Level-1A scene") {
        std::printf("%s: Level-1A scene (NetCDF-4)\n", path.c_str());
        std::printf("  title       %s\n", text_att("title").c_str());
        std::printf("  data type   %s\n", text_att("data_type").c_str());
        for (const char *att : {"platform_name", "sensor"}) {
            std::string v = text_att(att);
            // The first letter picks the label: platform_name prints as "platform", the other as
            // "sensor".
            if (!v.empty()) std::printf("  %-11s %s\n", att[0] == 'p' ? "platform" : "sensor", v.c_str());
        }
        std::printf("  shape       %zu scans x %zu pixels x 8 bands (first pixel %d, step %d)\n", dim("scan"),
                    dim("pixel"), int_att("first_pixel"), int_att("pixel_step"));
        // Splits milliseconds of the day: 3723004 prints as 01:02:03.004.
        auto t = [&](const char *y, const char *d, const char *ms) {
            int m = int_att(ms);
            std::printf("%04d day %03d %02d:%02d:%06.3f", int_att(y), int_att(d), m / 3600000, m / 60000 % 60,
                        (m % 60000) / 1000.0);
        };
        std::printf("  start       ");
        t("start_year", "start_day", "start_msec");
        std::printf("\n  end         ");
        t("end_year", "end_day", "end_msec");
        std::printf("\n  source      %s\n", text_att("source").c_str());
        int var;
        if (nc_inq_varid(nc, "gain", &var) == NC_NOERR) {
            size_t n = dim("scan");
            // Both start as zeros, so a file without `tdi` compares equal there and only gain
            // changes count.
            std::vector<short> g(n * kBands), tdi(n * kBands);
            int tv;
            nc_get_var_short(nc, var, g.data());
            if (nc_inq_varid(nc, "tdi", &tv) == NC_NOERR) nc_get_var_short(nc, tv, tdi.data());
            int changes = 0;
            // Starts at the second scan, as each is compared with the one before it.
            for (size_t s = 1; s < n; ++s)
                for (int b = 0; b < kBands; ++b)
                    if (g[s * kBands + b] != g[(s - 1) * kBands + b] || tdi[s * kBands + b] != tdi[(s - 1) * kBands + b]) {
                        ++changes;
                        // A scan counts once however many of its bands change.
                        break;
                    }
            std::printf("  settings    %d scans where a gain or TDI code changes\n", changes);
        }
    } else {
        // Any non-empty Conventions attribute yields "(CF)"; its value is not compared.
        std::printf("%s: netCDF file%s\n", path.c_str(), text_att("Conventions").empty() ? "" : " (CF)");
        std::string title = text_att("title");
        if (!title.empty()) std::printf("  title       %s\n", title.c_str());
        for (const char *a : {"platform", "instrument", "calibration_file", "calibration_path", "band_table",
                              "station_name", "scene_file", "time_coverage_start", "time_coverage_end"}) {
            std::string v = text_att(a);
            if (!v.empty()) std::printf("  %-20s %s\n", a, v.c_str());
        }
        int nvars;
        nc_inq_nvars(nc, &nvars);
        // netCDF numbers variables from 0 without gaps, so the count is enough to visit them all.
        for (int v = 0; v < nvars; ++v) {
            char name[NC_MAX_NAME + 1];
            int ndims, dimids[NC_MAX_VAR_DIMS];
            nc_inq_var(nc, v, name, nullptr, &ndims, dimids, nullptr);
            std::printf("  variable    %s(", name);
            for (int d = 0; d < ndims; ++d) {
                size_t len;
                nc_inq_dimlen(nc, dimids[d], &len);
                // The separator goes before each length but the first: 1000 by 2048 prints as
                // "1000x2048", and a scalar leaves the brackets empty.
                std::printf("%s%zu", d ? "x" : "", len);
            }
            std::printf(")\n");
        }
    }
    nc_close(nc);
}

}  // namespace quorvane::cli
