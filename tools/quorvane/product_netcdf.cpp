// Level-1B product writer (NetCDF-4 following the CF conventions) and the
// netCDF side of `quorvane info`.  netCDF-4 only: this unit must never see
// HDF4's headers.
#include "cli.h"

#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvane::cli {
namespace {

constexpr int kChunkScans = 64;
constexpr int kGeoVars = 6;
const char *const kGeoNames[kGeoVars] = {"latitude", "longitude", "solar_zenith_angle",
                                         "solar_azimuth_angle", "sensor_zenith_angle",
                                         "sensor_azimuth_angle"};

void check(int status, const std::string &path, const std::string &what)
{
    if (status != NC_NOERR)
        throw Error(kExitOutput, "product " + path + ": " + what + ": " + nc_strerror(status));
}

}  // namespace

struct ProductWriter::Impl {
    std::string path;
    ProductHeader h;
    int nc = -1;
    int rad_var[kBands] = {}, geo_var[kGeoVars] = {}, flag_var = -1, time_var = -1, side_var = -1;
    int chunk = 1;
    // One block of `chunk` lines of every variable, so that whole chunks are
    // written at once; sized at open, never reallocated.
    std::vector<float> rad, geo;
    std::vector<uint8_t> flags, filled;
    std::vector<double> times;
    std::vector<signed char> sides;
    std::vector<uint8_t> written;  // per line of the product
    int block_start = 0;

    size_t row(int b) const { return static_cast<size_t>(b) * static_cast<size_t>(h.npix); }

    void write_run(int first, int count)
    {
        size_t st[2] = {static_cast<size_t>(block_start + first), 0};
        size_t ct[2] = {static_cast<size_t>(count), static_cast<size_t>(h.npix)};
        size_t plane = static_cast<size_t>(chunk) * static_cast<size_t>(h.npix);
        for (int b = 0; b < kBands; ++b)
            check(nc_put_vara_float(nc, rad_var[b], st, ct, rad.data() + b * plane + row(first)), path,
                  "writing radiance");
        for (int g = 0; g < kGeoVars; ++g)
            check(nc_put_vara_float(nc, geo_var[g], st, ct, geo.data() + g * plane + row(first)), path,
                  std::string("writing ") + kGeoNames[g]);
        check(nc_put_vara_uchar(nc, flag_var, st, ct, flags.data() + row(first)), path, "writing flags");
        check(nc_put_vara_double(nc, time_var, st, ct, times.data() + first), path, "writing scan_time");
        check(nc_put_vara_schar(nc, side_var, st, ct, sides.data() + first), path, "writing mirror_side");
    }

    void flush()
    {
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
        std::fill(filled.begin(), filled.end(), 0);
    }
};

ProductWriter::ProductWriter(const std::string &path, const ProductHeader &h) : impl_(new Impl)
{
    Impl &w = *impl_;
    w.path = path;
    w.h = h;
    try {
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &w.nc), path, "cannot create");
        int d_scan, d_pix;
        check(nc_def_dim(w.nc, "scan", static_cast<size_t>(h.nscans), &d_scan), path, "dimension scan");
        check(nc_def_dim(w.nc, "pixel", static_cast<size_t>(h.npix), &d_pix), path, "dimension pixel");
        int dims[2] = {d_scan, d_pix};
        w.chunk = std::max(1, std::min(kChunkScans, h.nscans));
        size_t chunk[2] = {static_cast<size_t>(w.chunk), static_cast<size_t>(h.npix)};

        auto text = [&](int var, const char *name, const std::string &v) {
            check(nc_put_att_text(w.nc, var, name, v.size(), v.c_str()), path, std::string("attribute ") + name);
        };
        auto fl = [&](int var, const char *name, float v) {
            check(nc_put_att_float(w.nc, var, name, NC_FLOAT, 1, &v), path, std::string("attribute ") + name);
        };
        auto def2 = [&](const char *name, nc_type t, int *id) {
            check(nc_def_var(w.nc, name, t, 2, dims, id), path, std::string("variable ") + name);
            check(nc_def_var_chunking(w.nc, *id, NC_CHUNKED, chunk), path, std::string("chunking ") + name);
            if (h.deflate_level > 0)
                check(nc_def_var_deflate(w.nc, *id, 1, 1, h.deflate_level), path,
                      std::string("compression ") + name);
            // Whole chunks are written at once, so a cache of one chunk per
            // variable is enough (the default would hold tens of MB each).
            size_t bytes = chunk[0] * chunk[1] * (t == NC_FLOAT ? 4 : 1);
            check(nc_set_var_chunk_cache(w.nc, *id, bytes + 4096, 7, 1.0f), path, std::string("cache ") + name);
        };

        text(NC_GLOBAL, "Conventions", "CF-1.8");
        for (const auto &a : h.text_attributes) text(NC_GLOBAL, a.first.c_str(), a.second);
        for (const auto &a : h.number_attributes) {
            int st;
            if (a.type == 'i') {
                int v = static_cast<int>(a.value);
                st = nc_put_att_int(w.nc, NC_GLOBAL, a.name.c_str(), NC_INT, 1, &v);
            } else if (a.type == 'f') {
                float v = static_cast<float>(a.value);
                st = nc_put_att_float(w.nc, NC_GLOBAL, a.name.c_str(), NC_FLOAT, 1, &v);
            } else {
                st = nc_put_att_double(w.nc, NC_GLOBAL, a.name.c_str(), NC_DOUBLE, 1, &a.value);
            }
            check(st, path, "attribute " + a.name);
        }

        for (int b = 0; b < kBands; ++b) {
            std::string name = "radiance_band" + std::to_string(b + 1);
            def2(name.c_str(), NC_FLOAT, &w.rad_var[b]);
            text(w.rad_var[b], "long_name", "top-of-atmosphere radiance, band " + std::to_string(b + 1));
            text(w.rad_var[b], "standard_name", "toa_outgoing_radiance_per_unit_wavelength");
            text(w.rad_var[b], "units", "mW cm-2 um-1 sr-1");
            int bn = b + 1;
            check(nc_put_att_int(w.nc, w.rad_var[b], "band_number", NC_INT, 1, &bn), path, "band_number");
            text(w.rad_var[b], "coordinates", "latitude longitude");
        }
        const char *geo_units[kGeoVars] = {"degrees_north", "degrees_east", "degree", "degree", "degree", "degree"};
        const char *geo_long[kGeoVars] = {"geodetic latitude", "longitude", "solar zenith angle",
                                          "solar azimuth angle, clockwise from north", "sensor zenith angle",
                                          "sensor azimuth angle, clockwise from north"};
        const float geo_range[kGeoVars][2] = {{-90, 90}, {-180, 180}, {0, 180}, {0, 360}, {0, 180}, {0, 360}};
        for (int g = 0; g < kGeoVars; ++g) {
            def2(kGeoNames[g], NC_FLOAT, &w.geo_var[g]);
            float fill = kNavFill;
            check(nc_def_var_fill(w.nc, w.geo_var[g], NC_FILL, &fill), path, "fill value");
            text(w.geo_var[g], "standard_name", kGeoNames[g]);
            text(w.geo_var[g], "long_name", geo_long[g]);
            text(w.geo_var[g], "units", geo_units[g]);
            fl(w.geo_var[g], "valid_min", geo_range[g][0]);
            fl(w.geo_var[g], "valid_max", geo_range[g][1]);
            if (g >= 2) text(w.geo_var[g], "coordinates", "latitude longitude");
            text(w.geo_var[g], "comment", "_FillValue where the line of sight misses the Earth");
        }
        def2("stray_light_flag", NC_UBYTE, &w.flag_var);
        text(w.flag_var, "long_name", "stray-light flag: pixel within the flagging distance of a bright target");
        unsigned char mask = 1;
        check(nc_put_att_uchar(w.nc, w.flag_var, "flag_masks", NC_UBYTE, 1, &mask), path, "flag_masks");
        text(w.flag_var, "flag_meanings", "stray_light");
        unsigned char vr[2] = {0, 1};
        check(nc_put_att_uchar(w.nc, w.flag_var, "valid_range", NC_UBYTE, 2, vr), path, "valid_range");
        text(w.flag_var, "coordinates", "latitude longitude");

        check(nc_def_var(w.nc, "scan_time", NC_DOUBLE, 1, &d_scan, &w.time_var), path, "variable scan_time");
        text(w.time_var, "standard_name", "time");
        text(w.time_var, "long_name", "scan time");
        text(w.time_var, "units", h.time_units);
        text(w.time_var, "calendar", "standard");
        check(nc_def_var(w.nc, "mirror_side", NC_BYTE, 1, &d_scan, &w.side_var), path, "variable mirror_side");
        text(w.side_var, "long_name", "mirror side (0 or 1)");
        check(nc_enddef(w.nc), path, "end of definitions");

        size_t plane = static_cast<size_t>(w.chunk) * static_cast<size_t>(h.npix);
        w.rad.assign(plane * kBands, 0.0f);
        w.geo.assign(plane * kGeoVars, kNavFill);
        w.flags.assign(plane, 0);
        w.filled.assign(static_cast<size_t>(w.chunk), 0);
        w.times.assign(static_cast<size_t>(w.chunk), 0.0);
        w.sides.assign(static_cast<size_t>(w.chunk), 0);
        w.written.assign(static_cast<size_t>(h.nscans), 0);
    } catch (...) {
        if (w.nc >= 0) nc_close(w.nc);
        delete impl_;
        throw;
    }
}

ProductWriter::~ProductWriter()
{
    if (impl_->nc >= 0) nc_close(impl_->nc);
    delete impl_;
}

void ProductWriter::write_line(int line, const ProductScan &s)
{
    Impl &w = *impl_;
    if (line < 0 || line >= w.h.nscans)
        throw Error(kExitLibrary, "the stray-light correction handed back line " + std::to_string(line) +
                                      ", outside the scene's 0.." + std::to_string(w.h.nscans - 1));
    if (w.written[static_cast<size_t>(line)])
        throw Error(kExitLibrary, "the stray-light correction handed back scan " + std::to_string(line) + " twice");
    w.written[static_cast<size_t>(line)] = 1;
    if (line < w.block_start || line >= w.block_start + w.chunk) {
        w.flush();
        w.block_start = line - line % w.chunk;
    }
    int k = line - w.block_start;
    size_t npix = static_cast<size_t>(w.h.npix);
    size_t plane = static_cast<size_t>(w.chunk) * npix;
    for (int b = 0; b < kBands; ++b)
        std::memcpy(w.rad.data() + b * plane + w.row(k), s.radiance + static_cast<size_t>(b) * s.radiance_row_stride,
                    npix * sizeof(float));
    const float *geo[kGeoVars] = {s.lat, s.lon, s.sol_zen, s.sol_azi, s.sen_zen, s.sen_azi};
    for (int g = 0; g < kGeoVars; ++g) std::memcpy(w.geo.data() + g * plane + w.row(k), geo[g], npix * sizeof(float));
    uint8_t *f = w.flags.data() + w.row(k);
    for (size_t j = 0; j < npix; ++j) f[j] = (s.pixel_flags[j] & 256) ? 1 : 0;
    w.times[static_cast<size_t>(k)] = s.time;
    w.sides[static_cast<size_t>(k)] = static_cast<signed char>(s.mirror_side);
    w.filled[static_cast<size_t>(k)] = 1;
}

void ProductWriter::close()
{
    Impl &w = *impl_;
    if (w.nc < 0) return;
    w.flush();
    for (int i = 0; i < w.h.nscans; ++i)
        if (!w.written[static_cast<size_t>(i)])
            throw Error(kExitLibrary, "scan " + std::to_string(i) + " was never handed back by the stray-light correction");
    int st = nc_close(w.nc);
    w.nc = -1;
    check(st, w.path, "closing");
}

// ---------------------------------------------------------------- info

void print_netcdf_info(const std::string &path)
{
    int nc;
    int st = nc_open(path.c_str(), NC_NOWRITE, &nc);
    if (st != NC_NOERR) throw Error(kExitScene, path + ": not a readable netCDF file: " + nc_strerror(st));
    auto text_att = [&](const char *name) {
        size_t len = 0;
        nc_type t;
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
    std::string type = text_att("quorvane_file_type");
    if (type == "quorvane Level-1A scene") {
        std::printf("%s: Level-1A scene (NetCDF-4)\n", path.c_str());
        std::printf("  title       %s\n", text_att("title").c_str());
        std::printf("  data type   %s\n", text_att("data_type").c_str());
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
        if (nc_inq_varid(nc, "gain", &var) == NC_NOERR) {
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
        for (const char *a : {"calibration_file", "calibration_path", "station_name", "scene_file",
                              "time_coverage_start", "time_coverage_end"}) {
            std::string v = text_att(a);
            if (!v.empty()) std::printf("  %-20s %s\n", a, v.c_str());
        }
        int nvars;
        nc_inq_nvars(nc, &nvars);
        for (int v = 0; v < nvars; ++v) {
            char name[NC_MAX_NAME + 1];
            int ndims, dimids[NC_MAX_VAR_DIMS];
            nc_inq_var(nc, v, name, nullptr, &ndims, dimids, nullptr);
            std::printf("  variable    %s(", name);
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

}  // namespace quorvane::cli
