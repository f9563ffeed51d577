// The product writer against its description: every variable and attribute
// of a ProductMetadata lands in the file with its type, values and order,
// and finished scans written in any order land on their own lines (the
// write stage is fed by the stray-light window, and later by parallel
// stages, in whatever order they finish).
#include "band_table.h"
#include "process_options.h"
#include "product.h"
#include "pipeline/station.h"
#include "product_metadata.h"
#include "temp_path.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace qc = quorvane::cli;

// Products need their extension.
std::string temp_path(const std::string &name)
{
    // The call is qualified because an unqualified temp_path would find this function first and
    // recurse without end.
    return quorvane::test::temp_path(name + ".nc");
}

// Each test starts from this description and alters its own copy, so the numbers set here turn up
// again as expected values further down: first pixel 147, step 4, start at 48824 s, end 76 s
// later.
qc::ProductMetadata standard_metadata(int nscans, int npix)
{
    qc::ProcessOptions o;
    o.scene = "/data/Q2025172133344.L1A_GAC.nc";
    o.cal = "/data/legacy_cal.hdf";
    qc::SceneHeader h;
    h.nscans = nscans;
    h.npix = npix;
    h.data_type = "GAC";
    // Pixel j of a line is numbered nsta + j * ninc, so seven pixels run 147, 151 and so on up to
    // 171. The order test reads these back from the pixel variable.
    h.nsta = 147, h.ninc = 4;
    // The milliseconds count from midnight: 48824000 is 13:33:44, and the end lies 76000 ms later.
    // The scan coordinate is spread evenly between the two, so changing either one changes the
    // times expected in the order test.
    h.start_year = 2025, h.start_day = 172, h.start_msec = 48824000;
    h.end_year = 2025, h.end_day = 172, h.end_msec = 48900000;
    qc::Station station;  // none named
    qc::BandTable bands;
    bands.path = "bands.csv";
    // The comma joins both assignments into one loop body. Centres run from 0.4125 for the first
    // band in steps of 0.05, so no two bands share one.
    for (int b = 0; b < qc::kBands; ++b) bands.centre_um[b] = 0.4125 + 0.05 * b, bands.width_um[b] = 0.0215;
    return qc::build_product_metadata(o, h, station, bands);
}

// Value of pixel j of line i in field f (bands 0..7, then the 6 geometry
// fields), exact in float.
float value(int i, int j, int f) { return static_cast<float>(i * 64 + j) + 0.25f * static_cast<float>(f); }

// Owns the arrays that a ProductScan merely points into, so it has to outlive the call that is
// given the scan. Both float arrays hold whole rows of npix values one after another: a row per
// band in rad, a row per geometry field in geo.
struct ScanData {
    std::vector<float> rad, geo;
    std::vector<int16_t> flags;
};

ScanData scan_data(int i, int npix)
{
    ScanData d;
    for (int f = 0; f < qc::kBands; ++f)
        for (int j = 0; j < npix; ++j) d.rad.push_back(value(i, j, f));
    for (int g = 0; g < qc::kGeoFields; ++g)
        for (int j = 0; j < npix; ++j) d.geo.push_back(value(i, j, qc::kBands + g));
    for (int j = 0; j < npix; ++j) d.flags.push_back(static_cast<int16_t>((i + j) % 3 == 0 ? 256 | 2 : 2));
    return d;
}

// Builds line i entirely from its number, so a test can work out what the file should hold without
// keeping the input. The result is the writer's own: a block that is ready to be compressed and
// stored, or null. Callers may ignore it and leave the block to close().
qc::ProductWriter::Block *write_line(qc::ProductWriter &w, int i, int npix)
{
    // These arrays are gone when the function returns, so the writer cannot go on using the scan's
    // pointers after its write_line call.
    ScanData d = scan_data(i, npix);
    qc::ProductScan s;
    s.radiance = d.rad.data();
    // The band rows lie back to back, so the distance from one band to the next is npix elements
    // and band b starts at element b * npix.
    s.radiance_row_stride = npix;
    const float *g = d.geo.data();
    const size_t n = static_cast<size_t>(npix);
    // The offsets follow the push order in scan_data and the order of geo_names in the first test.
    // Swapping two fields in one place alone would make latitude and longitude, say, fail their
    // comparison.
    s.lat = g, s.lon = g + n, s.sol_zen = g + 2 * n, s.sol_azi = g + 3 * n, s.sen_zen = g + 4 * n,
    s.sen_azi = g + 5 * n;
    s.pixel_flags = d.flags.data();
    s.time = 48824.0 + i / 6.0;
    s.mirror_side = static_cast<int16_t>(i % 2);
    // Steps of 1/64, 1/32 and 1 are exact in binary, and these sums also fit a float exactly.
    // Reading them back as float therefore loses nothing and the test can compare with equality.
    s.sat_lat = 40.125 - i / 64.0, s.sat_lon = -38.5 + i / 32.0, s.sat_alt = 719250.0 + i;
    s.quality = static_cast<uint32_t>(i * 37 % 2048);
    s.calibration_status = i % 5 == 0 ? qc::kCalibrationNotRun : -(i % 7);
    return w.write_line(i, s);
}

// What the program does with a full block: its chunks compressed on
// threads of their own, then stored.
void compress_and_store(qc::ProductWriter &w, qc::ProductWriter::Block *b)
{
    // Each job works on the same block under its own number, so the block pointer and the number
    // are captured by value; capturing job by reference would let a thread see a later number. The
    // joins have to come before store(), which needs the results of all the jobs.
    std::vector<std::thread> jobs;
    for (int job = 0; job < w.compress_jobs(); ++job) jobs.emplace_back([&w, b, job] { w.compress(b, job); });
    for (std::thread &t : jobs) t.join();
    w.store(b);
}

// Writes the same scene in seven combinations of line order, compression level and way of storing,
// then reads back the whole file each time. The expected content depends on the line number alone,
// so it is the same for all of them.
TEST(ProductWriter, ScansWrittenInAnyOrderLandOnTheirOwnLines)
{
    // 130 lines are two full 64-line chunks and a partial one.
    const int nscans = 130, npix = 7;
    std::vector<int> ascending(nscans);
    for (int i = 0; i < nscans; ++i) ascending[i] = i;
    std::vector<int> descending(ascending.rbegin(), ascending.rend());
    std::vector<int> interleaved;  // even lines, then odd ones: every chunk is left and re-entered
    for (int i = 0; i < nscans; i += 2) interleaved.push_back(i);
    for (int i = 1; i < nscans; i += 2) interleaved.push_back(i);
    std::vector<int> shuffled = ascending;
    // A fixed seed gives the same permutation on each run with the same C library, so a failure
    // can be repeated.
    std::srand(2385);
    // Fisher-Yates shuffle from the end: position i is swapped with one in 0..i, itself included,
    // so each line stays in the list exactly once. A repeated line would make the writer throw.
    for (int i = nscans - 1; i > 0; --i) std::swap(shuffled[i], shuffled[std::rand() % (i + 1)]);
    // Blocks stored as they fill (the program's way, compressed on
    // threads), or all left to close().
    const struct {
        const char *name;
        // A reference to one of the vectors above, not a copy, so those must live as long as the
        // cases do.
        const std::vector<int> &order;
        int deflate;
        bool store_when_full;
    } cases[] = {{"ascending", ascending, 1, false},   {"descending", descending, 0, false},
                 {"interleaved", interleaved, 1, false}, {"shuffled", shuffled, 4, false},
                 {"ascending-stored", ascending, 1, true}, {"descending-stored", descending, 0, true},
                 {"shuffled-stored", shuffled, 9, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path(std::string("order-") + c.name);
        {
            // The inner scope ends the writer's life before the file is opened for reading.
            qc::ProductWriter w(path, standard_metadata(nscans, npix), c.deflate);
            for (int i : c.order) {
                // A non-null result is a block that can be stored now. In the cases with
                // store_when_full unset it is dropped here, and close() has to write it.
                qc::ProductWriter::Block *b = write_line(w, i, npix);
                if (b && c.store_when_full) compress_and_store(w, b);
            }
            w.close();
        }
        int nc;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
        const char *geo_names[qc::kGeoFields] = {"latitude",           "longitude",           "solar_zenith_angle",
                                                 "solar_azimuth_angle", "sensor_zenith_angle", "sensor_azimuth_angle"};
        std::vector<float> got(static_cast<size_t>(nscans) * npix);
        // One index runs over bands and geometry, the same f that value() takes: 0 is
        // radiance_band1, 7 is radiance_band8, 8 is latitude and 9 is longitude.
        for (int f = 0; f < qc::kBands + qc::kGeoFields; ++f) {
            std::string name = f < qc::kBands ? "radiance_band" + std::to_string(f + 1) : geo_names[f - qc::kBands];
            SCOPED_TRACE(name);
            int var;
            ASSERT_EQ(nc_inq_varid(nc, name.c_str(), &var), NC_NOERR);
            ASSERT_EQ(nc_get_var_float(nc, var, got.data()), NC_NOERR);
            // Mismatches are counted and judged once per variable, so a misplaced chunk gives one
            // message rather than up to 910, one for each pixel. The comparison binds tighter than
            // +=, so each mismatch adds 1.
            int bad = 0;
            for (int i = 0; i < nscans; ++i)
                for (int j = 0; j < npix; ++j) bad += got[static_cast<size_t>(i) * npix + j] != value(i, j, f);
            EXPECT_EQ(bad, 0);
        }
        int var;
        std::vector<unsigned char> flags(static_cast<size_t>(nscans) * npix);
        ASSERT_EQ(nc_inq_varid(nc, "stray_light_flag", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_uchar(nc, var, flags.data()), NC_NOERR);
        std::vector<double> times(nscans);
        ASSERT_EQ(nc_inq_varid(nc, "scan_time", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_double(nc, var, times.data()), NC_NOERR);
        std::vector<signed char> sides(nscans);
        ASSERT_EQ(nc_inq_varid(nc, "mirror_side", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_schar(nc, var, sides.data()), NC_NOERR);
        std::vector<float> sat[3];
        const char *sat_names[3] = {"satellite_latitude", "satellite_longitude", "satellite_altitude"};
        for (int k = 0; k < 3; ++k) {
            sat[k].resize(nscans);
            ASSERT_EQ(nc_inq_varid(nc, sat_names[k], &var), NC_NOERR);
            ASSERT_EQ(nc_get_var_float(nc, var, sat[k].data()), NC_NOERR);
        }
        std::vector<int> quality(nscans), cal_status(nscans);
        ASSERT_EQ(nc_inq_varid(nc, "scan_quality", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_int(nc, var, quality.data()), NC_NOERR);
        ASSERT_EQ(nc_inq_varid(nc, "calibration_status", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_int(nc, var, cal_status.data()), NC_NOERR);
        // The scan coordinate: nominal times in seconds since 1970 from the
        // scene's start, 2025-06-21 (1750464000) at 48824 s, to its end 76 s
        // later, in equal steps.
        std::vector<double> lines(nscans);
        std::vector<int> pixels(npix);
        ASSERT_EQ(nc_inq_varid(nc, "scan", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_double(nc, var, lines.data()), NC_NOERR);
        // The two start out different so that they cannot agree by accident. netCDF reports -1
        // when a file has no unlimited dimension, and that can never equal a real dimension id.
        int unlimited = -1, scan_dim = -2;
        ASSERT_EQ(nc_inq_unlimdim(nc, &unlimited), NC_NOERR);
        ASSERT_EQ(nc_inq_dimid(nc, "scan", &scan_dim), NC_NOERR);
        EXPECT_EQ(unlimited, scan_dim);
        ASSERT_EQ(nc_inq_varid(nc, "pixel", &var), NC_NOERR);
        ASSERT_EQ(nc_get_var_int(nc, var, pixels.data()), NC_NOERR);
        int bad = 0;
        for (int j = 0; j < npix; ++j) bad += pixels[j] != 147 + 4 * j;  // GAC: first pixel 147, step 4
        for (int i = 0; i < nscans; ++i) {
            bad += times[i] != 48824.0 + i / 6.0;
            bad += sides[i] != i % 2;
            bad += lines[i] != 1750464000.0 + 48824.0 + i * (76.0 / (nscans - 1));
            bad += quality[i] != i * 37 % 2048;
            bad += cal_status[i] != (i % 5 == 0 ? qc::kCalibrationNotRun : -(i % 7));
            bad += sat[0][i] != static_cast<float>(40.125 - i / 64.0);
            bad += sat[1][i] != static_cast<float>(-38.5 + i / 32.0);
            bad += sat[2][i] != static_cast<float>(719250.0 + i);
            for (int j = 0; j < npix; ++j) bad += flags[static_cast<size_t>(i) * npix + j] != ((i + j) % 3 == 0);
        }
        EXPECT_EQ(bad, 0);
        nc_close(nc);
        std::remove(path.c_str());
    }
}

// Every described attribute, of every value type, read back with its type,
// its values converted as described, and in the order described.
TEST(ProductWriter, DefinesExactlyWhatTheDescriptionHolds)
{
    // Compares the file with the description itself rather than with a list of names, so a
    // variable or attribute added to build_product_metadata is covered without touching this test.
    const int nscans = 3, npix = 4;
    qc::ProductMetadata meta = standard_metadata(nscans, npix);
    using qc::Attribute;
    using qc::ValueType;
    // The values are chosen to betray a wrong type: 200 does not fit a signed byte, -70000 does
    // not fit 16 bits, 2.385 is not exact in float, and -1e300 is far outside float. The last text
    // holds characters beyond ASCII.
    const std::vector<Attribute> extra = {
        qc::number_attribute("b", ValueType::kByte, {-3, 7}),
        qc::number_attribute("ub", ValueType::kUByte, {200}),
        qc::number_attribute("i", ValueType::kInt, {-70000, 2}),
        qc::number_attribute("f", ValueType::kFloat, {2.385}),
        qc::number_attribute("d", ValueType::kDouble, {2.385, -1e300}),
        qc::text_attribute("t", "some text"),
        qc::text_attribute("u", "0.67\u00a0\u00b5m, Z\u00fcrich"),
    };
    meta.global.insert(meta.global.end(), extra.begin(), extra.end());
    // The same list goes behind the attributes of the first variable, so that both the file's
    // attributes and a variable's pass through each value type.
    meta.variables[0].attributes.insert(meta.variables[0].attributes.end(), extra.begin(), extra.end());
    const std::string path = temp_path("described");
    // Attributes known only at the end are added when the file is closed.
    const std::vector<Attribute> late = {qc::number_attribute("geospatial_lat_min", ValueType::kFloat, {-12.75}),
                                         qc::text_attribute("late_text", "after the last scan")};
    {
        qc::ProductWriter w(path, meta, 1);
        for (int i = 0; i < nscans; ++i) write_line(w, i, npix);
        w.close(late);
    }
    // Added to the expectation only after the writer was built from the shorter description. The
    // check below thus demands that late attributes come after the global ones defined at the
    // start.
    meta.global.insert(meta.global.end(), late.begin(), late.end());
    int nc;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    // Runs for the file as a whole and for each variable. A failed ASSERT in here leaves the
    // lambda alone, so the remaining variables are still checked.
    auto check_attributes = [&](int var, const std::vector<Attribute> &want) {
        int natts = -1;
        ASSERT_EQ(nc_inq_varnatts(nc, var, &natts), NC_NOERR);
        // A fill value is an attribute of its own, before the described ones.
        int first = 0;
        char name[NC_MAX_NAME + 1];
        if (natts > 0 && nc_inq_attname(nc, var, 0, name) == NC_NOERR && std::string(name) == "_FillValue") first = 1;
        // Equal counts are required first, so an attribute that the description does not hold
        // fails here although the loop would never look at it.
        ASSERT_EQ(static_cast<size_t>(natts - first), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            const Attribute &a = want[k];
            SCOPED_TRACE(a.name);
            ASSERT_EQ(nc_inq_attname(nc, var, static_cast<int>(k) + first, name), NC_NOERR);
            EXPECT_EQ(a.name, name);
            nc_type t;
            size_t len;
            ASSERT_EQ(nc_inq_att(nc, var, a.name.c_str(), &t, &len), NC_NOERR);
            if (a.type == ValueType::kText) {
                // ASCII as characters, anything else as one UTF-8 string.
                const bool ascii = std::all_of(a.text.begin(), a.text.end(), [](char c) { return (c & 0x80) == 0; });
                std::string s;
                if (ascii) {
                    EXPECT_EQ(t, NC_CHAR);
                    // nc_get_att_text fills exactly len characters and adds no terminator, so the
                    // string gets its full size beforehand.
                    s.assign(len, '\0');
                    nc_get_att_text(nc, var, a.name.c_str(), &s[0]);
                } else {
                    EXPECT_EQ(t, NC_STRING);
                    EXPECT_EQ(len, 1u);
                    char *p = nullptr;
                    // The library allocates the string. It is copied into s before nc_free_string
                    // releases it, and the comparison below uses the copy.
                    ASSERT_EQ(nc_get_att_string(nc, var, a.name.c_str(), &p), NC_NOERR);
                    s = p;
                    nc_free_string(1, &p);
                }
                EXPECT_EQ(s, a.text);
                continue;
            }
            // Indexed by the enum's number, so the entries must keep the order of ValueType. Text
            // has left the loop by then; a new numeric type needs its own entry here.
            const nc_type want_type[] = {NC_BYTE, NC_UBYTE, NC_INT, NC_FLOAT, NC_DOUBLE};
            EXPECT_EQ(t, want_type[static_cast<int>(a.type)]);
            ASSERT_EQ(len, a.values.size());
            std::vector<double> got(len);
            ASSERT_EQ(nc_get_att_double(nc, var, a.name.c_str(), got.data()), NC_NOERR);
            for (size_t v = 0; v < len; ++v) {
                // A float attribute comes back as the nearest float widened to double, which for
                // 2.385 differs from the double 2.385. The wanted value is narrowed the same way
                // before the exact comparison.
                double want_v = a.type == ValueType::kFloat ? static_cast<float>(a.values[v]) : a.values[v];
                EXPECT_EQ(got[v], want_v);
            }
        }
    };
    check_attributes(NC_GLOBAL, meta.global);
    int nvars = -1;
    ASSERT_EQ(nc_inq_nvars(nc, &nvars), NC_NOERR);
    ASSERT_EQ(static_cast<size_t>(nvars), meta.variables.size());
    // netCDF numbers variables from 0 in the order they were defined, so the same v indexes file
    // and description, and the name check also proves the order.
    for (int v = 0; v < nvars; ++v) {
        const qc::Variable &want = meta.variables[static_cast<size_t>(v)];
        SCOPED_TRACE(want.name);
        char name[NC_MAX_NAME + 1];
        int ndims;
        nc_type t;
        ASSERT_EQ(nc_inq_var(nc, v, name, &t, &ndims, nullptr, nullptr), NC_NOERR);
        EXPECT_EQ(want.name, name);
        EXPECT_EQ(ndims, want.shape == qc::Shape::kScanPixel ? 2 : 1);
        int no_fill = 1;
        float fill = 0;
        if (want.type == ValueType::kFloat) {
            ASSERT_EQ(nc_inq_var_fill(nc, v, &no_fill, &fill), NC_NOERR);
            EXPECT_EQ(no_fill, 0);
            if (want.has_fill) {
                const float f = static_cast<float>(want.fill);
                // Compared bit by bit because a NaN fill value is not equal to itself.
                EXPECT_EQ(std::memcmp(&fill, &f, sizeof f), 0) << fill << " for " << f;
            }
        }
        check_attributes(v, want.attributes);
    }
    nc_close(nc);
    std::remove(path.c_str());
}

// Text from a scene is not to be trusted: bytes that are not UTF-8 and
// control characters (but tab and line feed) become U+FFFD, and the text,
// no longer ASCII, is one UTF-8 string attribute.
TEST(ProductWriter, TextThatIsNotUtf8IsRepairedAndWrittenAsAString)
{
    const int nscans = 2, npix = 3;
    qc::ProductMetadata meta = standard_metadata(nscans, npix);
    // Each byte that cannot be decoded gives one U+FFFD of its own: the two-byte overlong slash
    // gives two, the three-byte surrogate three. The overlong literals are split before the b
    // because a hex escape swallows every hex digit that follows it.
    const struct {
        const char *name;
        std::string given, written;
    } cases[] = {
        {"latin1", "Z\xfcrich", "Z\xef\xbf\xbdrich"},
        {"cut_sequence", "ab\xc3", "ab\xef\xbf\xbd"},
        {"overlong_slash", "a\xc0\xaf" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"escape_and_bell", "run\x1b[2J\x07 done\tok\nnext", "run\xef\xbf\xbd[2J\xef\xbf\xbd done\tok\nnext"},
        {"valid", "0.67\xc2\xa0\xc2\xb5m", "0.67\xc2\xa0\xc2\xb5m"},
    };
    for (const auto &c : cases) meta.global.push_back(qc::text_attribute(std::string("t_") + c.name, c.given));
    const std::string path = temp_path("repaired");
    {
        qc::ProductWriter w(path, meta, 1);
        for (int i = 0; i < nscans; ++i) write_line(w, i, npix);
        w.close();
    }
    int nc;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("t_") + c.name;
        nc_type t;
        size_t len;
        ASSERT_EQ(nc_inq_att(nc, NC_GLOBAL, name.c_str(), &t, &len), NC_NOERR);
        // This holds for escape_and_bell too: its input is pure ASCII, but the replacement
        // characters are not. It is an ASSERT because the string read below needs this type.
        ASSERT_EQ(t, NC_STRING);
        char *p = nullptr;
        ASSERT_EQ(nc_get_att_string(nc, NC_GLOBAL, name.c_str(), &p), NC_NOERR);
        EXPECT_EQ(std::string(p), c.written);
        nc_free_string(1, &p);
    }
    nc_close(nc);
    std::remove(path.c_str());
}

// A case spoils either the description before the writer is built or the sequence of writes after
// it. Where writes is null nothing but the constructor can raise the expected error, so a bad
// description has to be refused there.
TEST(ProductWriter, RefusesDescriptionsItCannotFillAndLinesRepeated)
{
    // Constant-initialised ints, so the lambdas below can use them without a capture.
    const int nscans = 3, npix = 4;
    const struct {
        const char *name;
        // Several changes go by position and rely on the order of the described variables: the
        // bands, the geometry fields starting with latitude, then stray_light_flag, with pixel
        // last.
        std::function<void(qc::ProductMetadata &)> change;  // of the description
        std::function<void(qc::ProductWriter &)> writes;
        int code;
        const char *message;
    } cases[] = {
        {"no latitude", [](qc::ProductMetadata &m) { m.variables.erase(m.variables.begin() + qc::kBands); }, nullptr,
         qc::kExitInternal, "lacks a variable"},
        {"radiance as bytes", [](qc::ProductMetadata &m) { m.variables[2].type = qc::ValueType::kByte; }, nullptr,
         qc::kExitInternal, "variable radiance_band3 has the wrong shape or type"},
        {"per-scan flag", [](qc::ProductMetadata &m) { m.variables[qc::kBands + qc::kGeoFields].shape = qc::Shape::kScan; },
         nullptr, qc::kExitInternal, "variable stray_light_flag has the wrong shape or type"},
        {"no satellite height",
         [](qc::ProductMetadata &m) {
             for (auto v = m.variables.begin(); v != m.variables.end(); ++v)
                 if (v->name == "satellite_altitude") {
                     // Erasing invalidates the iterator, so the loop has to end right here.
                     m.variables.erase(v);
                     break;
                 }
         },
         nullptr, qc::kExitInternal, "lacks a variable"},
        {"pixel numbers per scan", [](qc::ProductMetadata &m) { m.variables.back().shape = qc::Shape::kScan; },
         nullptr, qc::kExitInternal, "variable pixel has the wrong shape or type"},
        {"line twice", nullptr,
         [](qc::ProductWriter &w) {
             write_line(w, 1, npix);
             write_line(w, 1, npix);
         },
         qc::kExitLibrary, "handed back scan 1 twice"},
        {"line outside", nullptr, [](qc::ProductWriter &w) { write_line(w, nscans, npix); }, qc::kExitLibrary,
         "handed back line 3, outside the scene's 0..2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qc::ProductMetadata meta = standard_metadata(nscans, npix);
        if (c.change) c.change(meta);
        const std::string path = temp_path("refused");
        try {
            qc::ProductWriter w(path, meta, 1);
            if (c.writes) c.writes(w);
            // Reached when neither the constructor nor the writes threw, which is itself the
            // failure.
            ADD_FAILURE() << "no error";
        } catch (const qc::Error &e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        std::remove(path.c_str());
    }
}

// A line the pipeline lost keeps its row: fill values, no time, the
// never_written bit; the lines around it are as written.
TEST(ProductWriter, ALineNeverWrittenIsFilledAndFlagged)
{
    const int nscans = 3, npix = 5;
    const std::string path = temp_path("lost");
    {
        qc::ProductWriter w(path, standard_metadata(nscans, npix), 1);
        write_line(w, 0, npix);
        write_line(w, 2, npix);
        EXPECT_EQ(w.close(), 1);
    }
    int nc, var;
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &nc), NC_NOERR);
    std::vector<float> rad(nscans * npix), lat(nscans * npix);
    std::vector<double> times(nscans);
    std::vector<int> quality(nscans), cal_status(nscans);
    ASSERT_EQ(nc_inq_varid(nc, "radiance_band4", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_float(nc, var, rad.data()), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "latitude", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_float(nc, var, lat.data()), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "scan_time", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_double(nc, var, times.data()), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "scan_quality", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_int(nc, var, quality.data()), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(nc, "calibration_status", &var), NC_NOERR);
    ASSERT_EQ(nc_get_var_int(nc, var, cal_status.data()), NC_NOERR);
    nc_close(nc);
    std::remove(path.c_str());
    // The neighbours share a chunk with the lost line, so this shows that filling its row leaves
    // theirs alone. Band 4 is field 3 of value().
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(quality[i], i * 37 % 2048);
        EXPECT_EQ(times[i], 48824.0 + i / 6.0);
        for (int j = 0; j < npix; ++j) EXPECT_EQ(rad[i * npix + j], value(i, j, 3));
    }
    EXPECT_EQ(quality[1], 512);  // never_written
    EXPECT_EQ(cal_status[1], qc::kCalibrationNotRun);
    EXPECT_TRUE(std::isnan(times[1]));
    for (int j = 0; j < npix; ++j) {
        // Radiances are filled with NaN but geometry with kNavFill, so the two need different
        // checks; an equality test would fail on NaN even when the fill is right.
        EXPECT_TRUE(std::isnan(rad[npix + j]));
        EXPECT_EQ(lat[npix + j], qc::kNavFill);
    }
}

}  // namespace
