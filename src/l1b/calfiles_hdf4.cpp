// HDF4 side of the program: recognising and summarising the two calibration
// formats (`quorvane info`).  HDF4 only: no netCDF header may be included here, since
// HDF4's include directory carries a netCDF-2 interface of its own.
#include "calfiles.h"
#include "scene.h"

#include <quorvane.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <mfhdf.h>

namespace quorvane::cli {
namespace {

std::string date_of_unix(double secs)
{
    std::time_t t = static_cast<std::time_t>(std::floor(secs));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d (day %03d)", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_yday + 1);
    return buf;
}

// A number type without its byte-order and native bits: HDF4 hands either
// form over as the host's values.
int32 base_type(int32 t) { return t & ~(DFNT_LITEND | DFNT_NATIVE); }

const char *type_name(int32 t)
{
    switch (base_type(t)) {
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
    default: return "other";
    }
}

// Dimensions in storage order, such as "8 x 4"; rank 0 leaves the string empty and reads "scalar".
std::string shape_text(int32 rank, const int32 *dims)
{
    std::string s;
    for (int i = 0; i < rank; ++i) s += (i ? " x " : "") + std::to_string(dims[i]);
    return s.empty() ? "scalar" : s;
}

// SD interface held open for the life of the object.
struct Sd {
    // Stays FAIL when the file cannot be opened through SD; nothing is thrown, so users test id
    // before going on.
    int32 id = FAIL;
    explicit Sd(const std::string &path) { id = SDstart(path.c_str(), DFACC_READ); }
    ~Sd()
    {
        if (id != FAIL) SDend(id);
    }
};

// Access to one data set, ended on destruction. Declare it after the Sd it belongs to, so that it
// is released before SDend closes the file. A negative index, as SDnametoindex returns for an
// unknown name, gives FAIL without calling SDselect.
struct Sds {
    int32 id = FAIL;
    Sds(int32 sd, int32 index) { id = index >= 0 ? SDselect(sd, index) : FAIL; }
    ~Sds()
    {
        if (id != FAIL) SDendaccess(id);
    }
};

// Reads a single-valued int16 or int32 attribute, widened to long. A missing attribute, another
// type or a count other than 1 returns false and leaves value untouched; the count is checked
// before the read because SDreadattr writes all the values into a one-element variable.
bool read_int_attr(int32 obj, const char *name, long &value, int32 *type_out = nullptr)
{
    int32 idx = SDfindattr(obj, name);
    if (idx < 0) return false;
    char n[H4_MAX_NC_NAME];
    int32 type, count;
    if (SDattrinfo(obj, idx, n, &type, &count) == FAIL || count != 1) return false;
    if (type_out) *type_out = type;
    if (type == DFNT_INT16) {
        int16 v;
        if (SDreadattr(obj, idx, &v) == FAIL) return false;
        value = v;
    } else if (type == DFNT_INT32) {
        int32 v;
        if (SDreadattr(obj, idx, &v) == FAIL) return false;
        value = v;
    } else {
        return false;
    }
    return true;
}

void print_reference(int32 sd)
{
    long y = 0, d = 0, m = 0;
    // One attribute that cannot be read is enough to report the whole time as missing, so a
    // partial date is never printed. The minute counts from the start of the day: 754 prints as
    // 12:34.
    bool ok = read_int_attr(sd, "Reference Year", y) && read_int_attr(sd, "Reference Day", d) &&
              read_int_attr(sd, "Reference Minute", m);
    if (ok)
        std::printf("  reference time   %04ld day %03ld minute %ld (%02ld:%02ld)\n", y, d, m, m / 60, m % 60);
    else
        std::printf("  reference time   missing or unreadable\n");
}

void print_datasets(int32 sd)
{
    int32 ndatasets = 0, nattrs = 0;
    if (SDfileinfo(sd, &ndatasets, &nattrs) == FAIL) return;
    for (int32 i = 0; i < ndatasets; ++i) {
        Sds s(sd, i);
        char name[H4_MAX_NC_NAME];
        int32 rank, dims[H4_MAX_VAR_DIMS], type, na;
        // A data set that cannot be opened or described is skipped and the listing goes on with
        // the next one.
        if (s.id == FAIL || SDgetinfo(s.id, name, &rank, dims, &type, &na) == FAIL) continue;
        std::printf("  data set         %-20s %-8s %s", name, type_name(type), shape_text(rank, dims).c_str());
        // Epoch lists: one int32 attribute per data set.
        for (int32 a = 0; a < na; ++a) {
            char an[H4_MAX_NC_NAME];
            int32 at, ac;
            // Only int32 attributes are taken for epoch lists, their values shown both raw and as
            // Unix times; others are passed over silently.
            if (SDattrinfo(s.id, a, an, &at, &ac) == FAIL || at != DFNT_INT32 || ac <= 0) continue;
            std::vector<int32> ep(static_cast<size_t>(ac));
            if (SDreadattr(s.id, a, ep.data()) == FAIL) continue;
            std::printf("\n    epochs \"%s\" (%d):", an, static_cast<int>(ac));
            for (int32 e : ep) std::printf("\n      %11d  %s", static_cast<int>(e), date_of_unix(e).c_str());
        }
        std::printf("\n");
    }
}

// Reads one field of every record of an attached vdata.
template <class T>
bool read_field(int32 vs, const char *field, int32 n, std::vector<T> &out)
{
    // VSread fills this buffer in the field's stored number type, so T must have that type's size.
    out.assign(static_cast<size_t>(n), T{});
    // No records counts as success, so an empty "Time" is reported as 0 entries and not as an
    // unreadable field.
    if (n == 0) return true;
    // Each read moves the vdata's position on, so every field has to start again from record 0.
    if (VSsetfields(vs, field) == FAIL || VSseek(vs, 0) == FAIL) return false;
    return VSread(vs, reinterpret_cast<uint8 *>(out.data()), n, FULL_INTERLACE) == n;
}

void print_legacy(const std::string &path)
{
    std::printf("%s: legacy calibration file (HDF4)\n", path.c_str());
    {
        // The inner scope ends this SD session before Hopen opens the same file for the vdata
        // calls; the data sets are listed through a new session after Hclose.
        Sd sd(path);
        if (sd.id != FAIL) print_reference(sd.id);
    }
    int32 fid = Hopen(path.c_str(), DFACC_READ, 0);
    if (fid == FAIL) return;
    Vstart(fid);
    // VSfind gives 0 when no vdata has the name, so only a positive reference may be attached.
    int32 ref = VSfind(fid, "Time");
    int32 vs = ref > 0 ? VSattach(fid, ref, "r") : FAIL;
    if (vs != FAIL) {
        int32 n = VSelts(vs);
        std::vector<int16> sy, sd, ey, ed, ny, nd;
        std::vector<int32> sm, em;
        // A negative count from VSelts stops the chain before a vector is sized with it. The rows
        // below index all eight vectors, so one failed field drops the whole list.
        bool ok = n >= 0 && read_field(vs, "syear", n, sy) && read_field(vs, "sday", n, sd) &&
                  read_field(vs, "smsec", n, sm) && read_field(vs, "eyear", n, ey) &&
                  read_field(vs, "eday", n, ed) && read_field(vs, "emsec", n, em) &&
                  read_field(vs, "entry_year", n, ny) && read_field(vs, "entry_day", n, nd);
        std::printf("  time entries     %d (entry 0 is never selected)\n", static_cast<int>(n));
        if (ok) {
            for (int32 i = 0; i < n; ++i) {
                size_t k = static_cast<size_t>(i);
                std::printf("    %2d  from %04d day %03d ms %8d  to ", static_cast<int>(i), sy[k], sd[k],
                            static_cast<int>(sm[k]));
                // An end year of 0 marks an entry without an end; its end day and milliseconds are
                // then not shown.
                if (ey[k] == 0)
                    std::printf("%-28s", "(open end)");
                else
                    std::printf("%04d day %03d ms %8d     ", ey[k], ed[k], static_cast<int>(em[k]));
                std::printf("  entered %04d day %03d\n", ny[k], nd[k]);
            }
        } else {
            std::printf("    (a field of \"Time\" is missing or unreadable)\n");
        }
        // The vdata must be detached before Vend, and Vend must come before Hclose.
        VSdetach(vs);
    } else {
        std::printf("  time entries     vdata \"Time\" missing\n");
    }
    // Absent vdatas are named one by one; the single "present" line appears only if all 16 names,
    // B1Slopes to B8Parms, were found.
    int missing = 0;
    for (int b = 1; b <= kBands; ++b)
        for (const char *kind : {"Slopes", "Parms"}) {
            std::string name = "B" + std::to_string(b) + kind;
            if (VSfind(fid, name.c_str()) <= 0) {
                std::printf("  vdata            \"%s\" missing\n", name.c_str());
                ++missing;
            }
        }
    if (!missing) std::printf("  band vdatas      B1Slopes..B8Slopes, B1Parms..B8Parms present\n");
    Vend(fid);
    Hclose(fid);
    Sd sd(path);
    if (sd.id != FAIL) print_datasets(sd.id);
}

void print_caltable(const std::string &path)
{
    std::printf("%s: calibration table (HDF4)\n", path.c_str());
    Sd sd(path);
    if (sd.id == FAIL) return;
    {
        // A table without "ftype" gives index -1, hence a FAIL id, and the file type line is
        // simply left out.
        Sds s(sd.id, SDnametoindex(sd.id, "ftype"));
        char name[H4_MAX_NC_NAME];
        int32 rank, dims[H4_MAX_VAR_DIMS], type, na;
        // Rank 1 matches the one-element start and edges arrays, and at most 64 characters leave
        // the last byte of the zeroed buffer as terminator.
        if (s.id != FAIL && SDgetinfo(s.id, name, &rank, dims, &type, &na) != FAIL && rank == 1 &&
            dims[0] > 0 && dims[0] <= 64 && (type == DFNT_CHAR8 || type == DFNT_UCHAR8)) {
            char buf[65] = {};
            int32 start[1] = {0}, edges[1] = {dims[0]};
            if (SDreaddata(s.id, start, nullptr, edges, buf) != FAIL) std::printf("  file type        %s\n", buf);
        }
    }
    print_reference(sd.id);
    print_datasets(sd.id);
}

}  // namespace

// Tells the kinds apart by content, not by file name. The "radiometric_coef" data set is looked
// for first, so a file that also holds a "Time" vdata counts as a calibration table. A file that
// is not HDF4, or that Hopen cannot open, is kUnknown.
Hdf4Kind hdf4_kind(const std::string &path)
{
    if (Hishdf(path.c_str()) != TRUE) return Hdf4Kind::kUnknown;
    {
        Sd sd(path);
        if (sd.id != FAIL && SDnametoindex(sd.id, "radiometric_coef") >= 0) return Hdf4Kind::kCalibrationTable;
    }
    int32 fid = Hopen(path.c_str(), DFACC_READ, 0);
    if (fid == FAIL) return Hdf4Kind::kUnknown;
    Vstart(fid);
    // Kept in a variable because the vdata interface and the file must be closed before returning.
    bool legacy = VSfind(fid, "Time") > 0;
    Vend(fid);
    Hclose(fid);
    return legacy ? Hdf4Kind::kLegacyCalibration : Hdf4Kind::kUnknown;
}

void print_hdf4_info(const std::string &path)
{
    switch (hdf4_kind(path)) {
    case Hdf4Kind::kLegacyCalibration: print_legacy(path); break;
    case Hdf4Kind::kCalibrationTable: print_caltable(path); break;
    // A file of neither kind still has its data sets listed if SD can open it.
    default: {
        std::printf("%s: HDF4 file of unknown kind\n", path.c_str());
        Sd sd(path);
        if (sd.id != FAIL) print_datasets(sd.id);
    }
    }
}

}  // namespace quorvane::cli
