/*
 * Builds the descriptive part of a Level-1B product: the global attributes, the list of variables
 * with their attributes, and the outline of the swath on the Earth. build_product_metadata() joins
 * the first two from the scene header, options, station, band table, time coverage and the pairs
 * that read_site_metadata() took from a text file. The outline is gathered apart:
 * SwathOutline::add() takes the navigated lines, and attributes() afterwards turns the kept edge
 * points into a ring that bounds_wkt() writes as text. Nothing here writes to the product; the
 * results are plain values handed back.
 */
#include "product_metadata.h"

#include "band_table.h"
#include "input_file.h"
#include "scan_quality.h"
#include "pipeline/station.h"

#include <quorvane.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

namespace quorvane::cli {
namespace {

// Calendar date of day-of-year `day` of `year`, plus `secs` seconds, ISO 8601.
std::string iso_time(int year, int day, double secs, bool date_only = false)
{
    // The month stays 0 (January) and timegm carries the excess days over: day 60 of 2001 is taken
    // as 60 January and comes out as 1 March. Seconds beyond 86400 carry into the next day in the
    // same way.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = day;
    // Floor, not truncation, keeps the fraction printed below from going negative: -0.5 s becomes
    // second -1 plus 0.5, that is 23:59:59.500 of the day before.
    tm.tm_sec = static_cast<int>(std::floor(secs));
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    char buf[64];
    if (date_only)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%06.3fZ", out.tm_year + 1900, out.tm_mon + 1,
                      out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec + (secs - std::floor(secs)));
    return buf;
}

// Seconds from 1970-01-01T00:00:00Z to the midnight that starts day-of-year `day` of `year`.
double day_origin(int year, int day)
{
    // Uses the same carry of days as iso_time(), so both agree on which midnight a day-of-year
    // means; day_origin(1970, 2) is 86400.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = day;
    return static_cast<double>(timegm(&tm));
}

// ISO 8601 duration of `secs` seconds, to the millisecond.
std::string iso_duration(double secs)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "PT%.3fS", secs);
    return buf;
}

// The part after the last slash, or the whole string if it has none. A path that ends in a slash
// gives an empty name, which the text() helper of global_attributes() then leaves out.
std::string basename_of(const std::string &p)
{
    size_t k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

std::string utc_now()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return stamp;
}

// Satpy's form of a band's wavelength, "centre µm (min-max µm)" with
// no-break spaces, which its CF reader parses back into a WavelengthRange.
std::string wavelength_text(double centre, double width)
{
    // Limits lie half the width to either side of the centre, to four significant digits: a centre
    // of 0.412 and a width of 0.02 give 0.412 with (0.402-0.422).
    const char *nbsp = "\u00a0";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.4g%sµm%s(%.4g-%.4g%sµm)", centre, nbsp, nbsp, centre - width / 2,
                  centre + width / 2, nbsp);
    return buf;
}

// Collects texts and numbers in two lists and joins them at the end, so the calls below may mix
// both kinds without changing the grouping in the result.
std::vector<Attribute> global_attributes(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                         const BandTable &bands, const SiteMetadata &site,
                                         const TimeCoverage &coverage)
{
    // A calibration file given in o.cal wins over o.caltable, and the path, name and type recorded
    // below all follow this one choice.
    const bool legacy = !o.cal.empty();
    const std::string cal_path = legacy ? o.cal : o.caltable;
    // Text attributes come first, then the numbers, each in the order given.
    // Metadata the inputs do not give is left out, never written empty.
    std::vector<Attribute> texts, numbers;
    auto text = [&](const char *k, const std::string &v) {
        if (!v.empty()) texts.push_back(text_attribute(k, v));
    };
    auto num = [&](const char *k, double v, ValueType t) { numbers.push_back(number_attribute(k, t, {v})); };
    char version[64];
    std::snprintf(version, sizeof version, "quorvane %d.%d.%d", QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
                  QUORVANE_VERSION_PATCH);
    // Read once, so that the history line and date_created carry the same time.
    const std::string now = utc_now();
    // From the scans with a sound time: the header's times may be as wrong
    // as any scan's.
    const double day0 = day_origin(h.start_year, h.start_day);
    // Coverage times count in seconds from the midnight of the header's start day, hence the added
    // day0. Without known coverage the header's own milliseconds of the day serve.
    const double start = coverage.known ? day0 + coverage.start : day0 + h.start_msec / 1000.0;
    const double end = coverage.known ? day0 + coverage.end : day_origin(h.end_year, h.end_day) + h.end_msec / 1000.0;
    // Intervals, not scans: one less than the scans that the start and end were taken from, to
    // match the duration it divides below.
    const int steps = coverage.known ? coverage.scans - 1 : h.nscans - 1;
    // The scene's history first, then this run's line (CF: one line a step).
    std::string history = h.history;
    while (!history.empty() && (history.back() == '\n' || history.back() == ' ')) history.pop_back();
    // Trailing newlines and blanks were stripped first, so exactly one newline parts the old
    // history from the new line, and an empty history does not begin with a blank line.
    if (!history.empty()) history += '\n';
    history += now + ": " + (o.command_line.empty() ? std::string("quorvane process ") + o.scene : o.command_line) +
               " (" + version + ")";
    // The product's identifier is its scene's: the scene's file name, less
    // ".nc", with ".L1B".
    std::string id = basename_of(o.scene);
    // For example "dir/scene.nc" becomes "scene" here and "scene.L1B" on the next line. The size
    // test keeps a file named just ".nc" from being cut to nothing.
    if (id.size() > 3 && id.compare(id.size() - 3, 3, ".nc") == 0) id.resize(id.size() - 3);
    if (!id.empty()) id += ".L1B";
    text("title", "Level-1B radiances of an eight-band scanning radiometer");
    text("summary", "Top-of-atmosphere radiances of the eight bands (0.41 to 0.87 um) of a scanning radiometer, "
                    "calibrated and corrected for stray light and out-of-band response, with a stray-light flag, "
                    "geodetic latitude and longitude and solar and sensor angles for every pixel of a " +
                        h.data_type + " swath; processed from one Level-1A scene by quorvane.");
    text("keywords", "top-of-atmosphere radiance, visible, near infrared, ocean colour, radiometer, swath, Level-1B");
    text("id", id);
    text("quorvane_file_type", "quorvane Level-1B product");
    text("source", std::string(version) + " (libquorvane) from a Level-1A scene");
    text("history", history);
    text("date_created", now);
    text("processing_level", "L1B");
    // Cuts off the program name by its length, so this literal must stay equal to the start of the
    // format that filled version.
    text("product_version", std::string(version).substr(std::strlen("quorvane ")));
    text("cdm_data_type", "Swath");
    text("standard_name_vocabulary", "CF Standard Name Table v79");
    // Pushed without the test for emptiness that text() makes, since read_site_metadata() already
    // refuses a key without a value. The pairs keep the order of the file.
    for (const auto &[key, value] : site) texts.push_back(text_attribute(key, value));
    text("platform", h.platform_name);
    text("instrument", h.sensor);
    text("platform_name", h.platform_name);
    text("sensor", h.sensor);
    text("scene_file", basename_of(o.scene));
    text("calibration_file", basename_of(cal_path));
    text("calibration_path", cal_path);
    text("calibration_type", legacy ? "legacy calibration file" : "calibration table");
    text("band_table", basename_of(bands.path));
    // An empty source means that no station file was used. The product then says so in words and
    // gets no coordinates, rather than default numbers that would look like a real position.
    if (station.source.empty()) {
        text("station", "unknown (no station identification file)");
    } else {
        text("station", station.name);
        text("station_code", station.code);
        text("station_name", station.name);
        text("data_center", station.data_center);
        text("station_file", station.source);
        num("station_latitude", station.latitude, ValueType::kFloat);
        num("station_longitude", station.longitude, ValueType::kFloat);
    }
    text("data_type", h.data_type);
    text("time_coverage_start", iso_time(h.start_year, h.start_day, start - day0));
    // Also counted from the start day, since iso_time() carries over midnight: an end 86600 s
    // after that midnight prints as 00:03:20 of the next day.
    text("time_coverage_end", iso_time(h.start_year, h.start_day, end - day0));
    text("time_coverage_duration", iso_duration(end - start));
    // Left out for a single scan, where steps is 0 and the division would have no meaning.
    if (steps > 0) text("time_coverage_resolution", iso_duration((end - start) / steps));
    num("first_pixel", h.nsta, ValueType::kInt);
    num("pixel_step", h.ninc, ValueType::kInt);
    text("processing_order",
         "calibration; stray-light correction; out-of-band correction of each scan handed back; navigation");
    num("stray_light_edge_frac", o.edge_frac, ValueType::kFloat);
    num("stray_light_bright_frac", o.bright_frac, ValueType::kFloat);
    num("stray_light_flag_distance", o.flag_dist, ValueType::kInt);
    num("out_of_band_band6_factor", o.band6_factor, ValueType::kFloat);

    // Conventions leads the list, ahead of the texts and numbers.
    std::vector<Attribute> all{text_attribute("Conventions", "CF-1.8, ACDD-1.3")};
    all.insert(all.end(), texts.begin(), texts.end());
    all.insert(all.end(), numbers.begin(), numbers.end());
    return all;
}

// Sets no fill value. Callers whose data can be missing set has_fill and fill on the result before
// adding it to the list.
Variable variable(const std::string &name, ValueType type, Shape shape, Content content, int index,
                  std::vector<Attribute> attributes)
{
    Variable v;
    v.name = name;
    v.type = type;
    v.shape = shape;
    v.content = content;
    v.index = index;
    v.attributes = std::move(attributes);
    return v;
}

// Describes the variables without holding their data. Content tells what a variable carries, and
// index which one of that kind it is: the band, the geometry field or the satellite coordinate. A
// new variable needs both set to match, as well as a shape.
std::vector<Variable> variables(const SceneHeader &h, const BandTable &bands)
{
    const auto text = text_attribute;
    const Shape image = Shape::kScanPixel, per_scan = Shape::kScan;
    std::vector<Variable> vars;
    const std::string coordinates = "scan_time latitude longitude";
    // Satpy's orbital_parameters, naming the per-scan variables that hold them.
    const std::string orbital = "{\"satellite_actual_latitude\": \"satellite_latitude\", "
                                "\"satellite_actual_longitude\": \"satellite_longitude\", "
                                "\"satellite_actual_altitude\": \"satellite_altitude\"}";
    for (int b = 0; b < kBands; ++b) {
        // Names and band_number count from 1 while the index passed on counts from 0:
        // radiance_band1 has index 0.
        const std::string n = std::to_string(b + 1);
        Variable v = variable("radiance_band" + n, ValueType::kFloat, image, Content::kRadiance, b,
                              {text("long_name", "top-of-atmosphere radiance, band " + n),
                               text("standard_name", "toa_outgoing_radiance_per_unit_wavelength"),
                               text("units", "mW cm-2 um-1 sr-1"),
                               number_attribute("band_number", ValueType::kInt, {b + 1.0}),
                               text("wavelength", wavelength_text(bands.centre_um[b], bands.width_um[b])),
                               number_attribute("central_wavelength", ValueType::kFloat, {bands.centre_um[b]}),
                               number_attribute("band_width", ValueType::kFloat, {bands.width_um[b]})});
        // Left out when the header gives no name, as in the global attributes.
        if (!h.platform_name.empty()) v.attributes.push_back(text("platform_name", h.platform_name));
        if (!h.sensor.empty()) v.attributes.push_back(text("sensor", h.sensor));
        v.attributes.push_back(text("coordinates", coordinates));
        v.attributes.push_back(text("ancillary_variables", "stray_light_flag"));
        v.attributes.push_back(text("orbital_parameters", orbital));
        v.attributes.push_back(text("comment", "_FillValue (NaN) where the calibration gave no finite radiance; "
                                               "central_wavelength and band_width in um"));
        // Non-finite radiances (from absurd calibration files) are declared
        // missing rather than left for readers to meet unannounced.
        v.has_fill = true;
        // NaN compares unequal to everything, itself included, so code that looks for this fill
        // value must test with isnan and not with ==.
        v.fill = std::numeric_limits<double>::quiet_NaN();
        vars.push_back(v);
    }
    // These names and the three tables after them run in parallel: entry g of each belongs to the
    // field stored as geometry index g. A change of order in one must be made in all, and the
    // tests on g and on v.index below count on latitude and longitude being the first two.
    static const char *const kNames[kGeoFields] = {"latitude", "longitude", "solar_zenith_angle",
                                                   "solar_azimuth_angle", "sensor_zenith_angle",
                                                   "sensor_azimuth_angle"};
    static const char *const kUnits[kGeoFields] = {"degrees_north", "degrees_east", "degree",
                                                   "degree", "degree", "degree"};
    static const char *const kLong[kGeoFields] = {"geodetic latitude", "longitude", "solar zenith angle",
                                                  "solar azimuth angle, clockwise from north", "sensor zenith angle",
                                                  "sensor azimuth angle, clockwise from north"};
    static const double kRange[kGeoFields][2] = {{-90, 90}, {-180, 180}, {0, 180}, {0, 360}, {0, 180}, {0, 360}};
    for (int g = 0; g < kGeoFields; ++g) {
        // The name serves as the CF standard_name as well, so renaming a field here changes both.
        Variable v = variable(kNames[g], ValueType::kFloat, image, Content::kGeometry, g,
                              {text("standard_name", kNames[g]), text("long_name", kLong[g]),
                               text("units", kUnits[g]),
                               number_attribute("valid_min", ValueType::kFloat, {kRange[g][0]}),
                               number_attribute("valid_max", ValueType::kFloat, {kRange[g][1]})});
        v.has_fill = true;
        // The same value that SwathOutline::add() compares latitudes with to skip pixels off the
        // Earth.
        v.fill = kNavFill;
        // Latitude and longitude are themselves the coordinates, so only the angles, from index 2
        // on, refer to them.
        if (g >= 2) v.attributes.push_back(text("coordinates", coordinates));
        v.attributes.push_back(text("comment", "_FillValue where the line of sight misses the Earth"));
        vars.push_back(v);
    }
    vars.push_back(variable(
        "stray_light_flag", ValueType::kUByte, image, Content::kStrayLightFlag, 0,
        {text("long_name", "stray-light flag: pixel within the flagging distance of a bright target"),
         text("standard_name", "status_flag"), number_attribute("flag_masks", ValueType::kUByte, {1}),
         text("flag_meanings", "stray_light"), number_attribute("valid_range", ValueType::kUByte, {0, 1}),
         text("coordinates", coordinates)}));
    {
        // Masks and meanings grow in step: bit k gives the mask 1 << k (1, 2, 4, ...) and the k-th
        // word of the list. CF splits flag_meanings at blanks, so a meaning must be one word,
        // joined by underscores, or the later words shift against their masks.
        std::vector<double> masks;
        std::string meanings;
        for (int k = 0; k < kQualityBits; ++k) {
            masks.push_back(static_cast<double>(1u << k));
            meanings += std::string(k ? " " : "") + quality_meaning(k);
        }
        vars.push_back(variable(
            "scan_quality", ValueType::kInt, per_scan, Content::kScanQuality, 0,
            {text("long_name", "scan quality: causes for which the scan is flagged, 0 for a sound scan"),
             text("standard_name", "status_flag"), number_attribute("flag_masks", ValueType::kInt, masks),
             text("flag_meanings", meanings), text("coordinates", "scan_time"),
             text("comment", "radiances are NaN where gain_code_out_of_range, tdi_code_unusable, "
                             "time_out_of_range, dark_restore_or_telemetry_not_finite, calibration_refused, "
                             "never_written or mirror_side_invalid is set; navigation is the fill value where "
                             "navigation_input_unsound, not_navigated or never_written is set")}));
        Variable cs = variable(
            "calibration_status", ValueType::kInt, per_scan, Content::kCalibrationStatus, 0,
            {text("long_name", "status the library's calibration returned for the scan, 0 calibrated"),
             text("coordinates", "scan_time"),
             text("comment", "_FillValue where the scan was not handed to the calibration")});
        // Keeps a scan that never reached the calibration apart from one with a status of 0, which
        // means calibrated.
        cs.has_fill = true;
        cs.fill = kCalibrationNotRun;
        vars.push_back(cs);
    }
    // Relative to the midnight of the scene's start day, unlike the variable "scan" further down,
    // which counts from 1970. The units text holds that date, so values stored here must be
    // counted from the same midnight.
    vars.push_back(variable(
        "scan_time", ValueType::kDouble, per_scan, Content::kScanTime, 0,
        {text("standard_name", "time"), text("long_name", "scan time"),
         text("units", "seconds since " + iso_time(h.start_year, h.start_day, 0, true) + " 00:00:00"),
         text("calendar", "standard")}));
    vars.push_back(variable("mirror_side", ValueType::kByte, per_scan, Content::kMirrorSide, 0,
                            {text("long_name", "mirror side (0 or 1)"), text("coordinates", "scan_time")}));
    // Not named latitude/longitude in units or standard name, so that no
    // reader takes them for the pixels' coordinates.
    vars.push_back(variable("satellite_latitude", ValueType::kFloat, per_scan, Content::kSatellite, 0,
                            {text("long_name", "geodetic latitude of the satellite's nadir point"),
                             text("units", "degree"), text("coordinates", "scan_time")}));
    vars.push_back(variable("satellite_longitude", ValueType::kFloat, per_scan, Content::kSatellite, 1,
                            {text("long_name", "longitude of the satellite's nadir point, -180..180"),
                             text("units", "degree"), text("coordinates", "scan_time")}));
    vars.push_back(variable("satellite_altitude", ValueType::kFloat, per_scan, Content::kSatellite, 2,
                            {text("long_name", "satellite height above the WGS84 ellipsoid"),
                             text("standard_name", "height_above_reference_ellipsoid"), text("units", "m"),
                             text("coordinates", "scan_time")}));
    // Coordinate variables of the two dimensions.  Their axis attributes
    // tell CF readers (GDAL among them) which dimension runs along the
    // image's rows and which along its columns.
    // The scan coordinate is the scan's nominal time on one scale for every
    // product (seconds since 1970, double: a microsecond's resolution), so
    // that consecutive granules order and join by it (xarray's combine by
    // coordinates, NCO's record concatenation).
    vars.push_back(variable("scan", ValueType::kDouble, per_scan, Content::kScanCoordinate, 0,
                            {text("standard_name", "time"),
                             text("long_name", "nominal time of the scan: the scene's start to its end in equal steps"),
                             text("units", "seconds since 1970-01-01 00:00:00"), text("calendar", "standard"),
                             text("axis", "Y")}));
    vars.push_back(variable("pixel", ValueType::kInt, Shape::kPixel, Content::kPixelNumber, 0,
                            {text("long_name", "pixel position in the full-resolution scan, 1-based"),
                             text("axis", "X")}));
    // ACDD's coverage_content_type of every variable, from what it holds.
    for (Variable &v : vars) {
        // This value stands for the mirror side and the satellite's position, whose cases below
        // only break. The switch has no default, which lets compilers warn when a new Content is
        // not listed.
        const char *type = "auxiliaryInformation";
        switch (v.content) {
        case Content::kRadiance: type = "physicalMeasurement"; break;
        // Index 0 and 1 are latitude and longitude; the angles after them only support the
        // measurement.
        case Content::kGeometry: type = v.index < 2 ? "coordinate" : "auxiliaryInformation"; break;
        case Content::kStrayLightFlag:
        case Content::kScanQuality:
        case Content::kCalibrationStatus: type = "qualityInformation"; break;
        case Content::kScanTime:
        case Content::kScanCoordinate:
        case Content::kPixelNumber: type = "coordinate"; break;
        case Content::kMirrorSide:
        case Content::kSatellite: break;
        }
        v.attributes.push_back(text("coverage_content_type", type));
    }
    return vars;
}

}  // namespace

Attribute text_attribute(const std::string &name, const std::string &v)
{
    Attribute a;
    a.name = name;
    a.type = ValueType::kText;
    a.text = v;
    return a;
}

Attribute number_attribute(const std::string &name, ValueType t, std::vector<double> v)
{
    Attribute a;
    a.name = name;
    a.type = t;
    a.values = std::move(v);
    return a;
}

// Takes the scan axis from the header's times even when coverage is known, while the time_coverage
// attributes prefer the coverage. The two can therefore differ for a scene with unsound scan
// times.
ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                       const BandTable &bands, const SiteMetadata &site,
                                       const TimeCoverage &coverage)
{
    ProductMetadata m;
    m.nscans = h.nscans;
    m.npix = h.npix;
    m.first_pixel = h.nsta;
    m.pixel_step = h.ninc;
    m.scan_start_unix = day_origin(h.start_year, h.start_day) + h.start_msec / 1000.0;
    const double end = day_origin(h.end_year, h.end_day) + h.end_msec / 1000.0;
    // n scans have n - 1 steps between them: 101 scans over 60 s give 0.6 s. A single scan gets 0
    // instead of a division by zero.
    m.scan_step = h.nscans > 1 ? (end - m.scan_start_unix) / (h.nscans - 1) : 0.0;
    m.global = global_attributes(o, h, station, bands, site, coverage);
    m.variables = variables(h, bands);
    return m;
}

// Walks the string one character at a time and decodes it, so that wrong encodings are refused
// along with control characters. An empty string passes.
bool printable_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // All ASCII controls are refused, tab and newline among them, and so is DEL.
            if (c < 0x20 || c == 0x7f) return false;
            ++i;
            continue;
        }
        // Length of the sequence by its first byte. The value 0 covers continuation bytes in first
        // place, 0xc0 and 0xc1, which could only begin overlong forms, and 0xf5 upwards, which lie
        // past the end of Unicode.
        const int len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // A sequence cut off by the end of the string is refused here, before the loop below would
        // read past it.
        if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
        // Keeps the payload bits of the first byte: 5, 4 or 3 of them for lengths 2, 3 and 4. For
        // the bytes c3 a9 this gives 3, and the loop then makes 3 << 6 | 0x29 = 0xe9, the letter
        // é.
        unsigned cp = c & (0xff >> (len + 1));
        for (int k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3f);
        }
        // Below 0xa0 in two bytes are the controls U+0080 to U+009F. The other bounds refuse
        // overlong forms, values past U+10FFFF and the surrogates, which UTF-8 does not allow.
        if ((len == 2 && cp < 0xa0) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

// Reads the whole file into memory under a size bound, then parses lines of the form key = value.
// The first problem ends the reading with an Error that names the file and, for a bad line, its
// number; no partial result comes back. An empty file gives an empty list.
SiteMetadata read_site_metadata(const std::string &path)
{
    auto refuse = [&](const std::string &why) { return Error(kExitMetadata, "metadata file " + path + ": " + why); };
    // Examined before it is opened: opening a FIFO would wait for a writer.
    require_regular_input("metadata file", path, kExitMetadata);
    // The pointer closes the file on the many paths that throw; it does not call fclose when the
    // open failed.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw refuse(std::string("cannot open: ") + std::strerror(errno));
    struct stat sb;
    // Asked again of the open file itself, since the path may have come to name something else
    // after the check above.
    if (fstat(fileno(f.get()), &sb) != 0) throw refuse(std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(sb.st_mode)) throw refuse("not a regular file");
    if (sb.st_size > kMaxSiteMetadataBytes)
        throw refuse(std::to_string(sb.st_size) + " bytes; a metadata file has at most " +
                     std::to_string(kMaxSiteMetadataBytes));
    // One byte more than the bound is asked for, so a file that grew since is seen.
    std::string text(static_cast<size_t>(kMaxSiteMetadataBytes) + 1, '\0');
    // Cuts the buffer down to the bytes really read, so its length now tells the size of the
    // content.
    text.resize(std::fread(&text[0], 1, text.size(), f.get()));
    // fread returns a short count both at the end of the file and on an error; only this test
    // tells them apart.
    if (std::ferror(f.get())) throw refuse(std::string("cannot be read: ") + std::strerror(errno));
    if (text.size() > static_cast<size_t>(kMaxSiteMetadataBytes)) throw refuse("grew past the bound while read");

    // Strips blanks, tabs and carriage returns at both ends, so files with CRLF line ends read
    // like the others. A string of nothing else becomes empty.
    auto trim = [](std::string s) {
        const char *ws = " \t\r";
        size_t a = s.find_first_not_of(ws);
        if (a == std::string::npos) return std::string();
        return s.substr(a, s.find_last_not_of(ws) - a + 1);
    };
    SiteMetadata out;
    size_t at = 0;
    // The number counts blank lines and comments too, so that messages agree with what an editor
    // shows.
    for (int number = 1; at < text.size(); ++number) {
        size_t nl = text.find('\n', at);
        // A last line without a newline ends at the end of the text; at then passes text.size()
        // and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = trim(text.substr(at, nl - at));
        at = nl + 1;
        // Tested after trimming, so an indented # also starts a comment. Further along a line the
        // sign is part of the value.
        if (line.empty() || line[0] == '#') continue;
        auto bad = [&](const std::string &why) { return refuse("line " + std::to_string(number) + ": " + why); };
        // Only the first = divides the line: "key = a=b" has the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) throw bad("not of the form key = value");
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (std::find_if(kSiteMetadataKeys, kSiteMetadataKeys + kSiteMetadataKeyCount,
                         [&](const char *k) { return key == k; }) == kSiteMetadataKeys + kSiteMetadataKeyCount) {
            std::string known;
            for (size_t k = 0; k < kSiteMetadataKeyCount; ++k) known += (k ? ", " : "") + std::string(kSiteMetadataKeys[k]);
            // A key that is not printable is shown as "?", so that its control characters do not
            // reach the user's terminal.
            throw bad("unknown key \"" + (printable_utf8(key) ? key : std::string("?")) + "\"; the keys are " + known);
        }
        for (const auto &kv : out)
            if (kv.first == key) throw bad("key " + key + " given twice");
        if (value.empty()) throw bad("key " + key + " has no value");
        if (value.size() > kMaxSiteValue)
            throw bad("value of " + key + " is " + std::to_string(value.size()) + " bytes; at most " +
                      std::to_string(kMaxSiteValue));
        if (!printable_utf8(value)) throw bad("value of " + key + " holds control characters or is not UTF-8 text");
        out.emplace_back(key, value);
    }
    return out;
}

namespace {

using Point = std::pair<double, double>;  // x: longitude, y: latitude

// The difference of two longitudes brought into -180..180.
double wrap(double d) { return d - 360.0 * std::round(d / 360.0); }

// The part of polygon `p` with x >= c (keep_above) or x <= c: one pass of
// Sutherland-Hodgman clipping.
std::vector<Point> clip(const std::vector<Point> &p, double c, bool keep_above)
{
    std::vector<Point> out;
    // A point on the line itself counts as inside for both directions, so neighbouring windows
    // share their common edge.
    auto inside = [&](const Point &q) { return keep_above ? q.first >= c : q.first <= c; };
    for (size_t i = 0; i < p.size(); ++i) {
        const Point &a = p[i], &b = p[(i + 1) % p.size()];
        if (inside(a)) out.push_back(a);
        // Where a side crosses the line, the crossing point is added by linear interpolation: from
        // (170, 10) to (190, 20) with c = 180 it is (180, 15). One end is inside and the other is
        // not, so their x values differ and the divisor is not zero.
        if (inside(a) != inside(b))
            out.push_back({c, a.second + (c - a.first) * (b.second - a.second) / (b.first - a.first)});
    }
    return out;
}

// Shoelace formula, in square degrees: positive when the points run counter-clockwise with east to
// the right and north up, negative when clockwise. The square (0,0), (1,0), (1,1), (0,1) gives 1.
double signed_area(const std::vector<Point> &p)
{
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Point &u = p[i], &v = p[(i + 1) % p.size()];
        a += u.first * v.second - v.first * u.second;
    }
    return a / 2;
}

}  // namespace

// Takes the ring as (latitude, longitude) pairs without repeating the first point, and returns an
// empty string for fewer than three points or when no piece has any area. Inside, Point holds the
// longitude first, so the two members change places on the way in and again in the output.
std::string bounds_wkt(const std::vector<std::pair<double, double>> &given)
{
    if (given.size() < 3) return {};
    std::vector<std::pair<double, double>> ring = given;
    const size_t n = ring.size();
    double winding = 0;
    // The steps in longitude add up to about 0 for a ring that encloses no pole and to 360 or -360
    // for one that goes round it: 0, 90, 180, -90 has four steps of 90. This takes neighbouring
    // points to be less than 180 degrees apart.
    for (size_t i = 0; i < n; ++i) winding += wrap(ring[(i + 1) % n].second - ring[i].second);
    const bool polar = std::fabs(winding) > 180;
    size_t start = 0;
    if (polar) {
        // Started where it crosses 180 degrees, the ring unwinds from one
        // side of the antimeridian to the other.
        for (size_t i = 0; i < n; ++i)
            if (std::fabs(ring[i].second - ring[(i + n - 1) % n].second) > 180) {
                // Point i lies just after the crossing. Once rotated to the front, it leaves the
                // crossing to the closing segment from last to first, which the polar branch below
                // works with.
                start = i;
                break;
            }
        std::rotate(ring.begin(), ring.begin() + static_cast<long>(start), ring.end());
    }
    // Longitudes unwound along the ring: continuous across 180 degrees.
    std::vector<Point> p;
    // Adds up wrapped steps from the first longitude, so 170, 175, -178 becomes 170, 175, 182. The
    // values may leave -180..180; the windows below bring them back.
    double x = ring[0].second;
    for (size_t i = 0; i < n; ++i) {
        if (i) x += wrap(ring[i].second - ring[i - 1].second);
        p.push_back({x, ring[i].first});
    }
    if (polar) {
        // The ring goes round a pole: the region is bounded by the ring and
        // the pole, drawn as the line of latitude 90 (or -90), from the
        // point where the closing segment crosses 180 degrees.
        double far = 0;
        for (const auto &q : ring)
            if (std::fabs(q.first) > std::fabs(far)) far = q.first;
        // The point farthest from the equator decides which pole the ring surrounds.
        const double pole = far >= 0 ? 90 : -90;
        const double d = wrap(ring[0].second - ring[n - 1].second);
        // For a last point at (80, 170) and a first one at (82, -170), d is 20 and the seam 180;
        // the crossing then has latitude 80 + 10 * 2 / 20 = 81.
        const double seam = d > 0 ? 180 : -180;  // in the last point's frame
        const double xa = ring[n - 1].second;
        const double lat = ring[n - 1].first + (seam - xa) * (ring[0].first - ring[n - 1].first) / d;
        // Both ends are worked out before the insertion, which would shift p[n - 1]. They lie one
        // full turn apart, so that the two sides running up to the pole fall on the same meridian.
        const double x_end = p[n - 1].first + (seam - xa), x_start = x_end - winding;
        p.insert(p.begin(), {x_start, lat});
        p.push_back({x_end, lat});
        p.push_back({x_end, pole});
        p.push_back({x_start, pole});
    }
    double lo = p[0].first, hi = p[0].first;
    for (const Point &q : p) lo = std::min(lo, q.first), hi = std::max(hi, q.first);
    // One piece per 360-degree window the unwound region reaches, each
    // brought back into -180..180.
    std::vector<std::vector<Point>> pieces;
    // Window k covers -180 + 360k to 180 + 360k. A region from 170 to 190 reaches windows 0 and 1
    // and is cut into two pieces at 180.
    for (long k = std::lround(std::floor((lo + 180) / 360)); k <= std::lround(std::floor((hi + 180) / 360)); ++k) {
        const double west = -180.0 + 360.0 * static_cast<double>(k);
        std::vector<Point> clipped = clip(clip(p, west, true), west + 360, false), piece;
        for (const Point &q : clipped)
            if (piece.empty() || q != piece.back()) piece.push_back(q);  // a vertex on the clipping line
        while (piece.size() > 1 && piece.front() == piece.back()) piece.pop_back();
        // Drops what is left where the region merely touches the edge of a window: a point or a
        // line without area.
        if (piece.size() < 3 || std::fabs(signed_area(piece)) < 1e-9) continue;
        // Undoes the window's offset: 190 in window 1 becomes -170.
        for (Point &q : piece) q.first -= 360.0 * static_cast<double>(k);
        if (signed_area(piece) < 0) std::reverse(piece.begin(), piece.end());  // counter-clockwise
        pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) return {};
    // One piece gives POLYGON ((...)), several give MULTIPOLYGON (((...)), ((...))); the brackets
    // in the loop below depend on the same test.
    std::string wkt = pieces.size() == 1 ? "POLYGON (" : "MULTIPOLYGON (";
    for (size_t n = 0; n < pieces.size(); ++n) {
        wkt += n ? ", " : "";
        wkt += pieces.size() == 1 ? "(" : "((";
        const std::vector<Point> &piece = pieces[n];
        for (size_t i = 0; i <= piece.size(); ++i) {
            const Point &q = piece[i % piece.size()];  // the first point again closes the ring
            char buf[64];
            // Latitude is written first, the axis order of EPSG:4326, which attributes() names as
            // the reference system.
            std::snprintf(buf, sizeof buf, "%s%.4f %.4f", i ? ", " : "", q.second, q.first);
            wkt += buf;
        }
        wkt += pieces.size() == 1 ? ")" : "))";
    }
    return wkt + ")";
}

// A line is thinned to roughly fifty points: 1285 pixels give a step of 26. The lower bound of 1
// keeps j % step_ valid for narrow swaths, and a negative nscans gives no edges instead of a huge
// size.
SwathOutline::SwathOutline(int nscans, int npix)
    : npix_(npix), step_(std::max(1, npix / 48)), edges_(static_cast<size_t>(std::max(nscans, 0)))
{
}

// Takes one navigated line of npix_ latitudes and longitudes and updates the extent, the line's
// two edge points and, if it is the outermost so far, the first or last row. Lines may come in any
// order, and a line number outside the swath is ignored.
void SwathOutline::add(int line, const float *lat, const float *lon)
{
    if (line < 0 || static_cast<size_t>(line) >= edges_.size()) return;
    Edge &e = edges_[static_cast<size_t>(line)];
    std::vector<float> row;  // the first and last pixels on the Earth and every step_-th between
    for (int j = 0; j < npix_; ++j) {
        // Pixels off the Earth count neither for the extent nor as edges, so an edge is the
        // outermost pixel that does see the Earth.
        if (lat[j] == kNavFill) continue;
        lat_min_ = std::min(lat_min_, lat[j]);
        lat_max_ = std::max(lat_max_, lat[j]);
        lon_min_ = std::min(lon_min_, lon[j]);
        lon_max_ = std::max(lon_max_, lon[j]);
        // The extent is kept on 0..360 as well as on -180..180; which one fits is known only when
        // the lines are in, so attributes() chooses.
        const float east = lon[j] < 0 ? lon[j] + 360.0f : lon[j];
        east_min_ = std::min(east_min_, east);
        east_max_ = std::max(east_max_, east);
        const bool first = !e.seen;
        if (first) {
            e.seen = true;
            e.lat[0] = lat[j], e.lon[0] = lon[j];
        }
        // Overwritten at each pixel on the Earth, so the last one remains.
        e.lat[1] = lat[j], e.lon[1] = lon[j];
        if (first || j % step_ == 0) row.insert(row.end(), {lat[j], lon[j]});
    }
    if (!e.seen) return;
    // Adds the line's last pixel unless the thinning already ended on it. The row is a flat list
    // of latitude and longitude in turn, hence the steps of two wherever it is read.
    if (row[row.size() - 2] != e.lat[1] || row.back() != e.lon[1]) row.insert(row.end(), {e.lat[1], e.lon[1]});
    // Compared by line number and not by order of arrival; a negative first_ or last_ means that
    // no line has been seen yet. Lines wholly off the Earth have returned above.
    if (first_ < 0 || line < first_) first_ = line, first_row_ = row;
    if (last_ < 0 || line > last_) last_ = line, last_row_ = row;
}

// To be called once the lines have been added. Without a single pixel on the Earth it returns
// nothing, so the product gets no extent rather than a made-up one.
std::vector<Attribute> SwathOutline::attributes() const
{
    if (first_ < 0) return {};
    // Across 180 degrees the longitudes span less on 0..360 than on
    // -180..180: then the extent runs east from lon_min past 180 to lon_max.
    float lon_min = lon_min_, lon_max = lon_max_;
    // For pixels from 170 across to -170 the spans are 340 and 20, so the extent becomes 170 to
    // -170. lon_min above lon_max is thus a valid result and marks a swath across the
    // antimeridian.
    if (east_max_ - east_min_ < lon_max_ - lon_min_) {
        lon_min = east_min_ > 180 ? east_min_ - 360 : east_min_;
        lon_max = east_max_ > 180 ? east_max_ - 360 : east_max_;
    }
    std::vector<Attribute> out = {number_attribute("geospatial_lat_min", ValueType::kFloat, {lat_min_}),
                                  number_attribute("geospatial_lat_max", ValueType::kFloat, {lat_max_}),
                                  number_attribute("geospatial_lon_min", ValueType::kFloat, {lon_min}),
                                  number_attribute("geospatial_lon_max", ValueType::kFloat, {lon_max}),
                                  text_attribute("geospatial_lat_units", "degrees_north"),
                                  text_attribute("geospatial_lon_units", "degrees_east")};
    // The outline: the first line on the Earth, the last pixels on the Earth
    // of the lines after it, the last line backwards and the first pixels
    // back up; about a hundred points along each side.
    std::vector<std::pair<double, double>> ring;
    for (size_t k = 0; k + 1 < first_row_.size(); k += 2) ring.push_back({first_row_[k], first_row_[k + 1]});
    std::vector<int> lines;
    // Strictly between the first and last lines, whose thinned rows enter the ring in full, and
    // without the lines that never saw the Earth.
    for (int i = first_ + 1; i < last_; ++i)
        if (edges_[static_cast<size_t>(i)].seen) lines.push_back(i);
    // Rounded down, so 450 lines give a step of 4 and 113 points a side, while up to 199 lines are
    // taken whole.
    const size_t every = std::max<size_t>(1, lines.size() / 100);
    std::vector<int> along;
    for (size_t k = 0; k < lines.size(); k += every) along.push_back(lines[k]);
    for (int i : along) ring.push_back({edges_[static_cast<size_t>(i)].lat[1], edges_[static_cast<size_t>(i)].lon[1]});
    // With a single line on the Earth the way back would only repeat the points of the way out, so
    // it is left out.
    if (last_ != first_)
        for (size_t k = last_row_.size(); k >= 2; k -= 2) ring.push_back({last_row_[k - 2], last_row_[k - 1]});
    // Backwards, to run on from the start of the last row to the start of the first; in the other
    // direction the outline would cross itself.
    for (auto i = along.rbegin(); i != along.rend(); ++i)
        ring.push_back({edges_[static_cast<size_t>(*i)].lat[0], edges_[static_cast<size_t>(*i)].lon[0]});
    const std::string wkt = bounds_wkt(ring);
    // An outline without area gives no text; the minimum and maximum values are still returned.
    if (!wkt.empty()) {
        out.push_back(text_attribute("geospatial_bounds", wkt));
        out.push_back(text_attribute("geospatial_bounds_crs", "EPSG:4326"));
    }
    return out;
}

// Joins the arguments with blanks and quotes those a shell would not take literally, so that the
// line can be pasted back into one.
std::string command_line(int argc, char **argv)
{
    std::string out;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // An empty argument counts as not plain and is written as '', or it would vanish from the
        // line.
        bool plain = !a.empty();
        for (char c : a)
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("-_./=:,+@%").find(c) == std::string::npos)
                plain = false;
        if (i) out += ' ';
        if (plain) {
            out += a;
        } else {
            // Single quotes keep everything but a single quote, written '\''.
            out += '\'';
            // The quote is closed, an escaped quote added and the quoting opened again: it's
            // becomes 'it'\''s'.
            for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            out += '\'';
        }
    }
    return out;
}

}  // namespace quorvane::cli
