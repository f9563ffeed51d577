// Where the product's metadata comes from: the band table file, the
// satellite's nadir point from the scene's orbit position, the scene's
// platform and sensor names (left out when the scene has none), and the
// command line recorded in the history.
#include "band_table.h"
#include "process_options.h"
#include "product.h"
#include "pipeline/satellite_position.h"
#include "pipeline/station.h"
#include "product_metadata.h"
#include "scan_geometry.h"
#include "temp_path.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace qc = quorvane::cli;
namespace geo = quorvane::geometry;

using quorvane::test::temp_path;

// Binary mode keeps CR LF pairs, NUL bytes and invalid UTF-8 as the cases spell them. The stream
// is a temporary that closes at the end of its statement, so the content is on disk before a
// reader opens the path. The caller removes the file.
std::string write_file(const std::string &name, const std::string &content)
{
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

const std::string kHeader = "band,centre_um,width_um\n";

// Valid rows for bands 1 to n. The centre is built as text, "0." and then 400 + 50 * b: band 1
// gets 0.450 and band 8 gets 0.800. This holds while the sum has three digits; band 12 would give
// 0.1000. `last` is appended as it stands and must bring its own newline.
std::string rows(int n, const std::string &last = "")
{
    std::string s;
    for (int b = 1; b <= n; ++b) s += std::to_string(b) + ",0." + std::to_string(400 + 50 * b) + ",0.0215\n";
    return s + last;
}

// EXPECT_EQ compares doubles exactly, so each decimal in the file has to parse to the same double
// as the literal here. A change to the shipped table must be repeated in this test.
TEST(BandTable, TheShippedTableIsReadWithItsValues)
{
    qc::BandTable t = qc::read_band_table(QUORVANE_SOURCE_DIR "/share/quorvane/bands-v1.csv");
    const double centre[qc::kBands] = {0.412, 0.443, 0.490, 0.510, 0.555, 0.670, 0.765, 0.865};
    for (int b = 0; b < qc::kBands; ++b) {
        EXPECT_EQ(t.centre_um[b], centre[b]) << b;
        EXPECT_EQ(t.width_um[b], b < 6 ? 0.020 : 0.040) << b;
    }
}

TEST(BandTable, WindowsLineEndsAndTrailingBlankLinesAreAccepted)
{
    // Mixes line ends on purpose: the header has CR LF, the eight rows have LF, and the two blank
    // lines at the end are one of each kind.
    const std::string path = write_file("bands-crlf", "band,centre_um,width_um\r\n" + rows(8) + "\r\n\n");
    qc::BandTable t = qc::read_band_table(path);
    // Indexes count from 0 and bands from 1, so element 7 is band 8, written as 0.800.
    EXPECT_EQ(t.centre_um[7], 0.8);
    EXPECT_EQ(t.width_um[3], 0.0215);
    EXPECT_EQ(t.path, path);
    std::remove(path.c_str());
}

TEST(BandTable, BadFilesAreRefusedNamingFileAndLine)
{
    const struct {
        const char *name;
        std::string content;
        const char *message;
    } cases[] = {
        {"empty", "", "empty file"},
        {"other header", "band,centre,width\n" + rows(8), "line 1: first line is not"},
        {"seven bands", kHeader + rows(7), "7 bands; the radiometer has 8"},
        {"nine bands", kHeader + rows(8, "9,0.9,0.02\n"), "line 10: more than 8 bands"},
        {"out of order", kHeader + "2,0.412,0.02\n", "line 2: band \"2\" where band 1 is due"},
        {"two fields", kHeader + "1,0.412\n", "line 2: not three comma-separated fields"},
        {"four fields", kHeader + "1,0.412,0.02,x\n", "line 2: not three comma-separated fields"},
        {"text centre", kHeader + "1,blue,0.02\n", "line 2: centre wavelength \"blue\""},
        {"trailing garbage", kHeader + "1,0.412um,0.02\n", "line 2: centre wavelength \"0.412um\""},
        {"nan centre", kHeader + "1,nan,0.02\n", "line 2: centre wavelength \"nan\""},
        {"negative width", kHeader + "1,0.412,-0.02\n", "line 2: width \"-0.02\""},
        {"zero width", kHeader + "1,0.412,0\n", "line 2: width \"0\""},
        {"width past zero", kHeader + "1,0.412,0.9\n", "line 2: width \"0.9\""},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), "line 1: first line is not"},
        {"long line", kHeader + std::string(300, '1') + "\n", "line 2: line longer than 256"},
        {"huge", std::string(20000, 'x'), "too large for a band table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("bands-bad", c.content);
        try {
            // Reaching the next statement means the bad file was accepted. ADD_FAILURE does not
            // leave the test, so the file is still removed and the remaining cases still run.
            qc::read_band_table(path);
            ADD_FAILURE() << "accepted";
        } catch (const qc::Error &e) {
            EXPECT_EQ(e.code(), qc::kExitBands);
            // rfind with position 0 can match only at index 0, so this tests that the message
            // starts with the file's path; find would also accept it further on.
            EXPECT_EQ(std::string(e.what()).rfind("band table " + path + ": ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        std::remove(path.c_str());
    }
    try {
        qc::read_band_table("/nonexistent/bands-v1.csv");
        ADD_FAILURE() << "accepted";
    } catch (const qc::Error &e) {
        EXPECT_EQ(e.code(), qc::kExitBands);
        EXPECT_NE(std::string(e.what()).find("/nonexistent/bands-v1.csv: cannot open"), std::string::npos);
    }
}

// Points built from geodetic coordinates with the scene geometry's own
// ellipsoid (an independent formula) come back to 1e-9 degree and 0.01 mm.
TEST(SatelliteNadir, RecoversGeodeticCoordinatesOfPointsAboveTheEllipsoid)
{
    // Heights run from the surface itself and 1 m above it to 35786 km. The positions include
    // points close to both poles and on either side of the 180 degree meridian, where a conversion
    // is most likely to lose precision or flip the sign of the longitude.
    const struct {
        double lat, lon, height_km;
    } cases[] = {
        {0, 0, 0},          {42.18, -38.0, 705},   {-67.3, 179.9, 850},  {12.5, -120.25, 35786},
        {89.9999, 10, 705}, {-89.99, -170, 812.4}, {33.3, 95.5, 0.001},  {-5.125, -179.999, 705},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " " << c.height_km);
        double ground[3], up[3], north[3], east[3], pos[3];
        geo::ellipsoid_point(c.lat, c.lon, geo::kEquatorialRadius, geo::kRadiusRatioSq, ground);
        geo::local_frame(c.lat, c.lon, up, north, east);
        // Geodetic height is measured along the ellipsoid's normal, not along the line to the
        // Earth's centre, so the point is moved along `up`. Away from the equator and the poles
        // the two directions differ, and using the radial one would break the expected latitude.
        for (int k = 0; k < 3; ++k) pos[k] = ground[k] + c.height_km * up[k];
        double lat, lon, h;
        qc::satellite_nadir(pos, &lat, &lon, &h);
        EXPECT_NEAR(lat, c.lat, 1e-9);
        EXPECT_NEAR(lon, c.lon, 1e-9);
        // Positions go in as kilometres and the height comes back in metres: 705 km is expected as
        // 705000. The tolerance is in metres too.
        EXPECT_NEAR(h, c.height_km * 1000.0, 1e-5);
    }
    // Over a pole the longitude is undefined; the height is still exact.
    const double b = geo::kEquatorialRadius * std::sqrt(geo::kRadiusRatioSq);
    // b is the polar radius, the equatorial radius times the square root of the squared axis
    // ratio, so this point lies 705 km below the south pole on the axis. The longitude is passed
    // but not checked.
    const double pole[3] = {0, 0, -(b + 705.0)};
    double lat, lon, h;
    qc::satellite_nadir(pole, &lat, &lon, &h);
    EXPECT_EQ(lat, -90.0);
    EXPECT_NEAR(h, 705e3, 1e-5);
}

TEST(CommandLine, QuotesWhatAShellWouldSplitOrExpand)
{
    // An empty argument must appear as '' or it would vanish from the recorded line. A single
    // quote cannot stand inside single quotes, so it's becomes 'it', an escaped quote, then 's'.
    // The last case lists punctuation that must stay unquoted.
    const struct {
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {{"quorvane", "process", "/data/Q1.L1A_LAC.nc", "--out", "p.nc", "-q"},
         "quorvane process /data/Q1.L1A_LAC.nc --out p.nc -q"},
        {{"quorvane", "process", "my scene.nc", "--station", ""}, "quorvane process 'my scene.nc' --station ''"},
        {{"./quorvane", "it's", "$HOME", "a*b"}, "./quorvane 'it'\\''s' '$HOME' 'a*b'"},
        {{"quorvane", "--edge-frac=0.15", "x@y%z,+w"}, "quorvane --edge-frac=0.15 x@y%z,+w"},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        // The pointers refer to the strings in c.args, which outlive argv. Unlike main's array,
        // this one has no null pointer at its end, so command_line must go by the count alone.
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        EXPECT_EQ(qc::command_line(static_cast<int>(argv.size()), argv.data()), c.want);
    }
}

// Returns the first attribute of that name, or nullptr. The pointer goes into the caller's vector
// and is valid only while that vector lives unchanged, so don't pass a temporary and keep the
// result.
const qc::Attribute *find(const std::vector<qc::Attribute> &atts, const std::string &name)
{
    for (const qc::Attribute &a : atts)
        if (a.name == name) return &a;
    return nullptr;
}

TEST(ProductMetadata, NamesTheSceneGivesAreCopiedAndMissingOnesLeftOut)
{
    qc::ProcessOptions o;
    o.scene = "/data/Q2025172133344.L1A_LAC.nc";
    o.cal = "/data/legacy_cal.hdf";
    o.command_line = "quorvane process /data/Q2025172133344.L1A_LAC.nc --out p.nc --cal /data/legacy_cal.hdf";
    qc::SceneHeader h;
    h.nscans = 4, h.npix = 1285;
    h.start_year = 2025, h.start_day = 172, h.end_year = 2025, h.end_day = 172;
    qc::BandTable bands;
    bands.path = "bands.csv";
    for (int b = 0; b < qc::kBands; ++b) bands.centre_um[b] = 0.5, bands.width_um[b] = 0.02;
    qc::Station station;
    station.source = "station.txt";
    station.code = "QRVS";
    station.name = "Somewhere";  // no data centre
    const char *const names[] = {"platform", "instrument", "platform_name", "sensor"};

    // The header's platform and sensor names have not been set yet. The second build below differs
    // from this one in those two fields alone, so any change in the name attributes comes from
    // them.
    qc::ProductMetadata none = qc::build_product_metadata(o, h, station, bands);
    for (const char *n : names) EXPECT_EQ(find(none.global, n), nullptr) << n;
    for (const char *n : {"platform_name", "sensor"}) EXPECT_EQ(find(none.variables[0].attributes, n), nullptr) << n;
    EXPECT_EQ(find(none.global, "data_center"), nullptr);
    // A missing value has to leave its attribute out altogether; an empty text attribute would
    // count as a failure here.
    for (const qc::Attribute &a : none.global) {
        if (a.type == qc::ValueType::kText) {
            EXPECT_FALSE(a.text.empty()) << a.name;
        }
    }
    const qc::Attribute *history = find(none.global, "history");
    ASSERT_NE(history, nullptr);
    EXPECT_NE(history->text.find(": " + o.command_line + " (quorvane "), std::string::npos) << history->text;

    h.platform_name = "Testsat-2";
    h.sensor = "qrv8";
    qc::ProductMetadata named = qc::build_product_metadata(o, h, station, bands);
    for (const char *n : names) {
        const qc::Attribute *a = find(named.global, n);
        ASSERT_NE(a, nullptr) << n;
        // Names that begin with "platform" carry the platform, the other two the sensor:
        // "platform" and "platform_name" expect Testsat-2, "instrument" and "sensor" expect qrv8.
        EXPECT_EQ(a->text, std::string(n).find("platform") == 0 ? "Testsat-2" : "qrv8") << n;
    }
    // The first kBands entries of `variables` are checked, one for each band, so variables put
    // ahead of them must carry platform_name as well.
    for (int b = 0; b < qc::kBands; ++b) {
        const qc::Attribute *p = find(named.variables[static_cast<size_t>(b)].attributes, "platform_name");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->text, "Testsat-2");
    }

    qc::SwathOutline off(1, 3);
    const float miss[3] = {qc::kNavFill, qc::kNavFill, qc::kNavFill};
    off.add(0, miss, miss);
    EXPECT_TRUE(off.attributes().empty());  // every pixel off the Earth
    // Both scans run from 170.25 east to -179.5, a step of 10.25 degrees across the antimeridian.
    // The expected minimum is therefore larger than the maximum: the range is read eastward from
    // 170.25 to -179.5. Plain numeric extremes would describe the other 349.75 degrees.
    qc::SwathOutline across(2, 2);
    const float lat[2] = {-1.5f, 2.5f}, lon[2] = {170.25f, -179.5f};
    across.add(0, lat, lon);
    across.add(1, lat, lon);
    // Kept in a variable because find returns pointers into it.
    std::vector<qc::Attribute> late = across.attributes();
    ASSERT_NE(find(late, "geospatial_lon_max"), nullptr);
    EXPECT_EQ(find(late, "geospatial_lon_max")->values, std::vector<double>{-179.5});
    EXPECT_EQ(find(late, "geospatial_lon_min")->values, std::vector<double>{170.25});
}

TEST(SceneMetadata, PlatformAndSensorAreWrittenOnlyWhenKnownAndReadBack)
{
    for (const char *platform : {"", "Testsat-2"}) {
        SCOPED_TRACE(platform);
        qc::SceneHeader h;
        h.nscans = 1, h.npix = 3;
        h.start_year = h.end_year = 2025, h.start_day = h.end_day = 172;
        h.platform_name = platform;
        // The sensor is known exactly when the platform is, so one test on `platform` decides what
        // is expected of both attributes.
        h.sensor = *platform ? "qrv8" : "";
        const std::string path = temp_path("scene-names") + ".nc";
        {
            // The writer is closed and destroyed within this block, before the file is opened for
            // reading below.
            qc::SceneWriter w(path, h);
            qc::ScanMeta m;
            m.sun_vec[2] = 1;
            // One scan of zero counts, sized kBands times the 3 pixels set in h.npix; the two must
            // change together.
            const int16_t counts[qc::kBands * 3] = {};
            w.write_scan(0, m, counts);
            w.close();
        }
        int nc;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        // Asks the netCDF library directly, because the reader's header alone could not tell an
        // attribute that is absent from one that is present but empty.
        for (const char *att : {"platform_name", "sensor"})
            EXPECT_EQ(nc_inq_att(nc, NC_GLOBAL, att, nullptr, nullptr) == NC_NOERR, *platform != '\0') << att;
        nc_close(nc);
        qc::SceneReader r(path);
        EXPECT_EQ(r.header().platform_name, h.platform_name);
        EXPECT_EQ(r.header().sensor, h.sensor);
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// The site metadata file: accepted pairs in the file's order, and every
// fault refused with the file, the line and the cause.
TEST(SiteMetadata, ReadsKeyValueLinesAndRefusesEverythingElse)
{
    // Covers a comment, a blank line, a CR LF end, spaces around the line, an equals sign without
    // spaces, text beyond ASCII, and a value that contains an equals sign itself: the first one
    // splits the line and the rest belongs to the value.
    const std::string good = write_file("site-good",
                                        "# site attributes\n\n"
                                        "institution = Universit\xc3\xa4t Beispiel\r\n"
                                        "  creator_email=ops@example.org  \n"
                                        "license = CC-BY-4.0 = see https://example.org\n");
    const qc::SiteMetadata site = qc::read_site_metadata(good);
    const qc::SiteMetadata want = {{"institution", "Universit\xc3\xa4t Beispiel"},
                                   {"creator_email", "ops@example.org"},
                                   {"license", "CC-BY-4.0 = see https://example.org"}};
    EXPECT_EQ(site, want);
    std::remove(good.c_str());

    const struct {
        const char *name;
        std::string content;
        const char *message;
    } cases[] = {
        {"no equals sign", "institution: X\n", "line 1: not of the form key = value"},
        {"unknown key", "# c\ninstitutoin = X\n", "line 2: unknown key \"institutoin\"; the keys are institution, "},
        {"a fixed attribute", "title = mine\n", "line 1: unknown key \"title\""},
        {"twice", "project = A\nproject = B\n", "line 2: key project given twice"},
        {"empty value", "project =  \n", "line 1: key project has no value"},
        {"control character", "project = A\x01" "B\n", "line 1: value of project holds control characters"},
        {"not UTF-8", "project = \xff\xfe\n", "line 1: value of project holds control characters or is not UTF-8"},
        {"long value", "project = " + std::string(1025, 'x') + "\n", "line 1: value of project is 1025 bytes; at most 1024"},
        {"huge", std::string(70000, '#'), "70000 bytes; a metadata file has at most 65536"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("site-bad", c.content);
        try {
            qc::read_site_metadata(path);
            ADD_FAILURE() << "accepted";
        } catch (const qc::Error &e) {
            EXPECT_EQ(e.code(), qc::kExitMetadata);
            EXPECT_EQ(std::string(e.what()).rfind("metadata file " + path + ": ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        std::remove(path.c_str());
    }
    const std::string fifo = temp_path("site-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it would wait for ever
    // A missing file, a directory and a pipe fail for different causes, so just the exit code and
    // the path in the message are checked. The pipe case also requires that the reader does not
    // block on it.
    for (const std::string &path : {std::string("/nonexistent/site.txt"), std::string("/tmp"), fifo}) {
        SCOPED_TRACE(path);
        try {
            qc::read_site_metadata(path);
            ADD_FAILURE() << "accepted";
        } catch (const qc::Error &e) {
            EXPECT_EQ(e.code(), qc::kExitMetadata);
            EXPECT_NE(std::string(e.what()).find(path + ": "), std::string::npos) << e.what();
        }
    }
    std::remove(fifo.c_str());
}

// geospatial_bounds of rings of (latitude, longitude): a plain outline, one
// across 180 degrees (split there, each part within -180..180), one round
// the north pole (closed along latitude 90) and one that encloses nothing.
TEST(SwathBounds, PolygonsFollowTheAntimeridianAndThePoles)
{
    using Ring = std::vector<std::pair<double, double>>;
    // Rings are given open; the expected text repeats the first point and puts latitude before
    // longitude. The clockwise ring comes out reversed, starting from its last point. From 170 to
    // -170 is a step of 20 degrees, not 340, hence the cut at 180. Around the north pole the
    // longitude steps add up to 360, and on the southern ring three steps of -120 add up to -360;
    // such a ring is opened at 180 degrees and closed along the pole. Rings without area expect an
    // empty string.
    const struct {
        const char *name;
        Ring ring;
        const char *wkt;
    } cases[] = {
        {"plain", {{10, 20}, {10, 30}, {20, 30}, {20, 20}},
         "POLYGON ((10.0000 20.0000, 10.0000 30.0000, 20.0000 30.0000, 20.0000 20.0000, 10.0000 20.0000))"},
        {"clockwise given", {{10, 20}, {20, 20}, {20, 30}, {10, 30}},
         "POLYGON ((10.0000 30.0000, 20.0000 30.0000, 20.0000 20.0000, 10.0000 20.0000, 10.0000 30.0000))"},
        {"across 180", {{0, 170}, {0, -170}, {10, -170}, {10, 170}},
         "MULTIPOLYGON (((0.0000 170.0000, 0.0000 180.0000, 10.0000 180.0000, 10.0000 170.0000, 0.0000 170.0000)), "
         "((0.0000 -180.0000, 0.0000 -170.0000, 10.0000 -170.0000, 10.0000 -180.0000, 0.0000 -180.0000)))"},
        {"round the north pole", {{80, 0}, {80, 90}, {80, 180}, {80, -90}},
         "POLYGON ((80.0000 -180.0000, 80.0000 -90.0000, 80.0000 0.0000, 80.0000 90.0000, 80.0000 180.0000, "
         "90.0000 180.0000, 90.0000 -180.0000, 80.0000 -180.0000))"},
        {"round the south pole, westward", {{-70, 10}, {-70, -110}, {-70, 130}},
         "POLYGON ((-70.0000 180.0000, -70.0000 130.0000, -70.0000 10.0000, -70.0000 -110.0000, "
         "-70.0000 -180.0000, -90.0000 -180.0000, -90.0000 180.0000, -70.0000 180.0000))"},
        {"a line", {{0, 0}, {1, 1}, {2, 2}}, ""},
        {"two points", {{0, 0}, {1, 1}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qc::bounds_wkt(c.ring), c.wkt);
    }
}

}  // namespace
