// Time-dependent calibration path: calibration table reader, epoch selection
// and correction models, Level-1B radiances and the knee builder over the
// table's detector tables.
#include "quorvane.h"
#include "codes.h"
#include "knee_lookup.h"
#include "hdf4_check.h"
#include "hdf_utils.h"
#include "simd_dispatch.h"

#include <mfhdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// --- Tables loaded by read_caltable, read by everything below ------------

int firstCall = 1;

float ***radcor = nullptr;        // [k1 epoch][row 0..5][band]
float ***dark_restore = nullptr;  // [dn0 epoch][gain index][band]
float ***g3corr = nullptr;        // [gr epoch][row][band]
float ***cnts2rad = nullptr;      // [band][gain index][detector]
int32_t ***det_off = nullptr;     // [band][gain index][detector]
float ***fptempcor = nullptr;     // [k3 epoch][row][band]
float ***scanmod = nullptr;       // [k4 epoch][row][band]
float ****msidecor = nullptr;     // [ms epoch][row][side][band]
float fp_temp[8][256];
int16_t tdi_list[4][256];         // [detector slot][TDI code], detector numbers 1..4

int32_t *k1_epoch = nullptr, *dkrest_epoch = nullptr, *gr_epoch = nullptr;
int32_t *k3_epoch = nullptr, *k4_epoch = nullptr, *ms_epoch = nullptr;
int num_k1_epoch = 0, num_dkrest_epoch = 0, num_gr_epoch = 0;
int num_k3_epoch = 0, num_k4_epoch = 0, num_ms_epoch = 0;

int haveDarkRestore = 0;
int16_t gain3corr = 0;
char ftype[8];
int32_t ref_year = 0, ref_day = 0, ref_min = 0;
double ref_jsec = 0.0;

// --- State of l1b_rad between scans ---------------------------------------

int prev_syear = 0, prev_sday = 0, prev_smsec = 0;
short prev_tdi[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
short prev_gain[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
float g_f[8][1024];

// Scan-modulation factors S of the first kModCache pixels, per band.  They
// depend only on the scan-modulation rows of one epoch (fixed once the table
// is loaded) and on the pixel positions, so they are computed once for an
// epoch and pixel layout and reused by every later scan with that key.
constexpr int kModCache = 1285;
float mod_cache[8][kModCache];
int mod_cache_epoch = -1;  // ik4 of the cached factors; -1: none
int mod_cache_nsta = 0, mod_cache_ninc = 0;
int mod_cache_count = 0;   // pixels 0..count-1 are cached

// --- Reader -----------------------------------------------------------------

// Messages name this unit's own file, whatever path the build passed.
const char *source_name()
{
    const char *slash = std::strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

// Why a table was refused: the message read_caltable prints, whole, and
// its family (the check's return value): 1 the file cannot be opened
// (printed on stderr), 2 a data set, 3 a reference attribute (stdout).
struct Refusal {
    int kind = 0;
    std::string text;
};

Refusal refusal(int kind, const char *format, int line, const char *what, const char *path,
                const std::string &cause = std::string())
{
    Refusal r;
    r.kind = kind;
    const int n = std::snprintf(nullptr, 0, format, source_name(), line, what, path);
    if (n > 0) {
        r.text.resize(static_cast<size_t>(n) + 1);
        std::snprintf(&r.text[0], r.text.size(), format, source_name(), line, what, path);
        r.text.resize(static_cast<size_t>(n));
    }
    // The cause goes between the report and its final ".\n".
    if (!cause.empty() && r.text.size() >= 2) r.text.insert(r.text.size() - 2, ": " + cause);
    return r;
}

// Ends the load: thrown to load_table, which releases everything the load
// holds.
// cause: what is wrong, naming the data set or attribute.
[[noreturn]] void sds_fatal(int line, const char *sds, const char *path, const std::string &cause)
{
    throw refusal(2, "-E- %s Line %d:  Error reading SDS %s from %s.\n", line, sds, path,
                  "data set \"" + std::string(sds) + "\" " + cause);
}

[[noreturn]] void attr_fatal(int line, const char *attr, const char *path, const char *cause)
{
    throw refusal(3, "-E- %s Line %d:  Error reading %s from %s.\n", line, attr, path,
                  "file attribute \"" + std::string(attr) + "\" " + cause);
}

constexpr const char *kUnreadData = "cannot be read into memory";
const std::string kFtypeShape = "must have rank 1 to 3 and hold at most 8 bytes (";

// Each report site passes its own line.
#define SDS_FATAL(name, cause) sds_fatal(__LINE__, (name), path, (cause))

// Nested tables of alloc3d_float / alloc4d_float / alloc3d_long, released
// block by block; ni, nj (nk) are the extents they were made with.
template <class T>
void free3d(T ***t, int ni, int nj)
{
    if (!t) return;
    for (int i = 0; i < ni; ++i) {
        if (!t[i]) break;
        for (int j = 0; j < nj; ++j) std::free(t[i][j]);
        std::free(t[i]);
    }
    std::free(t);
}

void free4d(float ****t, int ni, int nj, int nk)
{
    if (!t) return;
    for (int i = 0; i < ni; ++i) {
        if (!t[i]) break;
        free3d(t[i], nj, nk);
    }
    std::free(t);
}

// Everything one load reads, owned until adopted as the unit's tables.
// Blocks an allocator made before running out of memory are not tracked
// (alloc3d_float releases nothing on failure).
struct Tables {
    float ***radcor = nullptr, ***dark_restore = nullptr, ***g3corr = nullptr;
    float ***cnts2rad = nullptr, ***fptempcor = nullptr, ***scanmod = nullptr;
    int32_t ***det_off = nullptr;
    float ****msidecor = nullptr;
    int n_radcor = 0, n_dark = 0, n_g3 = 0, n_fptemp = 0, n_scanmod = 0, n_mside = 0;
    int32_t *k1_epoch = nullptr, *dkrest_epoch = nullptr, *gr_epoch = nullptr;
    int32_t *k3_epoch = nullptr, *k4_epoch = nullptr, *ms_epoch = nullptr;
    int num_k1_epoch = 0, num_dkrest_epoch = 0, num_gr_epoch = 0;
    int num_k3_epoch = 0, num_k4_epoch = 0, num_ms_epoch = 0;
    int haveDarkRestore = 0;
    int16_t gain3corr = 0;
    char ftype[8] = {};
    float fp_temp[8][256];
    int16_t tdi_list[4][256];
    int32_t ref_year = 0, ref_day = 0, ref_min = 0;

    Tables() = default;
    Tables(const Tables &) = delete;
    Tables &operator=(const Tables &) = delete;
    ~Tables()
    {
        free3d(radcor, n_radcor, 6);
        free3d(dark_restore, n_dark, 4);
        free3d(g3corr, n_g3, 6);
        free3d(cnts2rad, 8, 4);
        free3d(det_off, 8, 4);
        free3d(fptempcor, n_fptemp, 6);
        free3d(scanmod, n_scanmod, 6);
        free4d(msidecor, n_mside, 6, 2);
        for (int32_t *list : {k1_epoch, dkrest_epoch, gr_epoch, k3_epoch, k4_epoch, ms_epoch})
            std::free(list);
    }
};

// Open HDF4 ids of one load, ended however the load ends.
struct SdFile {
    int32 id = -1;
    ~SdFile()
    {
        if (id >= 0) SDend(id);
    }
};

struct SdsInfo {
    int32 id = -1;
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS] = {};
    int32 type = 0;
    bool absent = false;  // no data set of that name (else: unreadable)
    SdsInfo() = default;
    SdsInfo(const SdsInfo &) = delete;
    SdsInfo &operator=(const SdsInfo &) = delete;
    ~SdsInfo()
    {
        if (id >= 0) SDendaccess(id);
    }
};

// Selects data set name; false when it is absent or its description
// cannot be read.
bool select_sds(int32 sd, const char *name, SdsInfo &info)
{
    const int32 index = SDnametoindex(sd, name);
    info.absent = index < 0;
    info.id = index < 0 ? -1 : SDselect(sd, index);
    if (info.id < 0) return false;
    char sds_name[H4_MAX_NC_NAME + 1];
    int32 nattr = 0;
    return SDgetinfo(info.id, sds_name, &info.rank, info.dims, &info.type, &nattr) == SUCCEED;
}

// Rank, type and every extent but the first (the epoch count, which only
// needs to be at least 1) as the later reads rely on.  fixed[0] < 0 marks
// the epoch extent.  A type matches in either byte order.
bool has_shape(const SdsInfo &info, int32 type, int rank, const int32 *fixed)
{
    if (!hdf4_same_type(info.type, type) || info.rank != rank) return false;
    for (int i = 0; i < rank; ++i) {
        if (fixed[i] < 0 ? info.dims[i] < 1 : info.dims[i] != fixed[i]) return false;
    }
    return true;
}

// Why select_sds failed.
const char *select_cause(const SdsInfo &info) { return info.absent ? "missing" : "unreadable"; }

// Number type by name, in either byte order.
std::string type_name(int32 type)
{
    switch (type & ~(DFNT_LITEND | DFNT_NATIVE)) {
    case DFNT_CHAR8: return "char8";
    case DFNT_UCHAR8: return "uchar8";
    case DFNT_INT8: return "int8";
    case DFNT_UINT8: return "uint8";
    case DFNT_INT16: return "int16";
    case DFNT_UINT16: return "uint16";
    case DFNT_INT32: return "int32";
    case DFNT_UINT32: return "uint32";
    case DFNT_FLOAT32: return "float32";
    case DFNT_FLOAT64: return "float64";
    default: return "of number type " + std::to_string(type);
    }
}

std::string extents_text(int rank, const int32 *dims)
{
    std::string s;
    for (int i = 0; i < rank; ++i)
        s += (i ? " x " : "") + (dims[i] < 0 ? std::string("n") : std::to_string(dims[i]));
    return s.empty() ? "scalar" : s;
}

// has_shape's refusal in words.
std::string shape_cause(const SdsInfo &info, int32 type, int rank, const int32 *fixed)
{
    if (!hdf4_same_type(info.type, type)) return "is " + type_name(info.type) + ", expected " + type_name(type);
    return "has extents " + extents_text(info.rank, info.dims) + ", expected " + extents_text(rank, fixed) +
           (rank > 0 && fixed[0] < 0 ? " with n >= 1 epochs" : "");
}

size_t element_count(const SdsInfo &info)
{
    size_t n = 1;
    for (int i = 0; i < info.rank; ++i) n *= static_cast<size_t>(info.dims[i]);
    return n;
}

// "1 epoch", "2 epochs".
std::string counted(int32 n, const char *noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// Reads epoch attribute attr of a data set with n epochs.  An attribute
// with as many int32 values as epochs becomes the list; a data set of one
// epoch may lack it (empty list: row 0 applies at all times).  Anything
// else leaves which row applies unknown and fails: the cause, else "".

std::string read_epochs(const SdsInfo &info, const char *attr, int32_t n, int32_t *&list, int &count)
{
    const std::string named = std::string("epoch attribute \"") + attr + "\"";
    const int32 idx = SDfindattr(info.id, attr);
    if (idx < 0) {
        list = nullptr;
        count = 0;
        return n == 1 ? std::string() : "has " + counted(n, "epoch") + " and no " + named;
    }
    char attr_name[H4_MAX_NC_NAME + 1];
    int32 type = 0, nvalues = 0;
    if (SDattrinfo(info.id, idx, attr_name, &type, &nvalues) != SUCCEED) return "has an unreadable " + named;
    if (!hdf4_same_type(type, DFNT_INT32)) return "has an " + named + " of " + type_name(type) + ", expected int32";
    if (nvalues != n) return "has " + counted(n, "epoch") + " and an " + named + " of " + counted(nvalues, "value");
    list = static_cast<int32_t *>(std::malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (!list) return "does not fit in memory";
    if (SDreadattr(info.id, idx, list) != SUCCEED) return "has an unreadable " + named;
    count = n;
    return std::string();
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Scratch = std::unique_ptr<void, FreeDeleter>;
using quorvane::detail::clamp_code;

// Reads a whole data set in its stored type into a fresh buffer of
// elem_size-byte elements; empty on failure.
Scratch read_whole(const SdsInfo &info, size_t elem_size)
{
    Scratch buf(std::malloc(element_count(info) * elem_size));
    if (!buf) return buf;
    int32 start[H4_MAX_VAR_DIMS] = {};
    int32 edges[H4_MAX_VAR_DIMS];
    for (int i = 0; i < info.rank; ++i) edges[i] = info.dims[i];
    if (SDreaddata(info.id, start, nullptr, edges, buf.get()) != SUCCEED) buf.reset();
    return buf;
}

// [n][6][8] model rows (or [n][4][8] dark counts) by epoch, same index order.
void read_epoch_table(const char *path, const char *name, const char *attr, int32 rows,
                      SdsInfo &info, float ***&table, int &extent, int32_t *&list, int &count)
{
    const int32 shape[3] = {-1, rows, 8};
    if (!has_shape(info, DFNT_FLOAT32, 3, shape)) SDS_FATAL(name, shape_cause(info, DFNT_FLOAT32, 3, shape));
    const int32 n = info.dims[0];
    if (const std::string why = read_epochs(info, attr, n, list, count); !why.empty()) SDS_FATAL(name, why);
    table = alloc3d_float(n, rows, 8);
    if (!table) SDS_FATAL(name, "does not fit in memory");
    extent = n;
    Scratch scratch = read_whole(info, sizeof(float));
    if (!scratch) SDS_FATAL(name, kUnreadData);
    const float *values = static_cast<const float *>(scratch.get());
    for (int32 i = 0; i < n; ++i)
        for (int32 j = 0; j < rows; ++j)
            for (int32 k = 0; k < 8; ++k)
                table[i][j][k] = values[(static_cast<size_t>(i) * rows + j) * 8 + k];
}

void read_required_epoch_table(int32 sd, const char *path, const char *name, const char *attr,
                               int32 rows, float ***&table, int &extent, int32_t *&list,
                               int &count)
{
    SdsInfo info;
    if (!select_sds(sd, name, info)) SDS_FATAL(name, select_cause(info));
    read_epoch_table(path, name, attr, rows, info, table, extent, list, count);
}

void read_mirror_table(int32 sd, const char *path, Tables &t)
{
    const char *name = "mirror_side_coef";
    SdsInfo info;
    if (!select_sds(sd, name, info)) SDS_FATAL(name, select_cause(info));
    const int32 shape[4] = {-1, 6, 2, 8};
    if (!has_shape(info, DFNT_FLOAT32, 4, shape)) SDS_FATAL(name, shape_cause(info, DFNT_FLOAT32, 4, shape));
    const int32 n = info.dims[0];
    if (const std::string why = read_epochs(info, "ms_epochs", n, t.ms_epoch, t.num_ms_epoch); !why.empty())
        SDS_FATAL(name, why);
    t.msidecor = alloc4d_float(n, 6, 2, 8);
    if (!t.msidecor) SDS_FATAL(name, "does not fit in memory");
    t.n_mside = n;
    Scratch scratch = read_whole(info, sizeof(float));
    if (!scratch) SDS_FATAL(name, kUnreadData);
    const float *values = static_cast<const float *>(scratch.get());
    for (int32 i = 0; i < n; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 8; ++l)
                    t.msidecor[i][j][k][l] = values[((static_cast<size_t>(i) * 6 + j) * 2 + k) * 8 + l];
}

// File [detector][gain index][band] into memory [band][gain index][detector].
template <class T>
void read_reversed(int32 sd, const char *path, const char *name, int32 type, T ***table)
{
    SdsInfo info;
    if (!select_sds(sd, name, info)) SDS_FATAL(name, select_cause(info));
    const int32 shape[3] = {4, 4, 8};
    if (!table) SDS_FATAL(name, "does not fit in memory");
    if (!has_shape(info, type, 3, shape)) SDS_FATAL(name, shape_cause(info, type, 3, shape));
    Scratch scratch = read_whole(info, sizeof(T));
    if (!scratch) SDS_FATAL(name, kUnreadData);
    const T *values = static_cast<const T *>(scratch.get());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 8; ++k) table[k][j][i] = values[(i * 4 + j) * 8 + k];
}

// Fixed-size data set read straight into its slot.
void read_fixed(int32 sd, const char *path, const char *name, int32 type, int32 d0, int32 d1,
                void *slot, size_t slot_bytes)
{
    SdsInfo info;
    if (!select_sds(sd, name, info)) SDS_FATAL(name, select_cause(info));
    const int32 shape[2] = {d0, d1};
    if (!has_shape(info, type, 2, shape)) SDS_FATAL(name, shape_cause(info, type, 2, shape));
    Scratch scratch = read_whole(info, slot_bytes / (static_cast<size_t>(d0) * d1));
    if (!scratch) SDS_FATAL(name, kUnreadData);
    std::memcpy(slot, scratch.get(), slot_bytes);
}

// "ftype": any type, rank 1 to 3, at most the 8 bytes of its slot.
void read_ftype(int32 sd, const char *path, char (&out)[8])
{
    const char *name = "ftype";
    SdsInfo info;
    if (!select_sds(sd, name, info)) SDS_FATAL(name, select_cause(info));
    const int32 elem = info.type > 0 ? DFKNTsize(info.type) : -1;
    if (info.rank < 1 || info.rank > 3 || elem <= 0) SDS_FATAL(name, kFtypeShape + extents_text(info.rank, info.dims) + " " + type_name(info.type) + ")");
    for (int i = 0; i < info.rank; ++i)
        if (info.dims[i] < 1 || info.dims[i] > 8) SDS_FATAL(name, kFtypeShape + extents_text(info.rank, info.dims) + " " + type_name(info.type) + ")");
    const size_t bytes = element_count(info) * static_cast<size_t>(elem);
    if (bytes > sizeof out) SDS_FATAL(name, kFtypeShape + extents_text(info.rank, info.dims) + " " + type_name(info.type) + ")");
    Scratch scratch = read_whole(info, static_cast<size_t>(elem));
    if (!scratch) SDS_FATAL(name, kUnreadData);
    std::memcpy(out, scratch.get(), bytes);
}

// One int32 file attribute; the cause of a refusal (missing, of another
// type or size, unreadable), or nullptr.
const char *read_global_int(int32 sd, const char *name, int32_t *value)
{
    const int32 idx = SDfindattr(sd, name);
    if (idx < 0) return "missing";
    char attr_name[H4_MAX_NC_NAME + 1];
    int32 type = 0, count = 0;
    if (SDattrinfo(sd, idx, attr_name, &type, &count) != SUCCEED) return "unreadable";
    if (!hdf4_same_type(type, DFNT_INT32) || count != 1) return "is not one int32 value";
    return SDreadattr(sd, idx, value) == SUCCEED ? nullptr : "unreadable";
}

// Why the table at path could not be opened; sound: it passed the
// structure check.  Only a failed open asks, so a sound table is opened no
// more often for it.
std::string open_cause(const char *path, bool sound)
{
    if (!path) return "no path given";
    struct stat st {};
    if (stat(path, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (std::FILE *f = std::fopen(path, "rb")) {
        std::fclose(f);
    } else {
        return std::strerror(errno);
    }
    if (Hishdf(path) != TRUE) return "not an HDF4 file";
    if (!sound) return "damaged: the structure check refuses its HDF4 blocks";
    return "HDF4 cannot start its SD interface on it";
}

// Every step of reading the table at cal_path into t, each check included.
// Throws a Refusal; whatever way it ends, it has ended every HDF4 access
// it started.  announce: print the gain-ratio note (read_caltable with
// want_verbose).
void read_tables(const char *cal_path, bool announce, Tables &t)
{
    const char *path = cal_path ? cal_path : "(null)";
    // A damaged block structure, on which HDF4 would overrun its own
    // buffers, is refused as the open would be.
    SdFile sd;
    const bool sound = cal_path && hdf4_check_file(cal_path) == 0;
    sd.id = sound ? SDstart(cal_path, DFACC_READ) : -1;
    if (sd.id == -1)
        throw refusal(1, "-E- %s line %d: SDstart(%s, 1) failed.\n", __LINE__, path, "", open_cause(cal_path, sound));

    read_ftype(sd.id, path, t.ftype);
    read_required_epoch_table(sd.id, path, "radiometric_coef", "k1_epochs", 6, t.radcor,
                              t.n_radcor, t.k1_epoch, t.num_k1_epoch);

    {
        SdsInfo info;
        if (select_sds(sd.id, "dark_counts", info)) {
            t.haveDarkRestore = 1;
            read_epoch_table(path, "dark_counts", "dn0_epochs", 4, info, t.dark_restore,
                             t.n_dark, t.dkrest_epoch, t.num_dkrest_epoch);
        }
    }
    {
        SdsInfo info;
        if (select_sds(sd.id, "gainratio_coef", info)) {
            if (announce) {
                std::printf("\nGain 3 correction applied.\n");
            }
            t.gain3corr = 1;
            read_epoch_table(path, "gainratio_coef", "gr_epochs", 6, info, t.g3corr, t.n_g3,
                             t.gr_epoch, t.num_gr_epoch);
        } else {
            t.gain3corr = 0;
        }
    }

    t.cnts2rad = alloc3d_float(8, 4, 4);
    read_reversed(sd.id, path, "counts_to_radiance", DFNT_FLOAT32, t.cnts2rad);
    t.det_off = alloc3d_long(8, 4, 4);
    read_reversed(sd.id, path, "detector_offsets", DFNT_INT32, t.det_off);

    read_required_epoch_table(sd.id, path, "temperature_coef", "k3_epochs", 6, t.fptempcor,
                              t.n_fptemp, t.k3_epoch, t.num_k3_epoch);
    read_required_epoch_table(sd.id, path, "scan_mod_coef", "k4_epochs", 6, t.scanmod,
                              t.n_scanmod, t.k4_epoch, t.num_k4_epoch);
    read_mirror_table(sd.id, path, t);

    read_fixed(sd.id, path, "fp_temp", DFNT_FLOAT32, 8, 256, t.fp_temp, sizeof t.fp_temp);
    // Detector numbers are checked where a scan's TDI code names them
    // (calc_knees_two): rows of codes never used may hold fill values.
    read_fixed(sd.id, path, "TDI_list", DFNT_INT16, 4, 256, t.tdi_list, sizeof t.tdi_list);

    if (const char *why = read_global_int(sd.id, "Reference Year", &t.ref_year))
        attr_fatal(__LINE__, "Reference Year", path, why);
    if (const char *why = read_global_int(sd.id, "Reference Day", &t.ref_day))
        attr_fatal(__LINE__, "Reference Day", path, why);
    if (const char *why = read_global_int(sd.id, "Reference Minute", &t.ref_min))
        attr_fatal(__LINE__, "Reference Minute", path, why);
}

// read_tables without a throw: true, or false with why.
bool load_table(const char *cal_path, bool announce, Tables &t, Refusal &why)
{
    try {
        read_tables(cal_path, announce, t);
        return true;
    } catch (const Refusal &r) {
        why = r;
    } catch (...) {  // memory for a message; nothing better to say
        why = Refusal{2, std::string()};
    }
    return false;
}

// Makes the tables of a load the unit's own.
void adopt(Tables &t)
{
    radcor = t.radcor;
    dark_restore = t.dark_restore;
    g3corr = t.g3corr;
    cnts2rad = t.cnts2rad;
    det_off = t.det_off;
    fptempcor = t.fptempcor;
    scanmod = t.scanmod;
    msidecor = t.msidecor;
    k1_epoch = t.k1_epoch;
    dkrest_epoch = t.dkrest_epoch;
    gr_epoch = t.gr_epoch;
    k3_epoch = t.k3_epoch;
    k4_epoch = t.k4_epoch;
    ms_epoch = t.ms_epoch;
    num_k1_epoch = t.num_k1_epoch;
    num_dkrest_epoch = t.num_dkrest_epoch;
    num_gr_epoch = t.num_gr_epoch;
    num_k3_epoch = t.num_k3_epoch;
    num_k4_epoch = t.num_k4_epoch;
    num_ms_epoch = t.num_ms_epoch;
    haveDarkRestore = t.haveDarkRestore;
    gain3corr = t.gain3corr;
    std::memcpy(ftype, t.ftype, sizeof ftype);
    std::memcpy(fp_temp, t.fp_temp, sizeof fp_temp);
    std::memcpy(tdi_list, t.tdi_list, sizeof tdi_list);
    ref_year = t.ref_year;
    ref_day = t.ref_day;
    ref_min = t.ref_min;
    // Released: the unit keeps them for the life of the process.
    t.radcor = t.dark_restore = t.g3corr = t.cnts2rad = t.fptempcor = t.scanmod = nullptr;
    t.det_off = nullptr;
    t.msidecor = nullptr;
    t.k1_epoch = t.dkrest_epoch = t.gr_epoch = t.k3_epoch = t.k4_epoch = t.ms_epoch = nullptr;
}

// --- Radiances ----------------------------------------------------------------

// Model type of coefficient 5: truncated toward zero and narrowed to 16
// bits.  NaN or a value outside the int range has no integer; it is given
// type -1, which selects no model.
short model_type(float c5)
{
    if (!(c5 >= -2147483648.0f && c5 < 2147483648.0f)) return -1;
    const int32_t i = static_cast<int32_t>(c5);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(i) & 0xFFFFu));
}

// Coefficient row c0..c5 of one band, gathered from a [row][band] table.
struct ModelRow {
    float c[5];
    short type;
};

ModelRow model_row(float *const *rows, int b)
{
    ModelRow m;
    for (int r = 0; r < 5; ++r) m.c[r] = rows[r][b];
    m.type = model_type(rows[5][b]);
    return m;
}

ModelRow mirror_row(float *const *const *rows, int side, int b)
{
    ModelRow m;
    for (int r = 0; r < 5; ++r) m.c[r] = rows[r][side][b];
    m.type = model_type(rows[5][side][b]);
    return m;
}

// ceil of a dark value as the integer the count is reduced by.  Beyond
// +-70000 every int16 count minus it lies on the same side of the lookup,
// so clamping there keeps the chosen pair and avoids an unrepresentable
// conversion; NaN (whose radiance is NaN anyway) takes 0.
int dark_ceiling(float ceil_d)
{
    if (ceil_d >= -70000.0f && ceil_d <= 70000.0f) return static_cast<int>(ceil_d);
    if (ceil_d > 70000.0f) return 70000;
    if (ceil_d < -70000.0f) return -70000;
    return 0;
}

}  // namespace

extern "C" {

float ***alloc3d_float(int ni, int nj, int nk)
{
    // Blocks of at least one byte, so that nullptr always means no memory.
    const size_t si = ni > 0 ? static_cast<size_t>(ni) : 0;
    const size_t sj = nj > 0 ? static_cast<size_t>(nj) : 0;
    const size_t sk = nk > 0 ? static_cast<size_t>(nk) : 0;
    float ***t = static_cast<float ***>(std::malloc(si * sizeof(float **) + 1));
    if (!t) return nullptr;
    for (size_t i = 0; i < si; ++i) {
        t[i] = static_cast<float **>(std::malloc(sj * sizeof(float *) + 1));
        if (!t[i]) return nullptr;
        for (size_t j = 0; j < sj; ++j) {
            t[i][j] = static_cast<float *>(std::malloc(sk * sizeof(float) + 1));
            if (!t[i][j]) return nullptr;
        }
    }
    return t;
}

float ****alloc4d_float(int ni, int nj, int nk, int nl)
{
    const size_t si = ni > 0 ? static_cast<size_t>(ni) : 0;
    float ****t = static_cast<float ****>(std::malloc(si * sizeof(float ***) + 1));
    if (!t) return nullptr;
    for (size_t i = 0; i < si; ++i) {
        t[i] = alloc3d_float(nj, nk, nl);
        if (!t[i]) return nullptr;
    }
    return t;
}

int32_t ***alloc3d_long(int ni, int nj, int nk)
{
    const size_t si = ni > 0 ? static_cast<size_t>(ni) : 0;
    const size_t sj = nj > 0 ? static_cast<size_t>(nj) : 0;
    const size_t sk = nk > 0 ? static_cast<size_t>(nk) : 0;
    int32_t ***t = static_cast<int32_t ***>(std::malloc(si * sizeof(int32_t **) + 1));
    if (!t) return nullptr;
    for (size_t i = 0; i < si; ++i) {
        t[i] = static_cast<int32_t **>(std::malloc(sj * sizeof(int32_t *) + 1));
        if (!t[i]) return nullptr;
        for (size_t j = 0; j < sj; ++j) {
            t[i][j] = static_cast<int32_t *>(std::malloc(sk * sizeof(int32_t) + 1));
            if (!t[i][j]) return nullptr;
        }
    }
    return t;
}

}  // extern "C"

namespace {

// Loads the table at cal_path into the unit's tables, or leaves them as
// they were and says why not.  The one load behind read_caltable and
// quorvane_load_caltable.
int load_into_unit(const char *cal_path, bool announce, Refusal &why)
{
    if (firstCall == 0) {
        why = refusal(4, "-E- %s line %d: a calibration table is already loaded; %s%s is not read.\n", __LINE__,
                      cal_path ? cal_path : "(null)", "");
        return why.kind;
    }
    {
        Tables t;
        if (!load_table(cal_path, announce, t, why)) return why.kind;
        adopt(t);
    }
    ref_jsec = yds2unix(static_cast<short>(ref_year), static_cast<short>(ref_day),
                        static_cast<double>(ref_min) * 60.0);
    firstCall = 0;
    return 0;
}

void copy_message(const Refusal &why, int status, char *message, size_t size)
{
    if (!message || size == 0) return;
    const size_t n = status == 0 ? 0 : std::min(why.text.size(), size - 1);
    std::memcpy(message, why.text.data(), n);
    message[n] = '\0';
}

}  // namespace

extern "C" {

void read_caltable(const char *cal_path)
{
    if (firstCall == 0) return;
    Refusal why;
    if (load_into_unit(cal_path, want_verbose != 0, why) == 0) return;
    std::fputs(why.text.c_str(), why.kind == 1 ? stderr : stdout);
    std::fflush(stdout);
    std::exit(1);
}

int quorvane_load_caltable(const char *path, char *message, size_t size)
{
    Refusal why;
    const int status = load_into_unit(path, want_verbose != 0, why);
    copy_message(why, status, message, size);
    return status;
}

int quorvane_check_caltable(const char *path, char *message, size_t size)
{
    Refusal why;
    bool loaded;
    {
        Tables t;
        loaded = load_table(path, false, t, why);
    }
    const int status = loaded ? 0 : why.kind;
    copy_message(why, status, message, size);
    return status;
}

int get_epoch_idx(int selector, double time)
{
    const int32_t *list;
    int n;
    switch (selector) {
    case 0: list = k1_epoch; n = num_k1_epoch; break;
    case 1: list = k3_epoch; n = num_k3_epoch; break;
    case 2: list = k4_epoch; n = num_k4_epoch; break;
    case 3: list = ms_epoch; n = num_ms_epoch; break;
    case 4: list = gr_epoch; n = num_gr_epoch; break;
    case 5: list = dkrest_epoch; n = num_dkrest_epoch; break;
    default: return 0;
    }
    int idx = 0;
    for (int i = 0; i < n; ++i)
        if (time > static_cast<double>(list[i])) idx = i;
    return idx;
}

float apply_time_coef(short type, const float *c, double x)
{
    double m;
    switch (type) {
    case 0:
        m = static_cast<double>(c[0]) - c[1] * (1.0 - std::exp(static_cast<double>(-c[2]) * x)) -
            c[3] * (1.0 - std::exp(static_cast<double>(-c[4]) * x));
        break;
    case 1:
        m = c[2] * x * x + (c[1] * x + c[0]);
        break;
    case 2:
        m = static_cast<double>(c[0]) - c[1] * (1.0 - std::exp(static_cast<double>(-c[2]) * x)) -
            c[3] * x;
        break;
    default:
        return 1.0f;
    }
    return static_cast<float>(1.0 / m);
}

void calc_knees_two(const short tdi[8], float counts[8][4][5], float rads[8][4][5])
{
    if (firstCall) return;
    int det[8][4];
    int offs[8][4][4];
    float slopes[8][4][4];
    for (int b = 0; b < 8; ++b) {
        const int t = clamp_code(tdi[b]);
        for (int k = 0; k < 4; ++k) det[b][k] = tdi_list[k][t] - 1;
        for (int g = 0; g < 4; ++g)
            for (int d = 0; d < 4; ++d) {
                slopes[b][g][d] = cnts2rad[b][g][d];
                offs[b][g][d] = det_off[b][g][d];
            }
    }
    quorvane::detail::build_knees(det, offs, slopes, counts, rads);
}

}  // extern "C"

namespace {

// Scan-modulation factor of output pixel j: the model of row rs at the
// pixel's full-resolution number, taken as a 16-bit value like the stored
// type, less the scan centre.
float scan_mod_factor(const ModelRow &rs, int nsta, int ninc, int j)
{
    const int64_t p64 = static_cast<int64_t>(nsta) + static_cast<int64_t>(j) * ninc;
    const int16_t p = static_cast<int16_t>(static_cast<uint16_t>(p64 & 0xFFFF));
    return apply_time_coef(rs.type, rs.c, static_cast<double>(p - 643));
}

// Makes mod_cache hold the factors of epoch ik4 for pixels 0..n-1
// (n <= kModCache) of the layout nsta, ninc.
void fill_mod_cache(int ik4, int nsta, int ninc, int n)
{
    if (ik4 != mod_cache_epoch || nsta != mod_cache_nsta || ninc != mod_cache_ninc) {
        mod_cache_epoch = ik4;
        mod_cache_nsta = nsta;
        mod_cache_ninc = ninc;
        mod_cache_count = 0;
    }
    if (n <= mod_cache_count) return;
    for (int b = 0; b < 8; ++b) {
        const ModelRow row = model_row(scanmod[ik4], b);
        for (int j = mod_cache_count; j < n; ++j)
            mod_cache[b][j] = scan_mod_factor(row, nsta, ninc, j);
    }
    mod_cache_count = n;
}

// Per-band constants of one scan's radiances.
struct BandTerms {
    int c;              // ceil of the dark value
    float w_lo, frac;   // interpolation weights 1 - frac and frac
    float kgf;          // (K * G) * F
    float m;            // mirror-side factor M
    float off;          // added offset
};

// One pixel: the lookup interpolated at the dark-subtracted count, times
// ((K*G)*F * S) * M, plus the offset; single precision, in this order.
inline float pixel_radiance(const BandTerms &t, const float *lut, short count, float s)
{
    const int v = count - t.c;
    const int lo = v < 0 ? 0 : (v > 1022 ? 1022 : v);
    const float l = t.w_lo * lut[lo] + t.frac * lut[lo + 1];
    return l * ((t.kgf * s) * t.m) + t.off;
}

// The baseline form of band_radiances.  Four pixels at a time in SSE2
// registers when the dark value fits in 16 bits: every lane runs the scalar
// operations in the scalar order, so the bits are the same.
void band_radiances_baseline(const BandTerms &t, const float *lut, const short *in,
                             const float *s, int n, float *out)
{
    int j = 0;
#if defined(__SSE2__)
    if (t.c >= -32768 && t.c <= 32767) {
        // count - c saturated to 16 bits picks the same pair as the exact
        // difference: both clamp bounds, 0 and 1022, lie inside the range.
        const __m128i c16 = _mm_set1_epi16(static_cast<short>(t.c));
        const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(1022);
        const __m128 w_lo = _mm_set1_ps(t.w_lo), frac = _mm_set1_ps(t.frac);
        const __m128 kgf = _mm_set1_ps(t.kgf), m = _mm_set1_ps(t.m), off = _mm_set1_ps(t.off);
        const __m128 one = _mm_set1_ps(1.0f);
        alignas(16) int16_t lo[256];
        while (n - j >= 8) {
            const int chunk = (n - j) / 8 * 8 < 256 ? (n - j) / 8 * 8 : 256;
            for (int k = 0; k < chunk; k += 8) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + j + k));
                v = _mm_min_epi16(_mm_max_epi16(_mm_subs_epi16(v, c16), zero), top);
                _mm_store_si128(reinterpret_cast<__m128i *>(lo + k), v);
            }
            for (int k = 0; k < chunk; k += 4) {
                const __m128 a =
                    _mm_setr_ps(lut[lo[k]], lut[lo[k + 1]], lut[lo[k + 2]], lut[lo[k + 3]]);
                const __m128 b = _mm_setr_ps(lut[lo[k] + 1], lut[lo[k + 1] + 1],
                                             lut[lo[k + 2] + 1], lut[lo[k + 3] + 1]);
                const __m128 l = _mm_add_ps(_mm_mul_ps(w_lo, a), _mm_mul_ps(frac, b));
                const __m128 sv = s ? _mm_loadu_ps(s + j + k) : one;
                const __m128 f = _mm_mul_ps(_mm_mul_ps(kgf, sv), m);
                _mm_storeu_ps(out + j + k, _mm_add_ps(_mm_mul_ps(l, f), off));
            }
            j += chunk;
        }
    }
#endif
    for (; j < n; ++j) out[j] = pixel_radiance(t, lut, in[j], s ? s[j] : 1.0f);
}

#if defined(QUORVANE_HAVE_AVX2_PATH)
// The AVX2 form of band_radiances_baseline, compiled for AVX2 alone (no FMA:
// every product and sum stays separately rounded), eight pixels per step,
// each lane doing the scalar operations in the scalar order, the rest of the
// pixels through the same scalar code: the same bits.  A pixel's two lookup
// entries lo and lo + 1 (lo <= 1022) are adjacent, so one 8-byte load fetches
// both and two shuffles sort eight pairs into the two operands.
__attribute__((target("avx2"))) void band_radiances_avx2(const BandTerms &t, const float *lut,
                                                         const short *in, const float *s, int n,
                                                         float *out)
{
    int j = 0;
    if (t.c >= -32768 && t.c <= 32767) {
        using namespace quorvane::detail;
        const __m256 w_lo = _mm256_set1_ps(t.w_lo), frac = _mm256_set1_ps(t.frac);
        const __m256 kgf = _mm256_set1_ps(t.kgf), m = _mm256_set1_ps(t.m);
        const __m256 off = _mm256_set1_ps(t.off), one = _mm256_set1_ps(1.0f);
        // Entries lo and lo + 1 of two pixels: (a_p, b_p, a_q, b_q).
        auto pairs = [lut](int p, int q) __attribute__((target("avx2"))) {
            const __m128 x =
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(lut + p)));
            return _mm_loadh_pi(x, reinterpret_cast<const __m64 *>(lut + q));
        };
        alignas(32) int16_t lo[kIndexChunk];
        while (n - j >= 8) {
            const int chunk = index_chunk(n - j);
            // As in the baseline: the saturated 16-bit difference picks the
            // same pair as the exact one.
            clamped_indices<true>(in + j, chunk, static_cast<short>(t.c), 1022, lo);
            for (int k = 0; k < chunk; k += 8) {
                const int16_t *ix = lo + k;
                const __m256 p0 = _mm256_insertf128_ps(
                    _mm256_castps128_ps256(pairs(ix[0], ix[1])), pairs(ix[4], ix[5]), 1);
                const __m256 p1 = _mm256_insertf128_ps(
                    _mm256_castps128_ps256(pairs(ix[2], ix[3])), pairs(ix[6], ix[7]), 1);
                const __m256 a = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m256 b = _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
                const __m256 l = _mm256_add_ps(_mm256_mul_ps(w_lo, a), _mm256_mul_ps(frac, b));
                const __m256 sv = s ? _mm256_loadu_ps(s + j + k) : one;
                const __m256 f = _mm256_mul_ps(_mm256_mul_ps(kgf, sv), m);
                _mm256_storeu_ps(out + j + k, _mm256_add_ps(_mm256_mul_ps(l, f), off));
            }
            j += chunk;
        }
    }
    for (; j < n; ++j) out[j] = pixel_radiance(t, lut, in[j], s ? s[j] : 1.0f);
}
#endif

// Radiances of pixels 0..n-1 of one band, on the AVX2 form where the
// processor has it; s holds their scan-modulation factors, or is null for a
// factor of 1.
void band_radiances(const BandTerms &t, const float *lut, const short *in, const float *s, int n,
                    float *out)
{
#if defined(QUORVANE_HAVE_AVX2_PATH)
    if (quorvane::detail::use_avx2()) {
        band_radiances_avx2(t, lut, in, s, n, out);
        return;
    }
#endif
    band_radiances_baseline(t, lut, in, s, n, out);
}

}  // namespace

extern "C" {

int l1b_rad(int syear, int sday, int smsec, int msec, const char *dtype, int nsta, int ninc,
            int npix, float *dark_rest, short *gain, short *tdi, short *fp_code, float *inst_tel,
            int side, short *l1a_data, float *l1b_data, cal_override *ovr)
{
    (void)inst_tel;
    if (firstCall) return -5;
    if (!dtype || !gain || !tdi || !fp_code || !ovr) return -5;
    if (!haveDarkRestore && !dark_rest) return -5;
    if (npix > 0 && (!l1a_data || !l1b_data)) return -5;
    if (side != 0 && side != 1) return -5;
    for (int b = 0; b < 8; ++b)
        if (!quorvane::detail::gain_code_valid(gain[b])) return -5;

    const double E = yds2unix(static_cast<short>(syear), static_cast<short>(sday), msec / 1000.0);
    const double t = (E - ref_jsec) / 86400.0;

    short gi[8];
    for (int b = 0; b < 8; ++b) {
        tdi[b] = clamp_code(tdi[b]);
        fp_code[b] = clamp_code(fp_code[b]);
        gi[b] = quorvane::detail::kGainIndex[gain[b]];
    }

    bool rebuilt = false;
    if (syear != prev_syear || sday != prev_sday || smsec != prev_smsec ||
        std::memcmp(tdi, prev_tdi, sizeof prev_tdi) != 0) {
        prev_smsec = smsec;
        prev_syear = syear;
        prev_sday = sday;
        std::memcpy(prev_tdi, tdi, sizeof prev_tdi);
        calc_knees_two(tdi, cal_counts, cal_rads);
        rebuilt = true;
    }
    if (rebuilt || std::memcmp(gi, prev_gain, sizeof prev_gain) != 0) {
        std::memcpy(prev_gain, gi, sizeof prev_gain);
        quorvane::detail::build_lookup(cal_counts, cal_rads, gi, g_f);
    }

    const int ik1 = get_epoch_idx(0, E);
    const int ik3 = get_epoch_idx(1, E);
    const int ims = get_epoch_idx(3, E);
    const int ik4 = get_epoch_idx(2, E);
    const int igr = get_epoch_idx(4, E);
    const int idk = haveDarkRestore ? get_epoch_idx(5, E) : 0;

    const bool modulated =
        std::strcmp(dtype, "SOL") != 0 && std::strcmp(dtype, "TDI") != 0 && std::strcmp(dtype, "IGC") != 0;

    if (modulated && npix > 0) fill_mod_cache(ik4, nsta, ninc, npix < kModCache ? npix : kModCache);

    float off = 0.0f;
    for (int b = 0; b < 8; ++b) {
        const ModelRow rk = model_row(radcor[ik1], b);
        float K = apply_time_coef(rk.type, rk.c, t);
        float G = 1.0f;
        if (gain3corr) {
            const ModelRow rg = model_row(g3corr[igr], b);
            G = 1.0f / apply_time_coef(rg.type, rg.c, t);
        }
        switch (ovr->mode) {
        case 1: K = static_cast<float>(K * ovr->factor[b]); break;
        case 2: off = static_cast<float>(ovr->offset[b]); break;
        case 3:
            K = static_cast<float>(K * ovr->factor[b]);
            off = static_cast<float>(ovr->offset[b]);
            break;
        default:
            ovr->factor[b] = K;
            ovr->offset[b] = off;
            break;
        }
        const float T = fp_temp[b][fp_code[b]];
        const float F = fptempcor[ik3][0][b] * (T - fptempcor[ik3][1][b]) + 1.0f;
        const ModelRow rm = mirror_row(msidecor[ims], side, b);
        float M = apply_time_coef(rm.type, rm.c, t);
        if (side == 1) M = 1.0f / M;
        const float D = haveDarkRestore ? dark_restore[idk][gi[b]][b] : dark_rest[b];
        const float ceil_d = std::ceil(D);
        BandTerms terms;
        terms.c = dark_ceiling(ceil_d);
        terms.frac = ceil_d - D;  // (float)c - D wherever c is exact
        terms.w_lo = 1.0f - terms.frac;
        // ((K*G)*F) is common to every pixel; S and M follow in that order.
        terms.kgf = (K * G) * F;
        terms.m = M;
        terms.off = off;
        if (npix <= 0) continue;
        const short *in = l1a_data + static_cast<std::ptrdiff_t>(b) * npix;
        float *out = l1b_data + static_cast<std::ptrdiff_t>(b) * npix;
        if (!modulated) {
            band_radiances(terms, g_f[b], in, nullptr, npix, out);
            continue;
        }
        const int cached = npix < kModCache ? npix : kModCache;
        band_radiances(terms, g_f[b], in, mod_cache[b], cached, out);
        if (npix > cached) {
            const ModelRow rs = model_row(scanmod[ik4], b);
            for (int j = cached; j < npix; ++j)
                out[j] = pixel_radiance(terms, g_f[b], in[j], scan_mod_factor(rs, nsta, ninc, j));
        }
    }
    return 0;
}

}  // extern "C"
