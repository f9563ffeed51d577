// End-to-end tests of the quorvane program: `synth` then `process` on small
// scenes, the product read back through the netCDF C API and checked against
// the scene and an independent double-precision geometry, the two
// calibration paths against each other, and the error cases with their
// messages, exit statuses and the absence of any product.
#include "mainjob_support.h"

#include <caltable_writer.h>
#include <legacy_cal_writer.h>
#include <scan_geometry.h>

#include <gtest/gtest.h>
#include <netcdf.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace geo = quorvane::geometry;

constexpr int kScans = 40;
constexpr int kPix = 1285;

TEST(EndToEnd, LegacyProductHasTheCfLayoutAndValuesThatFitTheScene)
{
    Scene s = synth("--scans " + std::to_string(kScans));
    const std::string product = s.dir + "/product.nc";
    CliRun r = quorvane("process '" + s.scene + "' --out '" + product + "' --cal '" + s.legacy + "' --station '" +
                         s.station + "' --quicklook '" + s.dir + "/ql.png'",
                     s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("product"), std::string::npos);
    // No progress bar when standard error is not a terminal; the library's
    // station line goes there, not into the summary on standard output.
    EXPECT_EQ(r.err, "Station information derived from " + s.station + "\n");
    EXPECT_EQ(r.out.find("Station information"), std::string::npos) << r.out;

    Nc p(product);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p.dim("scan"), static_cast<size_t>(kScans));
    ASSERT_EQ(p.dim("pixel"), static_cast<size_t>(kPix));
    EXPECT_EQ(p.text("", "Conventions"), "CF-1.8, ACDD-1.3");
    EXPECT_EQ(p.text("", "calibration_file"), "legacy_cal.hdf");
    EXPECT_EQ(p.text("", "calibration_type"), "legacy calibration file");
    EXPECT_EQ(p.text("", "station_name"), "Synthetic Ground Station");
    EXPECT_EQ(p.text("", "station_code"), "QRVS");
    EXPECT_FLOAT_EQ(static_cast<float>(p.number("", "station_latitude")), 47.5615f);

    struct VarCase {
        const char *name, *standard_name, *units;
    };
    const VarCase vars[] = {
        {"latitude", "latitude", "degrees_north"},
        {"longitude", "longitude", "degrees_east"},
        {"solar_zenith_angle", "solar_zenith_angle", "degree"},
        {"solar_azimuth_angle", "solar_azimuth_angle", "degree"},
        {"sensor_zenith_angle", "sensor_zenith_angle", "degree"},
        {"sensor_azimuth_angle", "sensor_azimuth_angle", "degree"},
        {"radiance_band1", "toa_outgoing_radiance_per_unit_wavelength", "mW cm-2 um-1 sr-1"},
        {"radiance_band8", "toa_outgoing_radiance_per_unit_wavelength", "mW cm-2 um-1 sr-1"},
        {"scan_time", "time", "seconds since 2025-06-21 00:00:00"},
    };
    for (const VarCase &v : vars) {
        SCOPED_TRACE(v.name);
        ASSERT_GE(p.var(v.name), 0);
        EXPECT_EQ(p.text(v.name, "standard_name"), v.standard_name);
        EXPECT_EQ(p.text(v.name, "units"), v.units);
    }
    EXPECT_EQ(p.number("latitude", "_FillValue"), 999.0);
    EXPECT_EQ(p.number("radiance_band5", "band_number"), 5.0);
    EXPECT_EQ(p.text("stray_light_flag", "flag_meanings"), "stray_light");
    EXPECT_EQ(p.number("stray_light_flag", "flag_masks"), 1.0);

    Nc l1a(s.scene);
    ASSERT_TRUE(l1a.ok());
    // Every scan present once, in its own line: the times are the scene's.
    std::vector<double> t = p.values<double>("scan_time");
    std::vector<int> msec = l1a.values<int>("scan_msec");
    ASSERT_EQ(t.size(), static_cast<size_t>(kScans));
    for (int i = 0; i < kScans; ++i) EXPECT_DOUBLE_EQ(t[i], msec[i] / 1000.0) << "line " << i;

    // Radiances positive and finite over the whole (all daylit) scene.
    for (int b = 1; b <= 8; ++b) {
        std::vector<float> L = p.values<float>("radiance_band" + std::to_string(b));
        ASSERT_EQ(L.size(), static_cast<size_t>(kScans * kPix));
        size_t bad = 0;
        for (float v : L) bad += !(v > 0.0f && std::isfinite(v));
        EXPECT_EQ(bad, 0u) << "band " << b;
    }

    // Latitude and longitude where the orbit says: the exact intersection of
    // each line of sight with the ellipsoid, from the scene's own float
    // position and frame.  The library works in single precision with a
    // first-order out-of-plane factor; 0.01 degree (about 1 km) bounds both.
    std::vector<float> lat = p.values<float>("latitude"), lon = p.values<float>("longitude");
    std::vector<float> pos = l1a.values<float>("orbit_pos"), mat = l1a.values<float>("sensor_matrix");
    double worst = 0;
    for (int i = 0; i < kScans; i += 3) {
        double P[3], rows[3][3];
        for (int k = 0; k < 3; ++k) P[k] = pos[i * 3 + k];
        for (int r2 = 0; r2 < 3; ++r2)
            for (int c = 0; c < 3; ++c) rows[r2][c] = mat[i * 9 + r2 + 3 * c];
        for (int j = 0; j < kPix; j += 16) {
            double dir[3], g[3], la, lo;
            geo::view_direction(rows, j + 1, dir);
            ASSERT_TRUE(geo::intersect_ellipsoid(P, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g));
            geo::geodetic_lat_lon(g, geo::kRadiusRatioSq, &la, &lo);
            worst = std::max(worst, std::fabs(la - lat[i * kPix + j]));
            worst = std::max(worst, std::fabs(lo - lon[i * kPix + j]) * std::cos(la * M_PI / 180));
        }
    }
    EXPECT_LT(worst, 0.01);
    // Near the start point of the pass (42 N, 38 W) at nadir.
    EXPECT_NEAR(lat[642], 42.0, 0.3);
    EXPECT_NEAR(lon[642], -38.0, 0.3);

    // Flags where the bright targets are: every pixel that saturates band 8
    // is flagged, and flags stay rare elsewhere.
    std::vector<float> counts = l1a.values<float>("counts");
    std::vector<float> flag = p.values<float>("stray_light_flag");
    long saturated = 0, missed = 0, flagged = 0;
    for (int i = 0; i < kScans; ++i)
        for (int j = 0; j < kPix; ++j) {
            bool sat = counts[(static_cast<size_t>(i) * 8 + 7) * kPix + j] >= 1010;
            saturated += sat;
            missed += sat && flag[static_cast<size_t>(i) * kPix + j] != 1.0f;
            flagged += flag[static_cast<size_t>(i) * kPix + j] == 1.0f;
        }
    EXPECT_GT(saturated, 20);
    EXPECT_EQ(missed, 0);
    EXPECT_LT(flagged, kScans * kPix / 20);
    EXPECT_GE(flagged, saturated);

    // Nothing left behind but the product and the quicklook (a PNG of one
    // pixel per sample).
    for (const std::string &n : list_dir(s.dir)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    std::string png = slurp(s.dir + "/ql.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t k) {
        return (static_cast<unsigned char>(png[k]) << 24) | (static_cast<unsigned char>(png[k + 1]) << 16) |
               (static_cast<unsigned char>(png[k + 2]) << 8) | static_cast<unsigned char>(png[k + 3]);
    };
    EXPECT_EQ(be32(16), static_cast<unsigned>(kPix));
    EXPECT_EQ(be32(20), static_cast<unsigned>(kScans));
}

TEST(EndToEnd, LegacyAndTableCalibrationGiveTheSameRadiances)
{
    Scene s = synth("--scans 24 --seed 77 --lat 20 --lon 150");
    unsetenv("HRPT_STATION_IDENTIFICATION_FILE");
    CliRun a = quorvane("process -q --timings '" + s.scene + "' --out '" + s.dir + "/legacy.nc' --cal '" + s.legacy + "'",
                        s.dir);
    ASSERT_EQ(a.status, 0) << a.err;
    for (const char *phase : {"read ", "calibrate ", "straylight ", "outofband ", "navigate ", "write ", "total "})
        EXPECT_NE(a.err.find(std::string("\n") + phase), std::string::npos) << phase << "\n" << a.err;
    // Without --station the file named by the environment is used.
    setenv("HRPT_STATION_IDENTIFICATION_FILE", s.station.c_str(), 1);
    CliRun b = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/table.nc' --caltable '" + s.table + "'",
                        s.dir);
    unsetenv("HRPT_STATION_IDENTIFICATION_FILE");
    ASSERT_EQ(b.status, 0) << b.err;
    Nc pa(s.dir + "/legacy.nc"), pb(s.dir + "/table.nc");
    EXPECT_EQ(pb.text("", "calibration_file"), "caltable.hdf");
    EXPECT_EQ(pb.text("", "calibration_type"), "calibration table");
    EXPECT_EQ(pb.text("", "station_code"), "QRVS");
    EXPECT_EQ(pa.text("", "station"), "unknown (no station identification file)");
    std::vector<float> fa = pa.values<float>("stray_light_flag"), fb = pb.values<float>("stray_light_flag");
    // Both files describe one instrument.  The paths differ in the zero
    // offset: the legacy path subtracts the dark value rounded to a whole
    // count, the table path interpolates at the fractional count, so away
    // from bright targets (where the stray-light kernel mixes in saturated
    // neighbours) they agree to half a count (below 0.03 radiance units per
    // count for every band and gain here) plus float rounding.
    for (int band = 1; band <= 8; ++band) {
        SCOPED_TRACE(band);
        std::vector<float> la = pa.values<float>("radiance_band" + std::to_string(band));
        std::vector<float> lb = pb.values<float>("radiance_band" + std::to_string(band));
        ASSERT_EQ(la.size(), lb.size());
        ASSERT_FALSE(la.empty());
        double worst = 0;
        for (size_t k = 0; k < la.size(); ++k)
            if (fa[k] == 0.0f && fb[k] == 0.0f)
                worst = std::max(worst, std::fabs(la[k] - lb[k]) - 1e-4 * std::fabs(lb[k]));
        EXPECT_LT(worst, 0.5 * 0.03);
    }
    EXPECT_EQ(pa.values<float>("latitude"), pb.values<float>("latitude"));
}

// Scenes of each kind and length: windowed and short, full resolution and
// subsampled.  Every scan comes back once, to its own line.
TEST(EndToEnd, EveryScanOfShortAndSubsampledScenesComesBackOnce)
{
    struct Case {
        const char *synth;
        const char *cal;
        size_t scans, pixels;
    };
    const Case cases[] = {
        {"--type LAC --scans 3", "--cal", 3, 1285},
        {"--type LAC --scans 5", "--caltable", 5, 1285},
        {"--type GAC --scans 2", "--cal", 2, 248},
        {"--type GAC --scans 23 --date 2024-12-02 --lat -30", "--caltable", 23, 248},
        // Across midnight and the year end: scan times go on past 86400 s.
        {"--type LAC --scans 30 --date 2025-12-31 --time 23:59:57 --lat 20 --lon 150", "--cal", 30, 1285},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.synth);
        Scene s = synth(c.synth);
        std::string cal = std::string(c.cal) == "--cal" ? s.legacy : s.table;
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' " + c.cal + " '" + cal + "'", s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Nc p(s.dir + "/p.nc"), l1a(s.scene);
        ASSERT_EQ(p.dim("scan"), c.scans);
        ASSERT_EQ(p.dim("pixel"), c.pixels);
        std::vector<double> t = p.values<double>("scan_time");
        std::vector<int> msec = l1a.values<int>("scan_msec");
        for (size_t i = 0; i < c.scans; ++i)
            EXPECT_DOUBLE_EQ(t[i], msec[i] / 1000.0 + (msec[i] < msec[0] ? 86400.0 : 0.0)) << "line " << i;
        std::vector<float> L = p.values<float>("radiance_band2");
        EXPECT_GT(*std::min_element(L.begin(), L.end()), 0.0f);
    }
}

// With a roll bias the right edge of the scan looks past the horizon: the
// product holds the fill value exactly where the line of sight misses.
TEST(EndToEnd, MissesGetTheFillValueInEveryNavigationVariable)
{
    Scene s = synth("--scans 6 --roll 9");
    CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy + "'", s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Nc p(s.dir + "/p.nc"), l1a(s.scene);
    std::vector<float> pos = l1a.values<float>("orbit_pos"), mat = l1a.values<float>("sensor_matrix");
    std::vector<std::vector<float>> nav;
    for (const char *v : {"latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle",
                          "sensor_azimuth_angle"})
        nav.push_back(p.values<float>(v));
    long misses = 0;
    for (int i = 0; i < 6; ++i) {
        double P[3], rows[3][3];
        for (int k = 0; k < 3; ++k) P[k] = pos[i * 3 + k];
        for (int r2 = 0; r2 < 3; ++r2)
            for (int c = 0; c < 3; ++c) rows[r2][c] = mat[i * 9 + r2 + 3 * c];
        for (int j = 0; j < kPix; ++j) {
            double dir[3], g[3];
            if (j == 0 || j == kPix - 1) continue;
            geo::view_direction(rows, j + 1, dir);
            bool hit = geo::intersect_ellipsoid(P, dir, geo::kEquatorialRadius, geo::kRadiusRatioSq, g);
            bool fill = nav[0][static_cast<size_t>(i) * kPix + j] == 999.0f;
            // Within a pixel of the horizon single precision may decide
            // either way.
            bool near_horizon = false;
            for (int e : {j, j + 2}) {
                double d2[3], g2[3];
                geo::view_direction(rows, e, d2);
                near_horizon |= geo::intersect_ellipsoid(P, d2, geo::kEquatorialRadius, geo::kRadiusRatioSq, g2) != hit;
            }
            if (near_horizon) continue;
            EXPECT_EQ(fill, !hit) << "scan " << i << " pixel " << j;
            if (fill) {
                ++misses;
                for (const auto &v : nav) EXPECT_EQ(v[static_cast<size_t>(i) * kPix + j], 999.0f);
            }
        }
    }
    EXPECT_GT(misses, 6 * 20);
}

struct ErrorCase {
    const char *name;
    std::function<std::string(const Scene &)> args;  // arguments of `process`, after the scene is made
    int status;
    std::vector<std::string> messages;
};

TEST(Errors, EachFailureNamesItsCauseExitsNonZeroAndLeavesNoProduct)
{
    Scene s = synth("--scans 8");
    Scene old = synth("--scans 6 --date 1996-07-01");
    auto q = [](const std::string &p) { return "'" + p + "'"; };
    const std::string d = s.dir;

    auto legacy_without = [&](const char *vdata) {
        auto desc = quorvane::legacy_cal::default_description();
        quorvane::hdf4::File f = quorvane::legacy_cal::to_hdf4(desc);
        quorvane::legacy_cal::remove_vdata(f, vdata);
        std::string path = d + "/no_" + std::string(vdata) + ".hdf";
        quorvane::hdf4::write_file(path, f);
        return path;
    };
    auto legacy_without_attr = [&]() {
        quorvane::hdf4::File f = quorvane::legacy_cal::to_hdf4(quorvane::legacy_cal::default_description());
        quorvane::legacy_cal::remove_attribute(f, "Reference Day");
        std::string path = d + "/no_refday.hdf";
        quorvane::hdf4::write_file(path, f);
        return path;
    };
    auto table_edit = [&](const char *tag, std::function<void(quorvane::hdf4::File &)> edit) {
        quorvane::caltable::Table t;
        quorvane::hdf4::File f = quorvane::caltable::build(t);
        edit(f);
        std::string path = d + "/table_" + tag + ".hdf";
        quorvane::hdf4::write_file(path, f);
        return path;
    };
    auto text_file = [&](const char *name) {
        std::string path = d + "/" + name;
        std::ofstream(path) << "not a data file\n";
        return path;
    };
    const std::string out = " --out " + q(d + "/product.nc");

    const ErrorCase cases[] = {
        {"missing scene", [&](const Scene &) { return q(d + "/absent.nc") + out + " --cal " + q(s.legacy); }, 3,
         {"absent.nc: cannot open"}},
        {"scene not netCDF",
         [&](const Scene &) { return q(text_file("scene.txt")) + out + " --cal " + q(s.legacy); }, 3,
         {"scene.txt: not a readable netCDF file"}},
        {"missing legacy file", [&](const Scene &) { return q(s.scene) + out + " --cal " + q(d + "/nocal.hdf"); },
         4, {"nocal.hdf: cannot open"}},
        {"legacy file not HDF4", [&](const Scene &) { return q(s.scene) + out + " --cal " + q(text_file("cal.txt")); },
         4, {"not a legacy calibration file"}},
        {"legacy status -1",
         [&](const Scene &) { return q(s.scene) + out + " --cal " + q(legacy_without_attr()); }, 4,
         {"scan 0 (2025 day 172 ", "calibrate_l1a returns status -1 (file or attribute access)"}},
        {"legacy status -2",
         [&](const Scene &) { return q(s.scene) + out + " --cal " + q(legacy_without("B5Parms")); }, 4,
         {"no_B5Parms.hdf: scan 0 (2025 day 172 ", "calibrate_l1a returns status -2 (read or malformed file)"}},
        {"legacy status -3", [&](const Scene &) { return q(old.scene) + out + " --cal " + q(old.legacy); }, 4,
         {"scan 0 (1996 day 183 ", "calibrate_l1a returns status -3 (no time entry covers the scan)"}},
        {"table missing data set",
         [&](const Scene &) {
             return q(s.scene) + out + " --caltable " +
                    q(table_edit("nomod", [](quorvane::hdf4::File &f) {
                        quorvane::caltable::remove_dataset(f, "scan_mod_coef");
                    }));
         },
         4, {"data set \"scan_mod_coef\" missing"}},
        {"table wrong extents",
         [&](const Scene &) {
             return q(s.scene) + out + " --caltable " +
                    q(table_edit("fpshape", [](quorvane::hdf4::File &f) {
                        auto *ds = quorvane::caltable::find_dataset(f, "fp_temp");
                        ds->dims = {8, 128};
                        ds->values.count = 8 * 128;
                        ds->values.bytes.resize(8 * 128 * 4);
                    }));
         },
         4, {"data set \"fp_temp\" has extents 8 x 128, expected 8 x 256"}},
        {"table without reference minute",
         [&](const Scene &) {
             return q(s.scene) + out + " --caltable " +
                    q(table_edit("noref", [](quorvane::hdf4::File &f) {
                        quorvane::caltable::remove_file_attribute(f, "Reference Minute");
                    }));
         },
         4, {"file attribute \"Reference Minute\" missing"}},
        {"table not HDF4",
         [&](const Scene &) { return q(s.scene) + out + " --caltable " + q(text_file("table.txt")); }, 4,
         {"table.txt, 1) failed: not an HDF4 file."}},
        {"missing station file",
         [&](const Scene &) { return q(s.scene) + out + " --cal " + q(s.legacy) + " --station " + q(d + "/nost.txt"); },
         5, {"nost.txt: cannot be examined (status 7)"}},
        {"empty station file",
         [&](const Scene &) {
             std::ofstream(d + "/empty.txt").close();
             return q(s.scene) + out + " --cal " + q(s.legacy) + " --station " + q(d + "/empty.txt");
         },
         5, {"empty.txt: is empty (status 8)"}},
        {"product directory missing",
         [&](const Scene &) { return q(s.scene) + " --out " + q(d + "/no/such/dir/p.nc") + " --cal " + q(s.legacy); },
         6, {"its directory " + d + "/no/such/dir does not exist"}},
        {"no calibration given", [&](const Scene &) { return q(s.scene) + out; }, 2, {"one of --cal and --caltable"}},
        {"both calibrations given",
         [&](const Scene &) { return q(s.scene) + out + " --cal " + q(s.legacy) + " --caltable " + q(s.table); }, 2,
         {"only one of --cal and --caltable may be given"}},
        {"product over the scene",
         [&](const Scene &) { return q(s.scene) + " --out " + q(s.scene) + " --cal " + q(s.legacy); }, 2,
         {"is the scene itself"}},
        {"bad number", [&](const Scene &) { return q(s.scene) + out + " --cal " + q(s.legacy) + " --edge-frac x"; },
         2, {"--edge-frac needs a number"}},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args(s);
        CliRun r = quorvane("process -q " + args, d);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The program's own message is one line starting "quorvane: " (the
        // library may print a warning of its own before it).
        for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
        size_t at = r.err.find(c.messages.front());
        size_t line = at == std::string::npos ? 0 : r.err.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        EXPECT_EQ(r.err.compare(line, 10, "quorvane: "), 0) << r.err;
        for (const std::string &n : list_dir(d)) {
            EXPECT_EQ(n.find("product.nc"), std::string::npos) << n;
            EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
        }
    }
}

// synth --lat/--lon are geodetic: the first scan's centre pixel, navigated
// by the library, lands on them.  Tolerance 2e-5 degree (2 m): geonav_ works
// in float, whose step near 120 degrees is 8e-6.
TEST(Synth, LatLonPlaceTheFirstScanCentreGeodetically)
{
    struct Case {
        const char *args;
        double lat, lon;
        size_t centre;  // product pixel of full-scan pixel 643
    };
    const Case cases[] = {
        {"--lat 42 --lon -38", 42.0, -38.0, 642},
        {"--lat -65.5 --lon 120.25 --type GAC --date 2024-12-02", -65.5, 120.25, 124},
        {"--lat 0.125 --lon 179.99", 0.125, 179.99, 642},
        {"--lat 80 --lon 10 --time 10:00:00", 80.0, 10.0, 642},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Scene s = synth(std::string("--scans 2 ") + c.args);
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy + "'", s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        Nc p(s.dir + "/p.nc");
        std::vector<double> lat = p.values<double>("latitude"), lon = p.values<double>("longitude");
        ASSERT_GT(lat.size(), c.centre);
        EXPECT_NEAR(lat[c.centre], c.lat, 2e-5);
        EXPECT_NEAR(lon[c.centre], c.lon, 2e-5);
    }
}

// A scene is named by its start time: a second synth run of the same pass
// into the same directory is refused and leaves the first scene as it was;
// demo remakes its own directory.
TEST(Synth, NeverReplacesASceneOfTheSameName)
{
    Scene s = synth("--scans 3");
    const std::string before = slurp(s.scene);
    CliRun again = quorvane("synth -q --out '" + s.dir + "' --scans 5 --seed 7", s.dir);
    EXPECT_EQ(again.status, 6);
    EXPECT_NE(again.err.find(s.scene + " exists (a scene is named by its start time)"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(s.scene), before);
    CliRun other_day = quorvane("synth -q --out '" + s.dir + "' --scans 3 --date 2025-06-22", s.dir);
    EXPECT_EQ(other_day.status, 0) << other_day.err;
    for (int run = 0; run < 2; ++run) {
        CliRun demo = quorvane("demo -q --scans 3 --out '" + s.dir + "/demo'", s.dir);
        EXPECT_EQ(demo.status, 0) << demo.err;
    }
}

// A copy of `src` whose scan dimension claims `claim` scans, with the counts
// written for the first counts_rows scans and every other per-scan variable
// for the first meta_rows (both at most the scans of src).  Every per-scan
// variable is chunked by 32 scans, so unwritten scans take no room; with
// cmode NC_64BIT_OFFSET a classic file of the same content.
void copy_scene(const std::string &src, const std::string &dst, size_t claim, size_t counts_rows, size_t meta_rows,
                int cmode = NC_NETCDF4)
{
    NetcdfCopy how;
    how.cmode = cmode;
    how.dim_len = [&](const std::string &dim, size_t len) { return dim == "scan" ? claim : len; };
    if (cmode & NC_NETCDF4)
        how.define = [&](int out, int var, const std::string &, int nd, const int *dims) {
            size_t chunk[NC_MAX_VAR_DIMS];  // the same dimension ids in both files
            for (int k = 0; k < nd; ++k) nc_inq_dimlen(out, dims[k], &chunk[k]);
            chunk[0] = 32;
            nc_def_var_chunking(out, var, NC_CHUNKED, chunk);
        };
    how.rows = [&](const std::string &var, size_t) { return var == "counts" ? counts_rows : meta_rows; };
    copy_netcdf(src, dst, how);
}

// Scenes whose dimensions claim more than the file holds: refused before
// anything is sized by the claim, naming the first scan without data.
TEST(BadInputs, ScenesWithScansNeverWrittenAreRefusedNamingTheFirst)
{
    Scene s = synth("--scans 200");
    struct Case {
        const char *name;
        size_t claim, counts_rows, meta_rows;
        int cmode;
        const char *message;
    };
    const Case cases[] = {
        // A 1,000,000-scan claim in a file of 12: nothing the size of the claim
        // may be allocated (the quicklook alone would be 3.9 GB).
        {"claim of a million scans", 1000000, 12, 20, NC_NETCDF4,
         "scan 12 of 1000000: \"counts\" not written (the first scan without data)"},
        {"counts for half the scans", 200, 100, 200, NC_NETCDF4, "scan 100 of 200: \"counts\" not written"},
        {"counts end inside the last chunk", 200, 197, 200, NC_NETCDF4, "scan 197 of 200: \"counts\" not written"},
        {"metadata for 150 scans", 200, 200, 150, NC_NETCDF4, "scan 150 of 200: \"scan_msec\" not written"},
        {"no metadata at all", 200, 200, 0, NC_NETCDF4, "scan 0 of 200: \"scan_msec\" not written"},
        {"classic netCDF", 200, 200, 200, NC_64BIT_OFFSET, "a netCDF classic file; a scene is NetCDF-4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scene = s.dir + "/claim.nc";
        copy_scene(s.scene, scene, c.claim, c.counts_rows, c.meta_rows, c.cmode);
        CliRun r = quorvane("process -q '" + scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy +
                                "' --quicklook '" + s.dir + "/p.png'",
                            s.dir);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err.rfind("quorvane: scene " + scene + ": " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(access((s.dir + "/p.nc").c_str(), F_OK), -1);
    }
    // The copy of every scan is processed like the original.
    copy_scene(s.scene, s.dir + "/whole.nc", 200, 200, 200);
    CliRun whole = quorvane("process -q '" + s.dir + "/whole.nc' --out '" + s.dir + "/p.nc' --cal '" + s.legacy + "'",
                            s.dir);
    EXPECT_EQ(whole.status, 0) << whole.err;

    // An HDF4 calibration file given as the scene is named for what it is.
    CliRun hdf4 = quorvane("process -q '" + s.legacy + "' --out '" + s.dir + "/p4.nc' --cal '" + s.legacy + "'", s.dir);
    EXPECT_EQ(hdf4.status, 3);
    EXPECT_NE(hdf4.err.find("legacy_cal.hdf: an HDF4 file (a calibration file or table?), not a netCDF scene"),
              std::string::npos)
        << hdf4.err;
}

// Station files: anything that does not name a place (no code, a coordinate
// missing, not finite or off the globe), is too large for the library to
// read whole, or holds text that does not belong in an attribute is refused
// with status 5; a good one is copied into the product.
TEST(BadInputs, StationFilesThatNameNoPlaceAreRefused)
{
    Scene s = synth("--scans 6");
    const std::string good = "code: AB12\nstation latitude: -33.9\nstation longitude: -180\n";
    struct Case {
        const char *name;
        std::string content;  // empty: a directory
        const char *message;
        int info_status = 5;  // of `quorvane info`, which takes only text for a station file
    };
    std::string binary(3000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919u) >> 3);
    const Case cases[] = {
        {"text without keys", "hello world\nno keys: here\n", "no station code (a \"code:\" line)"},
        {"binary", binary, "no station code", 3},
        {"no latitude", "code: AB12\nstation longitude: 12.5\n", "no \"station latitude:\" line"},
        {"no longitude", "code: AB12\nstation latitude: 12.5\n", "no \"station longitude:\" line"},
        {"latitude NaN", "code: AB12\nstation latitude: nan\nstation longitude: 1\n",
         "no \"station latitude:\" line, or its value is NaN"},
        {"latitude infinite", "code: AB12\nstation latitude: -inf\nstation longitude: 1\n",
         "station latitude -inf is not within -90..90"},
        {"latitude beyond the pole", "code: AB12\nstation latitude: 90.01\nstation longitude: 1\n",
         "station latitude 90.01 is not within -90..90"},
        {"longitude beyond the date line", "code: AB12\nstation latitude: 1\nstation longitude: 180.5\n",
         "station longitude 180.5 is not within -180..180"},
        {"name over the bound", good + "station name: " + std::string(257, 'n') + "\n",
         "station name is 257 bytes; at most 256"},
        {"control character in the data centre", good + "data center: A\x01Z\n",
         "data center holds control characters or is not UTF-8 text"},
        {"Latin-1 name", good + "station name: Z\xfcrich\n", "station name holds control characters or is not UTF-8"},
        {"200 kB in one line", "code: AB12 " + std::string(200000, 'x'),
         "200011 bytes; a station identification file has at most 65536"},
        {"a directory", "", "not a regular file", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.dir + "/station-case";
        std::remove(path.c_str());
        rmdir(path.c_str());
        if (c.content.empty())
            mkdir(path.c_str(), 0755);
        else
            std::ofstream(path, std::ios::binary) << c.content;
        CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy +
                                "' --station '" + path + "'",
                            s.dir);
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("quorvane: station file " + path + ": " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(access((s.dir + "/p.nc").c_str(), F_OK), -1);
        CliRun info = quorvane("info '" + path + "'", s.dir);
        EXPECT_EQ(info.status, c.info_status) << info.err;
    }
    // At the bounds: 256 bytes of UTF-8 name, the date line, the pole.
    std::string name;
    while (name.size() < 256) name += "\xc3\xbc";  // u-umlaut, two bytes each
    std::ofstream(s.dir + "/edge.txt") << "code: AB12\nstation latitude: 90\nstation longitude: -180\nstation name: "
                                       << name << "\n";
    CliRun r = quorvane("process -q '" + s.scene + "' --out '" + s.dir + "/p.nc' --cal '" + s.legacy + "' --station '" +
                            s.dir + "/edge.txt'",
                        s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Nc p(s.dir + "/p.nc");
    EXPECT_EQ(p.text("", "station_code"), "AB12");
    EXPECT_EQ(p.text("", "station_name"), name);
    EXPECT_EQ(p.number("", "station_latitude"), 90.0);
    EXPECT_EQ(p.number("", "station_longitude"), -180.0);
}

// `info` gives each failure the status of its kind of file.
TEST(Cli, InfoExitStatusFollowsTheKindOfFile)
{
    Scene s = synth("--scans 4");
    std::ofstream(s.dir + "/q.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    std::ofstream(s.dir + "/blob.bin", std::ios::binary) << std::string("\0\1\2\3", 4);
    struct Case {
        std::string file;
        int status;
        const char *message;  // on standard error, or on standard output when status is 0
    };
    const Case cases[] = {
        {s.dir + "/absent.nc", 3, "absent.nc: cannot open"},
        {s.dir + "/q.png", 3, "q.png: a PNG image (a quicklook?), not a file info describes"},
        {s.dir + "/blob.bin", 3, "blob.bin: not a scene, product, calibration file, table or station file"},
        {s.station, 0, "code             QRVS"},
        {s.scene, 0, "Level-1A scene"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        CliRun r = quorvane("info '" + c.file + "'", s.dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
    }
}

TEST(Cli, HelpVersionInfoAndUnknownCommands)
{
    std::string d = make_case_dir();
    for (const char *cmd : {"demo", "synth", "process", "info"}) {
        SCOPED_TRACE(cmd);
        CliRun r = quorvane(std::string(cmd) + " --help", d);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("Usage: quorvane ") + cmd, 0), 0u) << r.out;
    }
    CliRun v = quorvane("--version", d);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind(std::string("quorvane ") + QUORVANE_PROJECT_VERSION, 0), 0u) << v.out;
    EXPECT_EQ(quorvane("frobnicate", d).status, 2);
    EXPECT_EQ(quorvane("process --no-such-option x", d).status, 2);

    // On a terminal (a pseudo-terminal through script(1)) a progress bar is
    // drawn on standard error, and -q turns it off.
    Scene s = synth("--scans 4");
    if (std::system("command -v script > /dev/null 2>&1") == 0) {
        for (const char *quiet : {"", "-q "}) {
            SCOPED_TRACE(quiet);
            std::string log = s.dir + "/tty.txt";
            std::string cmd = std::string("script -qec \"'") + QUORVANE_CLI_PATH + "' process " + quiet + "'" +
                              s.scene + "' --out '" + s.dir + "/tty.nc' --cal '" + s.legacy + "'\" '" + log +
                              "' > /dev/null 2>&1 < /dev/null";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            std::string tty = slurp(log);
            EXPECT_EQ(tty.find("4/4 scans") != std::string::npos, *quiet == '\0') << tty;
        }
    }
    CliRun info = quorvane("info '" + s.scene + "' '" + s.legacy + "' '" + s.table + "'", s.dir);
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char *expect : {"Level-1A scene", "4 scans x 1285 pixels", "legacy calibration file",
                               "time entries     3", "2010 day 001", "calibration table", "reference time   1997 day 244",
                               "epochs \"k1_epochs\" (2)", "2010-01-01 00:00:00"}) {
        EXPECT_NE(info.out.find(expect), std::string::npos) << expect << "\n" << info.out;
    }
}

}  // namespace
