// Level-1A scene files: NetCDF-4, one record per scan along dimension
// "scan".  The layout is described in docs/processing-program.md.  This unit
// uses netCDF-4 only; it must never see HDF4's headers.
#include "scene.h"
#include "input_file.h"
#include "pipeline/first_look.h"
#include "scene_storage.h"

#include <netcdf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace quorvane::cli {
namespace {

// The buffer length of both sides and the writer's chunk length along "scan". Blocks start at
// multiples of it, so scan 70 lies in the block of scans 64..95. The reader steps by the same
// number however a file is chunked, as netCDF maps the request onto the stored chunks.
constexpr int kChunkScans = 32;
constexpr const char *kSceneFileType = "quorvane Level-1A scene";

std::string nc_what(int status) { return nc_strerror(status); }

// Turns a netCDF status into an Error carrying the caller's exit code. The writer passes
// kExitOutput throughout; the reader reports through Impl::bad instead, which fixes kExitScene.
void check(int status, const std::string &path, const std::string &what, int code)
{
    if (status != NC_NOERR)
        throw Error(code, "scene " + path + ": " + what + ": " + nc_what(status));
}

// One row describes one variable to both the writer and the reader. type and width must match the
// ScanMeta member exactly, because type_size(type) * width bytes are copied to or from it: gain is
// NC_SHORT times 8, 16 bytes, the size of int16_t[8]. A null second_dim means one value per scan,
// and a null units means no units attribute.
struct MetaVar {
    const char *name;
    nc_type type;
    int width;  // values per scan
    const char *second_dim;
    const char *long_name;
    const char *units;
};

// Per-scan variables other than the counts, in file order.
const MetaVar kMetaVars[] = {
    {"scan_msec", NC_INT, 1, nullptr, "scan time, millisecond of day (wraps at midnight)", "ms"},
    {"mirror_side", NC_SHORT, 1, nullptr, "mirror side (0 or 1)", nullptr},
    {"gain", NC_SHORT, kBands, "band", "gain code per band (0..3)", nullptr},
    {"tdi", NC_SHORT, kBands, "band", "TDI code per band (0..255)", nullptr},
    {"fp_code", NC_SHORT, kBands, "band", "focal-plane temperature code per band (0..255)", nullptr},
    {"dark_restore", NC_FLOAT, kBands, "band", "dark-restore (zero offset) per band", "count"},
    {"telemetry", NC_FLOAT, kTelemetry, "telemetry",
     "instrument telemetry; element 14 is the instrument temperature", nullptr},
    {"orbit_pos", NC_FLOAT, 3, "xyz", "satellite position, Earth-centred Earth-fixed", "km"},
    {"sensor_matrix", NC_FLOAT, 9, "matrix_element",
     "rotation Earth-fixed to sensor frame, column-major: M(r,c) at (r-1)+3(c-1)", "1"},
    {"scan_coef", NC_FLOAT, 6, "coefficient",
     "scan-path conic coefficients c1..c6 on the navigation scale", nullptr},
    {"sun_vec", NC_FLOAT, 3, "xyz", "unit vector to the Sun, Earth-centred Earth-fixed", "1"},
};
constexpr int kNumMeta = sizeof kMetaVars / sizeof kMetaVars[0];

// Pointer to the bytes of a ScanMeta member that variable i holds.
void *meta_member(ScanMeta &m, int i)
{
    // The case numbers are row positions in kMetaVars, so a row inserted or moved there needs the
    // same change here, or bytes land in the wrong member. The default branch serves the last row,
    // index 10.
    switch (i) {
    case 0: return &m.msec;
    case 1: return &m.mirror_side;
    case 2: return m.gain;
    case 3: return m.tdi;
    case 4: return m.fp_code;
    case 5: return m.dark_restore;
    case 6: return m.telemetry;
    case 7: return m.orbit_pos;
    case 8: return m.sensor_matrix;
    case 9: return m.scan_coef;
    default: return m.sun_vec;
    }
}

// Covers just the types used in kMetaVars: 2 bytes for NC_SHORT, 4 for NC_INT and NC_FLOAT. A row
// of an 8-byte type would need a case of its own.
size_t type_size(nc_type t) { return t == NC_SHORT ? 2 : 4; }

void put_text(int nc, int var, const char *name, const std::string &v, const std::string &path)
{
    check(nc_put_att_text(nc, var, name, v.size(), v.c_str()), path, std::string("attribute ") + name,
          kExitOutput);
}

void put_int(int nc, const char *name, int v, const std::string &path)
{
    check(nc_put_att_int(nc, NC_GLOBAL, name, NC_INT, 1, &v), path, std::string("attribute ") + name,
          kExitOutput);
}

}  // namespace

// ---------------------------------------------------------------- writer

struct SceneWriter::Impl {
    std::string path;
    SceneHeader h;
    // -1 means no open file. close() returns at once on it and the destructor then has nothing to
    // close.
    int nc = -1;
    int counts_var = -1;
    int meta_var[kNumMeta] = {};
    // The metadata of the whole scene stays in memory until close(), which writes each per-scan
    // variable in one call. Counts go out block by block instead.
    std::vector<ScanMeta> metas;
    std::vector<int16_t> block;  // kChunkScans * 8 * npix
    // block_start is the scan held in the first row of block, block_rows the number of rows
    // filled. Between calls block_start + block_rows equals next_scan.
    int block_start = 0, block_rows = 0;
    int next_scan = 0;

    // Writes the filled rows and moves block_start past them; the counters change only after the
    // write succeeded. With 70 scans, write_scan flushes 0..31 and 32..63, and close() flushes the
    // remaining 64..69.
    void flush()
    {
        if (block_rows == 0) return;
        size_t start[3] = {static_cast<size_t>(block_start), 0, 0};
        size_t count[3] = {static_cast<size_t>(block_rows), kBands, static_cast<size_t>(h.npix)};
        check(nc_put_vara_short(nc, counts_var, start, count, block.data()), path, "writing counts",
              kExitOutput);
        block_start += block_rows;
        block_rows = 0;
    }
};

SceneWriter::SceneWriter(const std::string &path, const SceneHeader &h) : impl_(new Impl)
{
    Impl &w = *impl_;
    w.path = path;
    w.h = h;
    auto fail = [&](int st, const char *what) { check(st, path, what, kExitOutput); };
    fail(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &w.nc), "cannot create");
    int d_scan, d_band, d_pix, d_tel, d_xyz, d_mat, d_coef;
    fail(nc_def_dim(w.nc, "scan", static_cast<size_t>(h.nscans), &d_scan), "dimension scan");
    fail(nc_def_dim(w.nc, "band", kBands, &d_band), "dimension band");
    fail(nc_def_dim(w.nc, "pixel", static_cast<size_t>(h.npix), &d_pix), "dimension pixel");
    fail(nc_def_dim(w.nc, "telemetry", kTelemetry, &d_tel), "dimension telemetry");
    fail(nc_def_dim(w.nc, "xyz", 3, &d_xyz), "dimension xyz");
    fail(nc_def_dim(w.nc, "matrix_element", 9, &d_mat), "dimension matrix_element");
    fail(nc_def_dim(w.nc, "coefficient", 6, &d_coef), "dimension coefficient");

    put_text(w.nc, NC_GLOBAL, "quorvane_file_type", kSceneFileType, path);
    put_int(w.nc, "format_version", 1, path);
    put_text(w.nc, NC_GLOBAL, "title", h.title, path);
    put_text(w.nc, NC_GLOBAL, "history", h.history, path);
    put_text(w.nc, NC_GLOBAL, "source", h.source_description, path);
    put_text(w.nc, NC_GLOBAL, "data_type", h.data_type, path);
    // Names the scene does not know are left out, not written empty.
    if (!h.platform_name.empty()) put_text(w.nc, NC_GLOBAL, "platform_name", h.platform_name, path);
    if (!h.sensor.empty()) put_text(w.nc, NC_GLOBAL, "sensor", h.sensor, path);
    put_int(w.nc, "first_pixel", h.nsta, path);
    put_int(w.nc, "pixel_step", h.ninc, path);
    put_int(w.nc, "start_year", h.start_year, path);
    put_int(w.nc, "start_day", h.start_day, path);
    put_int(w.nc, "start_msec", h.start_msec, path);
    put_int(w.nc, "end_year", h.end_year, path);
    put_int(w.nc, "end_day", h.end_day, path);
    put_int(w.nc, "end_msec", h.end_msec, path);

    int cdims[3] = {d_scan, d_band, d_pix};
    fail(nc_def_var(w.nc, "counts", NC_SHORT, 3, cdims, &w.counts_var), "variable counts");
    // A chunk may not be longer than a fixed dimension, and dataset_refusal turns such a file away
    // on reading, so a scene of 20 scans gets chunks of 20 rather than 32. The lower bound of 1
    // avoids a chunk length of zero.
    size_t chunk[3] = {static_cast<size_t>(std::min(kChunkScans, std::max(1, h.nscans))), kBands,
                       static_cast<size_t>(std::max(1, h.npix))};
    fail(nc_def_var_chunking(w.nc, w.counts_var, NC_CHUNKED, chunk), "chunking counts");
    // The three flags are shuffle on, deflate on, level 1. Shuffle followed by deflate is a
    // pipeline that filter_refusal accepts; another filter here would make the reader refuse the
    // scene.
    fail(nc_def_var_deflate(w.nc, w.counts_var, 1, 1, 1), "compression counts");
    // Room for one whole chunk at 2 bytes a count, plus a little spare: 32 * 8 * 1285 * 2 = 657920
    // bytes for full scans. More is not needed, since flush() hands over whole chunks in order.
    fail(nc_set_var_chunk_cache(w.nc, w.counts_var, chunk[0] * chunk[1] * chunk[2] * 2 + 4096, 7, 1.0f),
         "cache counts");
    put_text(w.nc, w.counts_var, "long_name", "raw counts, band-major per scan", path);
    put_text(w.nc, w.counts_var, "units", "count", path);
    short vr[2] = {0, 1023};
    fail(nc_put_att_short(w.nc, w.counts_var, "valid_range", NC_SHORT, 2, vr), "counts valid_range");

    // Maps a second_dim name from kMetaVars to its dimension id. A name not tested here falls
    // through to "coefficient", so a new dimension needs its own line.
    auto dim_id = [&](const char *n) {
        if (!std::strcmp(n, "band")) return d_band;
        if (!std::strcmp(n, "telemetry")) return d_tel;
        if (!std::strcmp(n, "xyz")) return d_xyz;
        if (!std::strcmp(n, "matrix_element")) return d_mat;
        return d_coef;
    };
    for (int i = 0; i < kNumMeta; ++i) {
        const MetaVar &m = kMetaVars[i];
        // The 0 is only a placeholder: a variable without a second dimension is defined with one
        // dimension, and netCDF does not look at the second entry.
        int dims[2] = {d_scan, m.second_dim ? dim_id(m.second_dim) : 0};
        fail(nc_def_var(w.nc, m.name, m.type, m.second_dim ? 2 : 1, dims, &w.meta_var[i]), m.name);
        put_text(w.nc, w.meta_var[i], "long_name", m.long_name, path);
        if (m.units) put_text(w.nc, w.meta_var[i], "units", m.units, path);
    }
    fail(nc_enddef(w.nc), "end of definitions");
    // Sized once for the declared number of scans, so write_scan can store by index and close()
    // can take the size of metas as the length of the scan dimension.
    w.metas.resize(static_cast<size_t>(h.nscans));
    w.block.resize(static_cast<size_t>(kChunkScans) * kBands * static_cast<size_t>(h.npix));
}

SceneWriter::~SceneWriter()
{
    // Only releases the file. Buffered counts and all per-scan metadata are written by close(), so
    // a caller that wants a complete scene must call it; the status of nc_close is dropped here
    // because a destructor should not throw.
    if (impl_->nc >= 0) nc_close(impl_->nc);
    delete impl_;
}

void SceneWriter::write_scan(int scan, const ScanMeta &meta, const int16_t *counts)
{
    Impl &w = *impl_;
    // The first test enforces the order the block buffer depends on. The second stops a call after
    // the last scan, when next_scan equals nscans and the first test alone would let it through to
    // index past metas.
    if (scan != w.next_scan || scan >= w.h.nscans)
        throw Error(kExitInternal, "scene " + w.path + ": scans written out of order");
    w.metas[static_cast<size_t>(scan)] = meta;
    size_t per = static_cast<size_t>(kBands) * static_cast<size_t>(w.h.npix);
    std::memcpy(w.block.data() + static_cast<size_t>(w.block_rows) * per, counts, per * sizeof(int16_t));
    ++w.block_rows;
    ++w.next_scan;
    if (w.block_rows == kChunkScans) w.flush();
}

void SceneWriter::close()
{
    Impl &w = *impl_;
    if (w.nc < 0) return;
    w.flush();
    // Fewer scans than declared is an error of the caller. The file is still open when this
    // throws, and the destructor closes it.
    if (w.next_scan != w.h.nscans) throw Error(kExitInternal, "scene " + w.path + ": scans missing");
    std::vector<uint8_t> buf;
    for (int i = 0; i < kNumMeta; ++i) {
        const MetaVar &m = kMetaVars[i];
        size_t bytes = type_size(m.type) * static_cast<size_t>(m.width);
        // Gathers one member from every ScanMeta into a contiguous array in scan order, the layout
        // nc_put_var expects. For gain, at 16 bytes a scan, the values of scan 3 start at byte 48.
        buf.resize(bytes * w.metas.size());
        for (size_t s = 0; s < w.metas.size(); ++s)
            std::memcpy(buf.data() + s * bytes, meta_member(w.metas[s], i), bytes);
        check(nc_put_var(w.nc, w.meta_var[i], buf.data()), w.path, std::string("writing ") + m.name,
              kExitOutput);
    }
    int st = nc_close(w.nc);
    // Cleared before the status is checked, so that a failed close is not tried a second time by
    // the destructor.
    w.nc = -1;
    check(st, w.path, "closing", kExitOutput);
}

// ---------------------------------------------------------------- reader

struct SceneReader::Impl {
    std::string path;
    SceneHeader h;
    int nc = -1;
    int counts_var = -1;
    std::vector<ScanMeta> metas;
    std::vector<int16_t> block;
    // block_start is -1 while no usable block is held, which makes read_scan load one.
    int block_start = -1, block_rows = 0;
    bool counts_fill_set = false;  // unwritten counts read back as counts_fill
    int16_t counts_fill = 0;
    std::vector<std::string> names;  // counts and the per-scan variables
    // Parallel to names. -1 means every row is stored and -2 that the storage could not be
    // examined; read_metadata acts on both kinds of result.
    std::vector<long> unstored;      // per name: the first row not stored (scene_storage.h)
    int meta_ids[kNumMeta] = {};

    // Closing here covers every way out: the probe of the first look, a constructor that throws
    // part way, and the reader's own end.
    ~Impl()
    {
        if (nc >= 0) nc_close(nc);
    }

    void open(unsigned threads, bool inflate);
    void refuse_hdf4() const;
    void examine_storage(unsigned threads, bool inflate);
    void open_netcdf();
    void read_header();
    void check_dimensions();
    void check_variables();
    void read_metadata();

    [[noreturn]] void bad(const std::string &what) const
    {
        throw Error(kExitScene, "scene " + path + ": " + what);
    }

    // Any numeric type of length 1 is accepted, as nc_get_att_int converts it. Text, arrays and
    // values that do not fit an int end in the same refusal.
    int get_int_att(const char *name) const
    {
        int v = 0;
        size_t len = 0;
        nc_type t;
        if (nc_inq_att(nc, NC_GLOBAL, name, &t, &len) != NC_NOERR)
            bad(std::string("global attribute \"") + name + "\" missing");
        if (len != 1 || t == NC_CHAR || nc_get_att_int(nc, NC_GLOBAL, name, &v) != NC_NOERR)
            bad(std::string("global attribute \"") + name + "\" is not one integer");
        return v;
    }

    // An optional attribute that is absent gives an empty string, but one that is present with the
    // wrong type or too long is refused even when optional. The length is tested before the string
    // is allocated.
    std::string get_text_att(const char *name, bool required) const
    {
        size_t len = 0;
        nc_type t;
        if (nc_inq_att(nc, NC_GLOBAL, name, &t, &len) != NC_NOERR) {
            if (required) bad(std::string("global attribute \"") + name + "\" missing");
            return {};
        }
        if (t != NC_CHAR) bad(std::string("global attribute \"") + name + "\" is not text");
        if (len > kMaxSceneAttributeBytes)
            bad(std::string("global attribute \"") + name + "\" is over " + std::to_string(kMaxSceneAttributeBytes) +
                " bytes");
        std::string s(len, '\0');
        if (len && nc_get_att_text(nc, NC_GLOBAL, name, &s[0]) != NC_NOERR)
            bad(std::string("global attribute \"") + name + "\" unreadable");
        return s;
    }

    size_t dim_len(const char *name) const
    {
        int id;
        size_t len;
        if (nc_inq_dimid(nc, name, &id) != NC_NOERR || nc_inq_dimlen(nc, id, &len) != NC_NOERR)
            bad(std::string("dimension \"") + name + "\" missing");
        return len;
    }

    // Reads counts of scans [start, start + rows) into `block`.
    void read_block(int start, int rows)
    {
        // rows may be at most kChunkScans, the capacity that read_metadata gives block. That
        // allocation must come before the first call.
        size_t st[3] = {static_cast<size_t>(start), 0, 0};
        size_t ct[3] = {static_cast<size_t>(rows), kBands, static_cast<size_t>(h.npix)};
        // Drops any failure noted earlier, so that the question to hdf5_out_of_memory concerns
        // this read alone. It is asked before bad(), or a shortage of memory would be reported as
        // a damaged scene.
        forget_hdf5_failures();
        int status = nc_get_vara_short(nc, counts_var, st, ct, block.data());
        if (status != NC_NOERR && hdf5_out_of_memory()) throw std::bad_alloc();
        if (status != NC_NOERR)
            bad("scan " + std::to_string(start) + ": counts unreadable: " + nc_what(status));
        block_start = start;
        block_rows = rows;
    }

    // First scan of the block just read whose counts hold the fill value (a
    // scan never written: real counts are 0..1023), or -1.
    int first_unwritten_in_block() const
    {
        // Without a fill value an unwritten scan cannot be told from a written one, so nothing is
        // reported.
        if (!counts_fill_set) return -1;
        const size_t per = static_cast<size_t>(kBands) * static_cast<size_t>(h.npix);
        for (int s = 0; s < block_rows; ++s) {
            const int16_t *c = block.data() + static_cast<size_t>(s) * per;
            // A single fill value among the 8 * npix counts marks the scan, so one written only in
            // part is found too.
            if (std::find(c, c + per, counts_fill) != c + per) return block_start + s;
        }
        return -1;
    }

    [[noreturn]] void unwritten(long scan, const std::string &var) const
    {
        bad("scan " + std::to_string(scan) + " of " + std::to_string(h.nscans) + ": \"" + var +
            "\" not written (the first scan without data)");
    }

    // Checks type and dimensions of a variable; returns its id.
    int expect_var(const char *name, nc_type type, std::initializer_list<const char *> dims) const
    {
        int id, ndims, dimids[NC_MAX_VAR_DIMS];
        nc_type t;
        if (nc_inq_varid(nc, name, &id) != NC_NOERR) bad(std::string("variable \"") + name + "\" missing");
        // Dimensions are compared by name and order, not by length; check_dimensions and
        // check_variables test the lengths.
        nc_inq_var(nc, id, nullptr, &t, &ndims, dimids, nullptr);
        if (t != type) bad(std::string("variable \"") + name + "\" has the wrong type");
        if (ndims != static_cast<int>(dims.size()))
            bad(std::string("variable \"") + name + "\" has the wrong dimensions");
        int k = 0;
        for (const char *d : dims) {
            char dn[NC_MAX_NAME + 1];
            nc_inq_dimname(nc, dimids[k++], dn);
            if (std::strcmp(dn, d) != 0)
                bad(std::string("variable \"") + name + "\" has the wrong dimensions");
        }
        return id;
    }
};

namespace {

// The variables the storage checks look at: the counts and every per-scan one.
std::vector<std::string> scene_variable_names()
{
    // counts comes first, at index 0, followed by the rows of kMetaVars. The vectors returned by
    // the storage checks use the same positions.
    std::vector<std::string> names = {"counts"};
    for (const MetaVar &m : kMetaVars) names.push_back(m.name);
    return names;
}

}  // namespace

// The checks of an opened scene, in the order they run.  Each step throws
// Error(kExitScene) naming the scene and the cause.

void SceneReader::Impl::refuse_hdf4() const
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) bad(std::string("cannot open: ") + std::strerror(errno));
    unsigned char magic[4] = {};
    size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    static const unsigned char kHdf4[4] = {0x0e, 0x03, 0x13, 0x01};
    // A file shorter than four bytes passes here and is left to the later steps.
    if (got == 4 && std::memcmp(magic, kHdf4, 4) == 0)
        bad("an HDF4 file (a calibration file or table?), not a netCDF scene");
}

void SceneReader::Impl::examine_storage(unsigned threads, bool inflate)
{
    // HDF5 and netCDF must not hold the file at once: ask HDF5 first.
    const std::string refusal = storage_refusal(path);
    // storage_refusal also returns an empty string when HDF5 cannot open the file at all. Such a
    // file goes on to open_netcdf, whose message gives the cause.
    if (!refusal.empty()) bad(refusal);
    names = scene_variable_names();
    unstored = first_unstored_rows(path, names);
    // Over the stored rows: a chunk that would inflate past its size must
    // not reach HDF5's decoder (scene_storage.h).
    if (!inflate) return;
    const std::vector<long> misinflated = first_misinflated_rows(path, names, unstored, threads);
    // Finds the lowest damaged row over all variables; the negative results, for sound or
    // unexamined ones, are skipped. With counts at 64 and gain at 32 the message names gain and
    // scan 32. On a tie the earlier name stays.
    long first = -1;
    size_t var = 0;
    for (size_t k = 0; k < names.size(); ++k)
        if (misinflated[k] >= 0 && (first < 0 || misinflated[k] < first)) first = misinflated[k], var = k;
    if (first >= 0)
        bad("variable \"" + names[var] + "\": the compressed chunk from scan " + std::to_string(first) +
            " does not hold one chunk (damaged, or a compression bomb)");
}

void SceneReader::Impl::open_netcdf()
{
    int st = nc_open(path.c_str(), NC_NOWRITE, &nc);
    if (st != NC_NOERR) {
        // Keeps the destructor from closing an id that was never opened.
        nc = -1;
        bad("not a readable netCDF file: " + nc_what(st));
    }
    watch_hdf5_failures();
    int format = 0;
    nc_inq_format(nc, &format);
    if (format != NC_FORMAT_NETCDF4 && format != NC_FORMAT_NETCDF4_CLASSIC)
        bad("a netCDF classic file; a scene is NetCDF-4");
    if (get_text_att("quorvane_file_type", true) != kSceneFileType)
        bad("not a Level-1A scene (attribute \"quorvane_file_type\")");
}

void SceneReader::Impl::read_header()
{
    h.title = get_text_att("title", false);
    h.history = get_text_att("history", false);
    h.source_description = get_text_att("source", false);
    h.data_type = get_text_att("data_type", true);
    // Writers that do not follow synth's names use "platform" and "instrument".
    h.platform_name = get_text_att("platform_name", false);
    // The second name is also tried when the first attribute exists but is empty.
    if (h.platform_name.empty()) h.platform_name = get_text_att("platform", false);
    h.sensor = get_text_att("sensor", false);
    if (h.sensor.empty()) h.sensor = get_text_att("instrument", false);
    h.nsta = get_int_att("first_pixel");
    h.ninc = get_int_att("pixel_step");
    // Checks the range before the callers narrow years and days to int16_t. It returns int because
    // the milliseconds of day, up to 24 * 3600 * 1000 - 1 = 86399999, need more than 16 bits.
    auto i16 = [&](const char *n, int lo, int hi) {
        int v = get_int_att(n);
        if (v < lo || v > hi)
            bad(std::string("global attribute \"") + n + "\" = " + std::to_string(v) + " outside " +
                std::to_string(lo) + ".." + std::to_string(hi));
        return v;
    };
    h.start_year = static_cast<int16_t>(i16("start_year", 1900, 2100));
    h.start_day = static_cast<int16_t>(i16("start_day", 1, 366));
    h.start_msec = i16("start_msec", 0, 86399999);
    h.end_year = static_cast<int16_t>(i16("end_year", 1900, 2100));
    h.end_day = static_cast<int16_t>(i16("end_day", 1, 366));
    h.end_msec = i16("end_msec", 0, 86399999);
}

void SceneReader::Impl::check_dimensions()
{
    size_t nscans = dim_len("scan"), npix = dim_len("pixel");
    if (dim_len("band") != kBands) bad("dimension \"band\" is not 8");
    if (dim_len("telemetry") != kTelemetry) bad("dimension \"telemetry\" is not 32");
    if (nscans < 1) bad("no scans");
    // Bounds the count before it is cast to int and used to size buffers.
    if (nscans > 1000000) bad("more than 1000000 scans");
    h.nscans = static_cast<int>(nscans);
    // Any data_type other than exactly "GAC" gets the full-scan limit of 1285 pixels.
    bool gac = h.data_type == "GAC";
    int maxpix = gac ? kMaxGacPixels : kFullScanPixels;
    if (npix < 1 || npix > static_cast<size_t>(maxpix))
        bad(std::to_string(npix) + " pixels per scan; a " + (gac ? "GAC" : "full-resolution") + " scan has 1.." +
            std::to_string(maxpix));
    h.npix = static_cast<int>(npix);
    // The left side is the 0-based position of the last pixel, which may be at most 1284. With
    // first_pixel 1 and 248 pixels, a step of 5 ends at 247 * 5 = 1235 and passes, while a step of
    // 6 ends at 1482 and is refused.
    if (h.nsta < 1 || h.ninc < 1 ||
        static_cast<long>(h.nsta) - 1 + static_cast<long>(h.npix - 1) * h.ninc > kFullScanPixels - 1)
        bad("first_pixel " + std::to_string(h.nsta) + ", pixel_step " + std::to_string(h.ninc) + " and " +
            std::to_string(h.npix) + " pixels leave the 1285-pixel scan");
}

void SceneReader::Impl::check_variables()
{
    counts_var = expect_var("counts", NC_SHORT, {"scan", "band", "pixel"});
    // Counts are read a chunk at a time; keep the library's cache small.
    nc_set_var_chunk_cache(nc, counts_var, 4u << 20, 7, 1.0f);
    for (int i = 0; i < kNumMeta; ++i) {
        const MetaVar &m = kMetaVars[i];
        meta_ids[i] = m.second_dim ? expect_var(m.name, m.type, {"scan", m.second_dim})
                                   : expect_var(m.name, m.type, {"scan"});
    }
    // Check the fixed dimensions' lengths against the record layout.
    if (dim_len("xyz") != 3 || dim_len("matrix_element") != 9 || dim_len("coefficient") != 6)
        bad("dimensions xyz, matrix_element, coefficient must be 3, 9, 6");
}

void SceneReader::Impl::read_metadata()
{
    // The dimensions claim nscans x npix; before anything is sized by them,
    // make sure the file stores that much.  A scene is netCDF-4, so its
    // storage is HDF5: chunks that were never written do not exist, and a
    // contiguous variable is allocated whole or not at all.
    long missing = -1;  // first scan some variable does not store or holds only as fill
    std::string missing_var;
    // Keeps the lowest scan reported so far; for equal scans the variable noted first keeps its
    // name.
    auto note_unwritten = [&](long scan, const std::string &var) {
        if (missing < 0 || scan < missing) {
            missing = scan;
            missing_var = var;
        }
    };
    for (size_t k = 0; k < names.size(); ++k) {
        if (unstored[k] == -2) bad("variable \"" + names[k] + "\": storage cannot be examined");
        if (unstored[k] >= 0) note_unwritten(unstored[k], names[k]);
    }
    const size_t nscans = static_cast<size_t>(h.nscans);
    int no_fill = 1;
    // no_fill comes back as 0 when the variable has a fill value. If the query fails or filling is
    // off, counts_fill_set stays false and the search for unwritten counts is skipped.
    if (nc_inq_var_fill(nc, counts_var, &no_fill, &counts_fill) == NC_NOERR && !no_fill) counts_fill_set = true;
    block.resize(static_cast<size_t>(kChunkScans) * kBands * static_cast<size_t>(h.npix));
    // Only the stored scans are read: what is allocated here is backed by
    // the file.
    const size_t backed = missing >= 0 ? static_cast<size_t>(missing) : nscans;
    // Shorter than nscans only when data are missing, and then this method ends by throwing, so an
    // opened reader has one entry per scan.
    metas.resize(backed);
    std::vector<uint8_t> buf;
    for (int i = 0; i < kNumMeta; ++i) {
        const MetaVar &m = kMetaVars[i];
        size_t elem = type_size(m.type), bytes = elem * static_cast<size_t>(m.width);
        buf.resize(bytes * backed);
        size_t start[2] = {0, 0}, count[2] = {backed, static_cast<size_t>(m.width)};
        forget_hdf5_failures();
        // With backed at 0 nothing is read, and the loops below do nothing before the missing scan
        // is reported.
        if (backed && nc_get_vara(nc, meta_ids[i], start, count, buf.data()) != NC_NOERR) {
            if (hdf5_out_of_memory()) throw std::bad_alloc();
            bad(std::string("variable \"") + m.name + "\" unreadable");
        }
        // Four bytes hold the widest type in kMetaVars. Comparing bytes rather than values also
        // matches a fill value that is NaN, which would not equal itself. One matching element
        // marks the whole scan.
        uint8_t fill[4];
        if (nc_inq_var_fill(nc, meta_ids[i], &no_fill, fill) == NC_NOERR && !no_fill) {
            for (size_t s = 0; s < backed; ++s)
                for (size_t e = 0; e < static_cast<size_t>(m.width); ++e)
                    if (std::memcmp(buf.data() + s * bytes + e * elem, fill, elem) == 0)
                        note_unwritten(static_cast<long>(s), m.name);
        }
        for (size_t s = 0; s < backed; ++s) std::memcpy(meta_member(metas[s], i), buf.data() + s * bytes, bytes);
    }
    // Counts written in part of a stored chunk read back as fill.  When data
    // are missing, every stored block before them is looked through, to name
    // the first scan without data; otherwise only the last block, which an
    // in-order writer that stopped early leaves partly fill (fill elsewhere
    // is found as the scans are read).
    for (int b = missing >= 0 ? 0 : (h.nscans - 1) / kChunkScans * kChunkScans; b < static_cast<int>(backed);
         b += kChunkScans) {
        try {
            // For a complete scene of 70 scans the loop starts at 69 / 32 * 32 = 64 and reads 6
            // rows. If scan 40 is the first one missing, it reads 0..31 and then the 8 rows from
            // 32.
            read_block(b, std::min(kChunkScans, static_cast<int>(backed) - b));
        } catch (const Error &) {
            // Damage is named at its first scan: the blocks before this one
            // are read until one fails (only on this path of failure).
            for (int e = 0; e < b; e += kChunkScans) read_block(e, kChunkScans);
            // Reached when the earlier blocks read without error, so this block is the first
            // damaged one. std::bad_alloc is not an Error and passes this handler by.
            throw;
        }
        int u = first_unwritten_in_block();
        if (u >= 0) {
            note_unwritten(u, "counts");
            // Later blocks hold only higher scans and could not change the result.
            break;
        }
    }
    // Discards the block left over from the checks, so that read_scan loads each block itself and
    // looks through it for fill.
    block_start = -1;
    if (missing >= 0) unwritten(missing, missing_var);
}

// The order matters. HDF5 examines the file before netCDF opens it; check_dimensions needs
// data_type, first_pixel and pixel_step from read_header; read_metadata needs the sizes, the
// variable ids and the unstored rows set by the steps before it.
void SceneReader::Impl::open(unsigned threads, bool inflate)
{
    refuse_hdf4();
    examine_storage(threads, inflate);
    open_netcdf();
    read_header();
    check_dimensions();
    check_variables();
    read_metadata();
    // The values of each scan are judged scan by scan (scan_quality.h): a
    // damaged scan is flagged, not the end of the scene.
}

SceneReader::SceneReader(const std::string &path, unsigned threads, FirstLook first_look) : impl_(new Impl)
{
    Impl &r = *impl_;
    r.path = path;
    try {
        require_regular_input("scene", path, kExitScene);
        if (first_look == FirstLook::kChild) {
            // A damaged file can crash HDF5 or netCDF at open: the first open,
            // with every check (every chunk inflated once), runs in a child;
            // this process then opens a file that came through, without
            // inflating the chunks again.
            first_look_in_child(
                "scene " + path,
                [&] {
                    // The probe lives only inside this call and its results are not handed over.
                    // The open that follows fills the reader's own Impl, repeating every check
                    // except the inflating.
                    Impl probe;
                    probe.path = path;
                    probe.open(threads, true);
                },
                kExitScene);
            r.open(threads, false);
        } else {
            r.open(threads, true);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so impl_ is released
        // here, which also closes the file.
        delete impl_;
        throw;
    }
}

SceneReader::~SceneReader() { delete impl_; }

const SceneHeader &SceneReader::header() const { return impl_->h; }

// An index outside the scene, negative ones included, throws std::out_of_range from at(), not the
// Error that read_scan throws.
const ScanMeta &SceneReader::meta(int scan) const { return impl_->metas.at(static_cast<size_t>(scan)); }

void SceneReader::read_scan(int scan, ScanMeta &meta, int16_t *counts)
{
    Impl &r = *impl_;
    if (scan < 0 || scan >= r.h.nscans) throw Error(kExitInternal, "scan index out of range");
    // Reads the file only when the scan is outside the buffered block. Asking for scan 70 loads
    // 64..95, or up to the last scan, and the following scans are copied from memory; jumping back
    // and forth between blocks reads them again each time.
    if (r.block_start < 0 || scan < r.block_start || scan >= r.block_start + r.block_rows) {
        int start = scan - scan % kChunkScans;
        r.read_block(start, std::min(kChunkScans, r.h.nscans - start));
        // The whole block is searched once, when it is loaded. The error names its first unwritten
        // scan, which may be a later one than was asked for: a request for 64 fails on 67 if that
        // one holds fill.
        int u = r.first_unwritten_in_block();
        if (u >= 0) r.unwritten(u, "counts");
    }
    // Counts lie band after band within a scan, so band b, pixel p is at b * npix + p in the
    // caller's array, which must hold 8 * npix values.
    size_t per = static_cast<size_t>(kBands) * static_cast<size_t>(r.h.npix);
    std::memcpy(counts, r.block.data() + static_cast<size_t>(scan - r.block_start) * per,
                per * sizeof(int16_t));
    meta = r.metas[static_cast<size_t>(scan)];
}

}  // namespace quorvane::cli
