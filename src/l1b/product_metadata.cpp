#include "product_metadata.h"

#include "band_table.h"
#include "scan_quality.h"
#include "pipeline/station.h"

#include <quorvane.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

namespace quorvane::cli {
namespace {

// Calendar date of day-of-year `day` of `year`, plus `secs` seconds, ISO 8601.
std::string iso_time(int year, int day, double secs, bool date_only = false)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = day;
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
    const char *nbsp = "\u00a0";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.4g%sµm%s(%.4g-%.4g%sµm)", centre, nbsp, nbsp, centre - width / 2,
                  centre + width / 2, nbsp);
    return buf;
}

std::vector<Attribute> global_attributes(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                         const BandTable &bands, const TimeCoverage &coverage)
{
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
    const std::string now = utc_now();
    text("title", "Level-1B radiances of an eight-band scanning radiometer");
    text("quorvane_file_type", "quorvane Level-1B product");
    text("source", std::string(version) + " (libquorvane) from a Level-1A scene");
    text("history", now + ": " + (o.command_line.empty() ? std::string("quorvane process ") + o.scene : o.command_line) +
                        " (" + version + ")");
    text("date_created", now);
    text("processing_level", "L1B");
    text("platform", h.platform_name);
    text("instrument", h.sensor);
    text("platform_name", h.platform_name);
    text("sensor", h.sensor);
    text("scene_file", basename_of(o.scene));
    text("calibration_file", basename_of(cal_path));
    text("calibration_path", cal_path);
    text("calibration_type", legacy ? "legacy calibration file" : "calibration table");
    text("band_table", basename_of(bands.path));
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
    // From the scans with a sound time: the header's times may be as wrong
    // as any scan's.
    if (coverage.known) {
        text("time_coverage_start", iso_time(h.start_year, h.start_day, coverage.start));
        text("time_coverage_end", iso_time(h.start_year, h.start_day, coverage.end));
    } else {
        text("time_coverage_start", iso_time(h.start_year, h.start_day, h.start_msec / 1000.0));
        text("time_coverage_end", iso_time(h.end_year, h.end_day, h.end_msec / 1000.0));
    }
    num("first_pixel", h.nsta, ValueType::kInt);
    num("pixel_step", h.ninc, ValueType::kInt);
    text("processing_order",
         "calibration; stray-light correction; out-of-band correction of each scan handed back; navigation");
    num("stray_light_edge_frac", o.edge_frac, ValueType::kFloat);
    num("stray_light_bright_frac", o.bright_frac, ValueType::kFloat);
    num("stray_light_flag_distance", o.flag_dist, ValueType::kInt);
    num("out_of_band_band6_factor", o.band6_factor, ValueType::kFloat);

    std::vector<Attribute> all{text_attribute("Conventions", "CF-1.8, ACDD-1.3")};
    all.insert(all.end(), texts.begin(), texts.end());
    all.insert(all.end(), numbers.begin(), numbers.end());
    return all;
}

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
        const std::string n = std::to_string(b + 1);
        Variable v = variable("radiance_band" + n, ValueType::kFloat, image, Content::kRadiance, b,
                              {text("long_name", "top-of-atmosphere radiance, band " + n),
                               text("standard_name", "toa_outgoing_radiance_per_unit_wavelength"),
                               text("units", "mW cm-2 um-1 sr-1"),
                               number_attribute("band_number", ValueType::kInt, {b + 1.0}),
                               text("wavelength", wavelength_text(bands.centre_um[b], bands.width_um[b])),
                               number_attribute("central_wavelength", ValueType::kFloat, {bands.centre_um[b]}),
                               number_attribute("band_width", ValueType::kFloat, {bands.width_um[b]})});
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
        v.fill = std::numeric_limits<double>::quiet_NaN();
        vars.push_back(v);
    }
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
        Variable v = variable(kNames[g], ValueType::kFloat, image, Content::kGeometry, g,
                              {text("standard_name", kNames[g]), text("long_name", kLong[g]),
                               text("units", kUnits[g]),
                               number_attribute("valid_min", ValueType::kFloat, {kRange[g][0]}),
                               number_attribute("valid_max", ValueType::kFloat, {kRange[g][1]})});
        v.has_fill = true;
        v.fill = kNavFill;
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
        cs.has_fill = true;
        cs.fill = kCalibrationNotRun;
        vars.push_back(cs);
    }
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
    vars.push_back(variable("scan", ValueType::kInt, per_scan, Content::kScanLine, 0,
                            {text("long_name", "scan number, 0 for the scene's first scan"), text("axis", "Y")}));
    vars.push_back(variable("pixel", ValueType::kInt, Shape::kPixel, Content::kPixelNumber, 0,
                            {text("long_name", "pixel position in the full-resolution scan, 1-based"),
                             text("axis", "X")}));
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

ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station,
                                       const BandTable &bands, const TimeCoverage &coverage)
{
    ProductMetadata m;
    m.nscans = h.nscans;
    m.npix = h.npix;
    m.first_pixel = h.nsta;
    m.pixel_step = h.ninc;
    m.global = global_attributes(o, h, station, bands, coverage);
    m.variables = variables(h, bands);
    return m;
}

std::vector<Attribute> closing_attributes(float lat_min, float lat_max, float lon_min, float lon_max, long misses,
                                          long pixels)
{
    if (misses >= pixels) return {};
    return {number_attribute("geospatial_lat_min", ValueType::kFloat, {lat_min}),
            number_attribute("geospatial_lat_max", ValueType::kFloat, {lat_max}),
            number_attribute("geospatial_lon_min", ValueType::kFloat, {lon_min}),
            number_attribute("geospatial_lon_max", ValueType::kFloat, {lon_max}),
            text_attribute("geospatial_lat_units", "degrees_north"),
            text_attribute("geospatial_lon_units", "degrees_east")};
}

std::string command_line(int argc, char **argv)
{
    std::string out;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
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
            for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            out += '\'';
        }
    }
    return out;
}

}  // namespace quorvane::cli
