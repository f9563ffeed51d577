/*
 * Describes the product as plain data and opens no file. Global attributes come from the options,
 * the scene header, the station and the clock; the variable list comes from the header and fixed
 * tables. Each variable carries a content kind and an index, which ProductWriter uses to decide
 * which scan data go into it, so names can change freely but kind, index and type have to agree
 * with the writer.
 */
#include "product_metadata.h"

#include "pipeline/station.h"

#include <quorvane.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace quorvane::cli {
namespace {

// Calendar date of day-of-year `day` of `year`, plus `secs` seconds, ISO 8601.
std::string iso_time(int year, int day, double secs, bool date_only = false)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    // The month stays 0, so the day of year goes in as a day of January and timegm normalises it:
    // day 60 of 2000 becomes February 29.
    tm.tm_mday = day;
    // Whole seconds only, since tm_sec is an integer; the fraction is added back when printing.
    // With secs = 3661.25 the time reads 01:01:01.250Z.
    tm.tm_sec = static_cast<int>(std::floor(secs));
    // timegm reads the fields as UTC, so the local time zone has no effect.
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
    // A path without a slash is returned whole; one ending in a slash gives an empty name.
    size_t k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

std::vector<Attribute> global_attributes(const ProcessOptions &o, const SceneHeader &h, const Station &station)
{
    // check_options lets through exactly one of cal and caltable, so a non-empty cal settles which
    // was given.
    const bool legacy = !o.cal.empty();
    const std::string cal_path = legacy ? o.cal : o.caltable;
    // Text attributes come first, then the numbers, each in the order given.
    std::vector<Attribute> texts, numbers;
    // These two append to separate lists, so the calls below may mix text and numbers freely and
    // the numbers still end up behind the texts.
    auto text = [&](const char *k, const std::string &v) { texts.push_back(text_attribute(k, v)); };
    auto num = [&](const char *k, double v, ValueType t) { numbers.push_back(number_attribute(k, t, {v})); };
    char version[64];
    std::snprintf(version, sizeof version, "quorvane %d.%d.%d", QUORVANE_VERSION_MAJOR, QUORVANE_VERSION_MINOR,
                  QUORVANE_VERSION_PATCH);
    text("title", "Level-1B radiances of an eight-band scanning radiometer");
    text("source", std::string(version) + " (libquorvane) from a Level-1A scene");
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    text("history", std::string(stamp) + " " + version + " process " + basename_of(o.scene));
    text("scene_file", basename_of(o.scene));
    text("calibration_file", basename_of(cal_path));
    text("calibration_path", cal_path);
    text("calibration_type", legacy ? "legacy calibration file" : "calibration table");
    // An empty source means no station file was named; the detailed station attributes are then
    // left out instead of being written empty or as latitude 0.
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
    // Dividing by 1000.0 keeps the milliseconds: 1500 becomes 1.5 seconds.
    text("time_coverage_start", iso_time(h.start_year, h.start_day, h.start_msec / 1000.0));
    text("time_coverage_end", iso_time(h.end_year, h.end_day, h.end_msec / 1000.0));
    num("first_pixel", h.nsta, ValueType::kInt);
    num("pixel_step", h.ninc, ValueType::kInt);
    text("processing_order",
         "calibration; stray-light correction; out-of-band correction of each scan handed back; navigation");
    num("stray_light_edge_frac", o.edge_frac, ValueType::kFloat);
    num("stray_light_bright_frac", o.bright_frac, ValueType::kFloat);
    num("stray_light_flag_distance", o.flag_dist, ValueType::kInt);
    num("out_of_band_band6_factor", o.band6_factor, ValueType::kFloat);

    // Conventions is placed ahead of both lists, so it is the first global attribute defined.
    std::vector<Attribute> all{text_attribute("Conventions", "CF-1.8")};
    all.insert(all.end(), texts.begin(), texts.end());
    all.insert(all.end(), numbers.begin(), numbers.end());
    return all;
}

// Leaves has_fill false; a caller that wants a fill value sets has_fill and fill on the result.
Variable variable(const std::string &name, ValueType type, bool per_pixel, Content content, int index,
                  std::vector<Attribute> attributes)
{
    Variable v;
    v.name = name;
    v.type = type;
    v.per_pixel = per_pixel;
    v.content = content;
    v.index = index;
    v.attributes = std::move(attributes);
    return v;
}

std::vector<Variable> variables(const SceneHeader &h)
{
    const auto text = text_attribute;
    std::vector<Variable> vars;
    // Names and band_number count from 1 while the index counts from 0: radiance_band1 has index
    // 0.
    for (int b = 0; b < kBands; ++b) {
        const std::string n = std::to_string(b + 1);
        vars.push_back(variable("radiance_band" + n, ValueType::kFloat, true, Content::kRadiance, b,
                                {text("long_name", "top-of-atmosphere radiance, band " + n),
                                 text("standard_name", "toa_outgoing_radiance_per_unit_wavelength"),
                                 text("units", "mW cm-2 um-1 sr-1"),
                                 number_attribute("band_number", ValueType::kInt, {b + 1.0}),
                                 text("coordinates", "latitude longitude")}));
    }
    // The position in these four tables is the geometry index, and write_line lists its source
    // arrays in the same order: latitude, longitude, solar zenith, solar azimuth, sensor zenith,
    // sensor azimuth. Reordering one side alone would put data under the wrong name.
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
        Variable v = variable(kNames[g], ValueType::kFloat, true, Content::kGeometry, g,
                              {text("standard_name", kNames[g]), text("long_name", kLong[g]),
                               text("units", kUnits[g]),
                               number_attribute("valid_min", ValueType::kFloat, {kRange[g][0]}),
                               number_attribute("valid_max", ValueType::kFloat, {kRange[g][1]})});
        // The fill is the same kNavFill that the quicklook tests latitudes against to find pixels
        // that miss the Earth.
        v.has_fill = true;
        v.fill = kNavFill;
        // Indexes 0 and 1 are latitude and longitude themselves, so only the angles refer to them
        // as coordinates.
        if (g >= 2) v.attributes.push_back(text("coordinates", "latitude longitude"));
        v.attributes.push_back(text("comment", "_FillValue where the line of sight misses the Earth"));
        vars.push_back(v);
    }
    // The values are 0 or 1, not the record's own flag bits: write_line reduces bit 256 to 1,
    // which is why the mask here is 1.
    vars.push_back(variable(
        "stray_light_flag", ValueType::kUByte, true, Content::kStrayLightFlag, 0,
        {text("long_name", "stray-light flag: pixel within the flagging distance of a bright target"),
         number_attribute("flag_masks", ValueType::kUByte, {1}), text("flag_meanings", "stray_light"),
         number_attribute("valid_range", ValueType::kUByte, {0, 1}), text("coordinates", "latitude longitude")}));
    // The epoch is midnight of the scene's start day, not its start time: a scene starting on day
    // 60 of 2000 gets "seconds since 2000-02-29 00:00:00".
    vars.push_back(variable(
        "scan_time", ValueType::kDouble, false, Content::kScanTime, 0,
        {text("standard_name", "time"), text("long_name", "scan time"),
         text("units", "seconds since " + iso_time(h.start_year, h.start_day, 0, true) + " 00:00:00"),
         text("calendar", "standard")}));
    vars.push_back(variable("mirror_side", ValueType::kByte, false, Content::kMirrorSide, 0,
                            {text("long_name", "mirror side (0 or 1)")}));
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

ProductMetadata build_product_metadata(const ProcessOptions &o, const SceneHeader &h, const Station &station)
{
    ProductMetadata m;
    m.nscans = h.nscans;
    m.npix = h.npix;
    m.global = global_attributes(o, h, station);
    m.variables = variables(h);
    return m;
}

}  // namespace quorvane::cli
