// Level-1B product writer (NetCDF-4 following the CF conventions) and the
// netCDF side of `quorvane info`.  netCDF-4 only: this unit must never see
// HDF4's headers.
#include "product.h"
#include "product_hdf5.h"
#include "product_metadata.h"
#include "input_file.h"
#include "pipeline/first_look.h"
#include "scan_quality.h"
#include "scene_storage.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvane::cli {
namespace {

constexpr int kChunkScans = 64;
// Chunk length of the 1-D per-scan variables, which the unlimited scan
// dimension requires to be chunked: one chunk for most scenes.
constexpr size_t kChunkScanValues = 8192;

// Set once closing a product failed: HDF5 then still holds the file, and
// its exit handler would close it again and crash (HDF5 1.10).
bool g_left_open = false;

// HDF5's failures come back as "HDF error" alone; a full disk is the usual
// cause of one, so the free space of the file system is given with it.
void check(int status, const std::string &path, const std::string &what)
{
    if (status == NC_NOERR) return;
    std::string note;
    struct statvfs fs;
    if (status == NC_EHDFERR && statvfs(path.c_str(), &fs) == 0)
        note = " (" + std::to_string(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024) +
               " kB free on its file system)";
    throw Error(kExitOutput, "product " + path + ": " + what + ": " + nc_strerror(status) + note);
}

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

// Numbers are held as double and converted to the attribute's type here.
template <class T>
std::vector<T> values_as(const std::vector<double> &v)
{
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
    return out;
}

// `s` with every byte sequence that is not UTF-8, and every control
// character but tab and line feed, replaced by U+FFFD.
std::string utf8_text(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
            if (len == 0 || i + len > s.size() || !printable_utf8(s.substr(i, len))) len = 0;
        } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
            len = 0;
        }
        if (len == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

bool ascii(const std::string &s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void put_attribute(int nc, int var, const Attribute &a, const std::string &path)
{
    const char *name = a.name.c_str();
    const size_t n = a.values.size();
    int st = NC_NOERR;
    switch (a.type) {
    case ValueType::kText: {
        // ASCII as characters (NC_CHAR), anything else as one UTF-8 string
        // (NC_STRING): HDF5 declares NC_CHAR attributes ASCII, and readers
        // that believe it garble UTF-8 bytes.
        const std::string t = utf8_text(a.text);
        if (ascii(t)) {
            st = nc_put_att_text(nc, var, name, t.size(), t.c_str());
        } else {
            const char *p = t.c_str();
            st = nc_put_att_string(nc, var, name, 1, &p);
        }
        break;
    }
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

void put_fill(int nc, int var, const Variable &v, const std::string &path)
{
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

// Chunk rows of every 2-D variable: filled line by line, then encoded one
// variable per job (possibly on several threads), then stored.
struct ProductWriter::Block {
    int first = 0;          // first line; a multiple of the chunk rows
    int rows = 0;           // lines of the scene in this block
    int filled_count = 0;
    std::vector<float> rad, geo;  // [band][chunk][npix], [field][chunk][npix]
    std::vector<uint8_t> flags;   // [chunk][npix]
    std::vector<uint8_t> filled;  // per row
    std::vector<std::vector<uint8_t>> encoded;  // per job
};

struct ProductWriter::Impl {
    static constexpr int kJobs = kBands + kGeoFields + 1;  // radiances, geometry, flags
    std::string path;
    int nscans = 0, npix = 0;
    int nc = -1;
    std::string rad_name[kBands], geo_name[kGeoFields], flag_name, time_name, side_name, sat_name[3], scan_name;
    std::string quality_name, cal_status_name;
    int pixel_var = -1;  // netCDF id: written with the definitions
    double scan_start_unix = 0, scan_step = 0;
    int chunk = 1;
    std::unique_ptr<Hdf5Product> h5;
    int job_set[kJobs] = {};
    ChunkFilters job_filters[kJobs];
    // BitRound before the filters (0: lossless), and the fill value it
    // leaves as it is: per job, and per satellite coordinate.
    int significant_bits = 0;
    bool job_rounded[kJobs] = {}, sat_rounded[3] = {};
    float job_fill[kJobs] = {}, sat_fill[3] = {};
    int time_set = -1, side_set = -1, sat_set[3] = {-1, -1, -1}, scan_set = -1, quality_set = -1, cal_status_set = -1;
    std::vector<double> times;        // per line
    std::vector<signed char> sides;   // per line
    std::vector<float> sat;           // [3][line]: nadir latitude, longitude, height
    std::vector<int32_t> quality, cal_status;  // per line
    std::vector<uint8_t> written;     // per line
    // Blocks being filled or waiting to be stored, and blocks to reuse.
    std::vector<std::unique_ptr<Block>> active, spare;

    size_t plane() const { return static_cast<size_t>(chunk) * static_cast<size_t>(npix); }

    // Error path: the file is removed afterwards.  Its space is given back
    // first, so that HDF5 can flush what it holds when the disk is full.
    void discard()
    {
        if (nc < 0 && !h5) return;
        static_cast<void>(truncate(path.c_str(), 0) == 0);  // on failure the close may still succeed
        if (nc >= 0 && nc_abort(nc) != NC_NOERR) g_left_open = true;
        nc = -1;
        if (h5 && !h5->close()) g_left_open = true;
        h5.reset();
    }

    // Remembers where each kind of scan data goes; the writer fills exactly these.
    void bind(const Variable &v, int id)
    {
        bool ok = true;
        const bool image = v.shape == Shape::kScanPixel, per_scan = v.shape == Shape::kScan;
        switch (v.content) {
        case Content::kRadiance:
            ok = image && v.type == ValueType::kFloat && v.index >= 0 && v.index < kBands;
            if (ok) rad_name[v.index] = v.name;
            break;
        case Content::kGeometry:
            ok = image && v.type == ValueType::kFloat && v.index >= 0 && v.index < kGeoFields;
            if (ok) geo_name[v.index] = v.name;
            break;
        case Content::kStrayLightFlag:
            ok = image && v.type == ValueType::kUByte;
            flag_name = v.name;
            break;
        case Content::kScanTime:
            ok = per_scan && v.type == ValueType::kDouble;
            time_name = v.name;
            break;
        case Content::kMirrorSide:
            ok = per_scan && v.type == ValueType::kByte;
            side_name = v.name;
            break;
        case Content::kSatellite:
            ok = per_scan && v.type == ValueType::kFloat && v.index >= 0 && v.index < 3;
            if (ok) sat_name[v.index] = v.name;
            break;
        case Content::kScanCoordinate:
            ok = per_scan && v.type == ValueType::kDouble;
            scan_name = v.name;
            break;
        case Content::kScanQuality:
            ok = per_scan && v.type == ValueType::kInt;
            quality_name = v.name;
            break;
        case Content::kCalibrationStatus:
            ok = per_scan && v.type == ValueType::kInt;
            cal_status_name = v.name;
            break;
        case Content::kPixelNumber:
            ok = v.shape == Shape::kPixel && v.type == ValueType::kInt;
            pixel_var = id;
            break;
        }
        if (!ok) throw Error(kExitInternal, "product " + path + ": variable " + v.name + " has the wrong shape or type");
    }

    const std::string &job_name(int job) const
    {
        return job < kBands ? rad_name[job] : job < kBands + kGeoFields ? geo_name[job - kBands] : flag_name;
    }

    void check_bound() const
    {
        bool ok = !flag_name.empty() && !time_name.empty() && !side_name.empty() && !scan_name.empty() && pixel_var >= 0 &&
                  !quality_name.empty() && !cal_status_name.empty();
        for (const std::string &n : sat_name) ok = ok && !n.empty();
        for (int j = 0; j < kJobs; ++j) ok = ok && !job_name(j).empty();
        if (!ok) throw Error(kExitInternal, "product " + path + ": the product description lacks a variable");
    }

    // The netCDF-defined file, reopened with HDF5 for the chunk writes.
    // netCDF leaves the variables of the unlimited dimension empty: each is
    // extended to the scene's scans here (netCDF takes the dimension's
    // length from them when the file is next opened).
    void open_datasets()
    {
        h5.reset(new Hdf5Product(path));
        const size_t rows = static_cast<size_t>(nscans);
        auto open_extended = [&](const std::string &name) {
            const int d = h5->open(name);
            if (!h5->extend(d, rows)) check(NC_EHDFERR, path, "extending " + name + " to the scene's scans");
            return d;
        };
        for (int j = 0; j < kJobs; ++j) {
            job_set[j] = open_extended(job_name(j));
            job_filters[j] = h5->filters(job_set[j]);
            if (h5->chunk_rows(job_set[j]) != static_cast<size_t>(chunk))
                throw Error(kExitInternal, "product " + path + ": variable " + job_name(j) + " is not chunked as defined");
        }
        time_set = open_extended(time_name);
        side_set = open_extended(side_name);
        for (int k = 0; k < 3; ++k) sat_set[k] = open_extended(sat_name[k]);
        scan_set = open_extended(scan_name);
        quality_set = open_extended(quality_name);
        cal_status_set = open_extended(cal_status_name);
    }

    const uint8_t *job_data(const Block &b, int job) const
    {
        if (job < kBands) return reinterpret_cast<const uint8_t *>(b.rad.data() + static_cast<size_t>(job) * plane());
        if (job < kBands + kGeoFields)
            return reinterpret_cast<const uint8_t *>(b.geo.data() + static_cast<size_t>(job - kBands) * plane());
        return b.flags.data();
    }

    Block &block_of(int line)
    {
        const int first = line - line % chunk;
        for (auto &b : active)
            if (b->first == first) return *b;
        std::unique_ptr<Block> b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        } else {
            b.reset(new Block);
            b->rad.assign(plane() * kBands, 0.0f);
            b->geo.assign(plane() * kGeoFields, 0.0f);
            b->flags.assign(plane(), 0);
            b->filled.assign(static_cast<size_t>(chunk), 0);
            b->encoded.resize(kJobs);
        }
        b->first = first;
        b->rows = std::min(chunk, nscans - first);
        b->filled_count = 0;
        std::fill(b->filled.begin(), b->filled.end(), 0);
        // Rows past the scene's end (the last chunk) are stored but never
        // read; zeros keep the stored bytes reproducible.
        if (b->rows < chunk) {
            const size_t from = static_cast<size_t>(b->rows) * static_cast<size_t>(npix);
            for (int p = 0; p < kBands; ++p)
                std::fill(b->rad.begin() + static_cast<long>(p * plane() + from), b->rad.begin() + static_cast<long>((p + 1) * plane()), 0.0f);
            for (int p = 0; p < kGeoFields; ++p)
                std::fill(b->geo.begin() + static_cast<long>(p * plane() + from), b->geo.begin() + static_cast<long>((p + 1) * plane()), 0.0f);
            std::fill(b->flags.begin() + static_cast<long>(from), b->flags.end(), 0);
        }
        active.push_back(std::move(b));
        return *active.back();
    }

    // A float variable to be rounded: netCDF records the number of bits in
    // its attribute; the writer rounds what it stores with the same fill.
    void quantize(const Variable &v, int id)
    {
        if (significant_bits <= 0 || v.type != ValueType::kFloat) return;
        check(nc_def_var_quantize(nc, id, NC_QUANTIZE_BITROUND, significant_bits), path, "quantization of " + v.name);
        const float fill = v.has_fill ? static_cast<float>(v.fill) : NC_FILL_FLOAT;
        // bind() has checked each index against its content.
        if (v.content == Content::kRadiance) {
            job_rounded[v.index] = true;
            job_fill[v.index] = fill;
        } else if (v.content == Content::kGeometry) {
            job_rounded[kBands + v.index] = true;
            job_fill[kBands + v.index] = fill;
        } else if (v.content == Content::kSatellite) {
            sat_rounded[v.index] = true;
            sat_fill[v.index] = fill;
        } else {
            throw Error(kExitInternal, "product " + path + ": float variable " + v.name + " is not written by the writer");
        }
    }

    void encode(Block &b, int job) const
    {
        const uint8_t *raw = job_data(b, job);
        if (job_rounded[job]) {
            thread_local std::vector<float> rounded;
            rounded.resize(plane());
            bitround_floats(reinterpret_cast<const float *>(raw), plane(), significant_bits, job_fill[job], rounded.data());
            raw = reinterpret_cast<const uint8_t *>(rounded.data());
        }
        encode_chunk(raw, plane() * job_filters[job].element_bytes, job_filters[job], b.encoded[static_cast<size_t>(job)]);
    }

    void store(Block *b)
    {
        auto it = std::find_if(active.begin(), active.end(), [b](const std::unique_ptr<Block> &p) { return p.get() == b; });
        if (it == active.end() || b->filled_count != b->rows)
            throw Error(kExitInternal, "product " + path + ": a block stored twice or before it is complete");
        for (int j = 0; j < kJobs; ++j)
            if (!h5->write_chunk(job_set[j], static_cast<size_t>(b->first), b->encoded[static_cast<size_t>(j)]))
                check(NC_EHDFERR, path, j < kBands ? "writing radiance" : j < kBands + kGeoFields ? "writing " + job_name(j) : "writing flags");
        spare.push_back(std::move(*it));
        active.erase(it);
    }
};

ProductWriter::ProductWriter(const std::string &path, const ProductMetadata &meta, int deflate_level,
                             int significant_bits)
    : impl_(new Impl)
{
    Impl &w = *impl_;
    w.path = path;
    w.significant_bits = significant_bits;
    w.nscans = meta.nscans;
    w.npix = meta.npix;
    w.scan_start_unix = meta.scan_start_unix;
    w.scan_step = meta.scan_step;
    try {
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &w.nc), path, "cannot create");
        int d_scan, d_pix;
        check(nc_def_dim(w.nc, meta.scan_dim.c_str(), NC_UNLIMITED, &d_scan), path, "dimension " + meta.scan_dim);
        check(nc_def_dim(w.nc, meta.pixel_dim.c_str(), static_cast<size_t>(meta.npix), &d_pix), path,
              "dimension " + meta.pixel_dim);
        int dims[2] = {d_scan, d_pix};
        auto dims_of = [&](Shape sh) { return sh == Shape::kPixel ? &d_pix : dims; };
        w.chunk = std::max(1, std::min(kChunkScans, meta.nscans));
        size_t chunk[2] = {static_cast<size_t>(w.chunk), static_cast<size_t>(meta.npix)};

        for (const Attribute &a : meta.global) put_attribute(w.nc, NC_GLOBAL, a, path);
        for (const Variable &v : meta.variables) {
            int id;
            check(nc_def_var(w.nc, v.name.c_str(), nc_type_of(v.type), v.shape == Shape::kScanPixel ? 2 : 1,
                             dims_of(v.shape), &id),
                  path, "variable " + v.name);
            if (v.shape == Shape::kScanPixel) {
                check(nc_def_var_chunking(w.nc, id, NC_CHUNKED, chunk), path, "chunking " + v.name);
                if (deflate_level > 0)
                    check(nc_def_var_deflate(w.nc, id, 1, 1, deflate_level), path, "compression " + v.name);
            } else if (v.shape == Shape::kScan) {
                const size_t values = std::min(kChunkScanValues, static_cast<size_t>(std::max(1, meta.nscans)));
                check(nc_def_var_chunking(w.nc, id, NC_CHUNKED, &values), path, "chunking " + v.name);
            }
            if (v.has_fill) put_fill(w.nc, id, v, path);
            for (const Attribute &a : v.attributes) put_attribute(w.nc, id, a, path);
            w.bind(v, id);
            w.quantize(v, id);
        }
        w.check_bound();
        check(nc_enddef(w.nc), path, "end of definitions");
        // The pixel coordinate is known now: positions in the full scan.
        // The scan coordinate (times) is written with the other per-scan
        // variables at the end.
        std::vector<int> pixels(static_cast<size_t>(meta.npix));
        for (int j = 0; j < meta.npix; ++j) pixels[static_cast<size_t>(j)] = meta.first_pixel + j * meta.pixel_step;
        check(nc_put_var_int(w.nc, w.pixel_var, pixels.data()), path, "writing pixel");
        // The structure is netCDF's; the data go in through HDF5, the 2-D
        // variables as chunks encoded with the filters defined above.
        int st = nc_close(w.nc);
        w.nc = -1;
        check(st, path, "closing the definitions");
        w.open_datasets();

        w.times.assign(static_cast<size_t>(meta.nscans), 0.0);
        w.sides.assign(static_cast<size_t>(meta.nscans), 0);
        w.sat.assign(3 * static_cast<size_t>(meta.nscans), 0.0f);
        w.written.assign(static_cast<size_t>(meta.nscans), 0);
        w.quality.assign(static_cast<size_t>(meta.nscans), 0);
        w.cal_status.assign(static_cast<size_t>(meta.nscans), kCalibrationNotRun);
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

ProductWriter::Block *ProductWriter::write_line(int line, const ProductScan &s)
{
    Impl &w = *impl_;
    if (line < 0 || line >= w.nscans)
        throw Error(kExitLibrary, "the stray-light correction handed back line " + std::to_string(line) +
                                      ", outside the scene's 0.." + std::to_string(w.nscans - 1));
    if (w.written[static_cast<size_t>(line)])
        throw Error(kExitLibrary, "the stray-light correction handed back scan " + std::to_string(line) + " twice");
    w.written[static_cast<size_t>(line)] = 1;
    Block &b = w.block_of(line);
    const int k = line - b.first;
    const size_t npix = static_cast<size_t>(w.npix);
    const size_t plane = w.plane(), row = static_cast<size_t>(k) * npix;
    for (int p = 0; p < kBands; ++p)
        std::memcpy(b.rad.data() + p * plane + row, s.radiance + static_cast<size_t>(p) * s.radiance_row_stride,
                    npix * sizeof(float));
    const float *geo[kGeoFields] = {s.lat, s.lon, s.sol_zen, s.sol_azi, s.sen_zen, s.sen_azi};
    for (int g = 0; g < kGeoFields; ++g) std::memcpy(b.geo.data() + g * plane + row, geo[g], npix * sizeof(float));
    uint8_t *f = b.flags.data() + row;
    for (size_t j = 0; j < npix; ++j) f[j] = (s.pixel_flags[j] & 256) ? 1 : 0;
    w.times[static_cast<size_t>(line)] = s.time;
    w.sides[static_cast<size_t>(line)] = static_cast<signed char>(s.mirror_side);
    w.quality[static_cast<size_t>(line)] = static_cast<int32_t>(s.quality);
    w.cal_status[static_cast<size_t>(line)] = s.calibration_status;
    const double sat[3] = {s.sat_lat, s.sat_lon, s.sat_alt};
    for (int c = 0; c < 3; ++c)
        w.sat[static_cast<size_t>(c) * static_cast<size_t>(w.nscans) + static_cast<size_t>(line)] = static_cast<float>(sat[c]);
    b.filled[static_cast<size_t>(k)] = 1;
    if (++b.filled_count < b.rows) return nullptr;
    return &b;
}

int ProductWriter::compress_jobs() const { return Impl::kJobs; }

void ProductWriter::compress(Block *b, int job) const { impl_->encode(*b, job); }

void ProductWriter::store(Block *b) { impl_->store(b); }

long ProductWriter::close(const std::vector<Attribute> &late)
{
    Impl &w = *impl_;
    if (!w.h5) return 0;
    // A line the pipeline never handed over keeps its row: fill values,
    // no time, and the never_written bit.
    long never = 0;
    std::vector<float> rad_fill, geo_fill;
    std::vector<int16_t> no_flags;
    for (int i = 0; i < w.nscans; ++i) {
        if (w.written[static_cast<size_t>(i)]) continue;
        if (rad_fill.empty()) {
            rad_fill.assign(static_cast<size_t>(kBands) * static_cast<size_t>(w.npix), NAN);
            geo_fill.assign(static_cast<size_t>(w.npix), kNavFill);
            no_flags.assign(static_cast<size_t>(w.npix), 0);
        }
        ProductScan ps;
        ps.radiance = rad_fill.data();
        ps.radiance_row_stride = w.npix;
        ps.lat = ps.lon = ps.sol_zen = ps.sol_azi = ps.sen_zen = ps.sen_azi = geo_fill.data();
        ps.pixel_flags = no_flags.data();
        ps.time = ps.sat_lat = ps.sat_lon = ps.sat_alt = NAN;
        ps.quality = kQualityNeverWritten;
        ps.calibration_status = kCalibrationNotRun;
        write_line(i, ps);
        ++never;
    }
    // Every line is written, so every block left is complete.
    while (!w.active.empty()) {
        Block *b = w.active.front().get();
        for (int j = 0; j < Impl::kJobs; ++j) w.encode(*b, j);
        w.store(b);
    }
    if (!w.h5->write_all(w.time_set, w.times.data())) check(NC_EHDFERR, w.path, "writing scan_time");
    std::vector<double> nominal(static_cast<size_t>(w.nscans));
    for (int i = 0; i < w.nscans; ++i) nominal[static_cast<size_t>(i)] = w.scan_start_unix + i * w.scan_step;
    if (!w.h5->write_all(w.scan_set, nominal.data())) check(NC_EHDFERR, w.path, "writing " + w.scan_name);
    if (!w.h5->write_all(w.side_set, w.sides.data())) check(NC_EHDFERR, w.path, "writing mirror_side");
    for (int k = 0; k < 3; ++k) {
        float *sat = w.sat.data() + static_cast<size_t>(k) * static_cast<size_t>(w.nscans);
        if (w.sat_rounded[k]) bitround_floats(sat, static_cast<size_t>(w.nscans), w.significant_bits, w.sat_fill[k], sat);
        if (!w.h5->write_all(w.sat_set[k], sat)) check(NC_EHDFERR, w.path, "writing the satellite position");
    }
    if (!w.h5->write_all(w.quality_set, w.quality.data())) check(NC_EHDFERR, w.path, "writing scan_quality");
    if (!w.h5->write_all(w.cal_status_set, w.cal_status.data()))
        check(NC_EHDFERR, w.path, "writing calibration_status");
    const bool closed = w.h5->close();
    w.h5.reset();
    if (!closed) {
        g_left_open = true;
        check(NC_EHDFERR, w.path, "closing");
    }
    if (late.empty()) return never;
    // The late attributes go in through netCDF, so that they have exactly
    // the types netCDF gives the others; a reopening costs milliseconds.
    check(nc_open(w.path.c_str(), NC_WRITE, &w.nc), w.path, "reopening for the closing attributes");
    check(nc_redef(w.nc), w.path, "definitions for the closing attributes");
    for (const Attribute &a : late) put_attribute(w.nc, NC_GLOBAL, a, w.path);
    check(nc_enddef(w.nc), w.path, "end of definitions");
    int st = nc_close(w.nc);
    w.nc = -1;
    if (st != NC_NOERR) g_left_open = true;
    check(st, w.path, "closing");
    return never;
}

bool product_left_open() { return g_left_open; }

// ---------------------------------------------------------------- info

namespace {

// Text from a file as `info` prints it: control characters (C0, DEL, and
// C1 in UTF-8) become '?', so no terminal escape sequence in a file
// reaches the terminal.
std::string printable(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            out += '?';
            ++i;
        } else {
            out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

// The flagged scans of a product's scan_quality, read a block at a time (the
// file's scan dimension decides nothing about memory).
void print_scan_quality(int nc)
{
    int var, ndims, dim;
    nc_type type;
    if (nc_inq_varid(nc, "scan_quality", &var) != NC_NOERR || nc_inq_var(nc, var, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR ||
        ndims != 1 || type != NC_INT || nc_inq_vardimid(nc, var, &dim) != NC_NOERR)
        return;
    size_t n = 0;
    if (nc_inq_dimlen(nc, dim, &n) != NC_NOERR) return;
    long flagged = 0, by_cause[kQualityBits] = {};
    std::vector<int> block(4096);
    for (size_t start = 0; start < n; start += block.size()) {
        const size_t count = std::min(block.size(), n - start);
        if (nc_get_vara_int(nc, var, &start, &count, block.data()) != NC_NOERR) return;
        for (size_t k = 0; k < count; ++k) {
            flagged += block[k] != 0;
            for (int b = 0; b < kQualityBits; ++b) by_cause[b] += (static_cast<unsigned>(block[k]) >> b) & 1u;
        }
    }
    const std::string report = quality_report(flagged, static_cast<long>(n), by_cause);
    std::printf("  %-20s %s\n", "scan_quality", report.empty() ? "no scan flagged" : report.c_str());
}

void print_netcdf_summary(const std::string &path)
{
    int nc;
    int st = nc_open(path.c_str(), NC_NOWRITE, &nc);
    if (st != NC_NOERR) throw Error(kExitScene, path + ": not a readable netCDF file: " + nc_strerror(st));
    auto text_att = [&](const char *name) {
        size_t len = 0;
        nc_type t;
        if (nc_inq_att(nc, NC_GLOBAL, name, &t, &len) != NC_NOERR) return std::string();
        if (t == NC_STRING && len == 1) {
            char *p = nullptr;
            std::string s;
            if (nc_get_att_string(nc, NC_GLOBAL, name, &p) == NC_NOERR && p) s = p;
            nc_free_string(1, &p);
            return printable(s);
        }
        if (t != NC_CHAR) return std::string();
        std::string s(len, '\0');
        if (len) nc_get_att_text(nc, NC_GLOBAL, name, &s[0]);
        return printable(s);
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
    std::string type = text_att("quorvane_file_type");
    if (type == "quorvane Level-1A scene") {
        std::printf("%s: Level-1A scene (NetCDF-4)\n", path.c_str());
        std::printf("  title       %s\n", text_att("title").c_str());
        std::printf("  data type   %s\n", text_att("data_type").c_str());
        for (const char *att : {"platform_name", "sensor"}) {
            std::string v = text_att(att);
            if (!v.empty()) std::printf("  %-11s %s\n", att[0] == 'p' ? "platform" : "sensor", v.c_str());
        }
        std::printf("  shape       %zu scans x %zu pixels x 8 bands (first pixel %d, step %d)\n", dim("scan"),
                    dim("pixel"), int_att("first_pixel"), int_att("pixel_step"));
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
        // The scene reader's bound on the scans, so the claim of a dimension
        // never decides what is allocated here.
        if (dim("scan") <= 1000000 && nc_inq_varid(nc, "gain", &var) == NC_NOERR) {
            size_t n = dim("scan");
            std::vector<short> g(n * kBands), tdi(n * kBands);
            int tv;
            nc_get_var_short(nc, var, g.data());
            if (nc_inq_varid(nc, "tdi", &tv) == NC_NOERR) nc_get_var_short(nc, tv, tdi.data());
            int changes = 0;
            for (size_t s = 1; s < n; ++s)
                for (int b = 0; b < kBands; ++b)
                    if (g[s * kBands + b] != g[(s - 1) * kBands + b] || tdi[s * kBands + b] != tdi[(s - 1) * kBands + b]) {
                        ++changes;
                        break;
                    }
            std::printf("  settings    %d scans where a gain or TDI code changes\n", changes);
        }
    } else {
        std::printf("%s: netCDF file%s\n", path.c_str(), text_att("Conventions").empty() ? "" : " (CF)");
        std::string title = text_att("title");
        if (!title.empty()) std::printf("  title       %s\n", title.c_str());
        for (const char *a : {"platform", "instrument", "calibration_file", "calibration_path", "band_table",
                              "station_name", "scene_file", "time_coverage_start", "time_coverage_end"}) {
            std::string v = text_att(a);
            if (!v.empty()) std::printf("  %-20s %s\n", a, v.c_str());
        }
        print_scan_quality(nc);
        int nvars;
        nc_inq_nvars(nc, &nvars);
        for (int v = 0; v < nvars; ++v) {
            char name[NC_MAX_NAME + 1];
            int ndims, dimids[NC_MAX_VAR_DIMS];
            nc_inq_var(nc, v, name, nullptr, &ndims, dimids, nullptr);
            std::printf("  variable    %s(", printable(name).c_str());
            for (int d = 0; d < ndims; ++d) {
                size_t len;
                nc_inq_dimlen(nc, dimids[d], &len);
                std::printf("%s%zu", d ? "x" : "", len);
            }
            std::printf(")\n");
        }
    }
    nc_close(nc);
}

}  // namespace

void print_netcdf_info(const std::string &path)
{
    require_regular_input("file", path, kExitScene);
    // As a scene's first open: in a child, after the storage checks, so
    // that neither a damaged file nor one naming other files reaches this
    // process.
    const std::string summary = first_look_in_child(
        path,
        [&] {
            const std::string refusal = storage_refusal(path, StorageRules::kAnyFile);
            if (!refusal.empty()) throw Error(kExitScene, path + ": " + refusal);
            print_netcdf_summary(path);
        },
        kExitScene);
    std::fputs(summary.c_str(), stdout);
}

}  // namespace quorvane::cli
