"""Variables and attributes of the Level-1B product.

The one place where the product's metadata is built, for quorvane.process
and everything on top of it; it follows the program's product writer
(src/l1b/product_netcdf.cpp and process.cpp) attribute for attribute,
type for type and in the same order, so that a Dataset made here and the
program's file carry the same metadata.  Values are numpy scalars of the
netCDF type the program writes (int -> int32, float -> float32).
"""

import datetime
import math
import os

import numpy as np

from . import __version__

NAV_FILL = np.float32(999.0)
GEO_NAMES = ("latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle",
             "sensor_zenith_angle", "sensor_azimuth_angle")
_GEO_UNITS = ("degrees_north", "degrees_east", "degree", "degree", "degree", "degree")
_GEO_LONG = ("geodetic latitude", "longitude", "solar zenith angle",
             "solar azimuth angle, clockwise from north", "sensor zenith angle",
             "sensor azimuth angle, clockwise from north")
_GEO_RANGE = ((-90, 90), (-180, 180), (0, 180), (0, 360), (0, 180), (0, 360))
PROCESSING_ORDER = ("calibration; stray-light correction; out-of-band correction of each scan "
                    "handed back; navigation")
CHUNK_SCANS = 64


def version_text():
    return f"quorvane {__version__}"


COORDINATES = "scan_time latitude longitude"
# Satpy's orbital_parameters, naming the per-scan variables that hold them.
ORBITAL_PARAMETERS = ('{"satellite_actual_latitude": "satellite_latitude", '
                      '"satellite_actual_longitude": "satellite_longitude", '
                      '"satellite_actual_altitude": "satellite_altitude"}')
SATELLITE_NAMES = ("satellite_latitude", "satellite_longitude", "satellite_altitude")


def wavelength_text(centre, width):
    """Satpy's form, "centre µm (min-max µm)" with no-break spaces."""
    nb = "\u00a0"
    return f"{centre:.4g}{nb}µm{nb}({centre - width / 2:.4g}-{centre + width / 2:.4g}{nb}µm)"


def radiance_attrs(band, centre, width, platform_name="", sensor=""):
    """band 1..8; centre wavelength and width in micrometres (the band table)."""
    a = {
        "_FillValue": np.float32("nan"),
        "long_name": f"top-of-atmosphere radiance, band {band}",
        "standard_name": "toa_outgoing_radiance_per_unit_wavelength",
        "units": "mW cm-2 um-1 sr-1",
        "band_number": np.int32(band),
        "wavelength": wavelength_text(centre, width),
        "central_wavelength": np.float32(centre),
        "band_width": np.float32(width),
    }
    if platform_name:
        a["platform_name"] = platform_name
    if sensor:
        a["sensor"] = sensor
    a["coordinates"] = COORDINATES
    a["ancillary_variables"] = "stray_light_flag"
    a["orbital_parameters"] = ORBITAL_PARAMETERS
    a["comment"] = ("_FillValue (NaN) where the calibration gave no finite radiance; "
                    "central_wavelength and band_width in um")
    return a


def geo_attrs(index):
    """index into GEO_NAMES"""
    a = {
        "_FillValue": NAV_FILL,
        "standard_name": GEO_NAMES[index],
        "long_name": _GEO_LONG[index],
        "units": _GEO_UNITS[index],
        "valid_min": np.float32(_GEO_RANGE[index][0]),
        "valid_max": np.float32(_GEO_RANGE[index][1]),
    }
    if index >= 2:
        a["coordinates"] = COORDINATES
    a["comment"] = "_FillValue where the line of sight misses the Earth"
    return a


def flag_attrs():
    return {
        "long_name": "stray-light flag: pixel within the flagging distance of a bright target",
        "standard_name": "status_flag",
        "flag_masks": np.uint8(1),
        "flag_meanings": "stray_light",
        "valid_range": np.array([0, 1], np.uint8),
        "coordinates": COORDINATES,
    }


QUALITY_MEANINGS = ("gain_code_out_of_range tdi_code_unusable time_out_of_range time_not_increasing "
                    "time_jump navigation_input_unsound dark_restore_or_telemetry_not_finite "
                    "calibration_refused not_navigated never_written mirror_side_invalid")


def scan_quality_attrs():
    n = len(QUALITY_MEANINGS.split())
    return {
        "long_name": "scan quality: causes for which the scan is flagged, 0 for a sound scan",
        "standard_name": "status_flag",
        "flag_masks": np.array([1 << k for k in range(n)], np.int32),
        "flag_meanings": QUALITY_MEANINGS,
        "coordinates": "scan_time",
        "comment": "radiances are NaN where gain_code_out_of_range, tdi_code_unusable, "
                   "time_out_of_range, dark_restore_or_telemetry_not_finite, calibration_refused, "
                   "never_written or mirror_side_invalid is set; navigation is the fill value where "
                   "navigation_input_unsound, not_navigated or never_written is set",
    }


def calibration_status_attrs():
    return {"_FillValue": np.int32(-2147483647),
            "long_name": "status the library's calibration returned for the scan, 0 calibrated",
            "coordinates": "scan_time",
            "comment": "_FillValue where the scan was not handed to the calibration"}


def time_units(start_year, start_day):
    return "seconds since " + iso_time(start_year, start_day, 0, date_only=True) + " 00:00:00"


def time_attrs(units):
    return {"standard_name": "time", "long_name": "scan time", "units": units,
            "calendar": "standard"}


def mirror_side_attrs():
    return {"long_name": "mirror side (0 or 1)", "coordinates": "scan_time"}


def satellite_attrs(index):
    """index 0..2: nadir latitude, longitude, height above the ellipsoid."""
    return ({"long_name": "geodetic latitude of the satellite's nadir point", "units": "degree",
             "coordinates": "scan_time"},
            {"long_name": "longitude of the satellite's nadir point, -180..180", "units": "degree",
             "coordinates": "scan_time"},
            {"long_name": "satellite height above the WGS84 ellipsoid",
             "standard_name": "height_above_reference_ellipsoid", "units": "m",
             "coordinates": "scan_time"})[index]


def scan_attrs():
    return {"long_name": "scan number, 0 for the scene's first scan", "axis": "Y"}


def pixel_attrs():
    return {"long_name": "pixel position in the full-resolution scan, 1-based", "axis": "X"}


def satellite_nadir(x, y, z):
    """Geodetic latitude, longitude (degrees) and height above the WGS84
    ellipsoid (m) of an Earth-fixed position in km: the program's iteration,
    operation for operation, so the results are the same bits."""
    a = 6378.137
    f = 1.0 / 298.257223563
    e2 = f * (2.0 - f)
    p = math.sqrt(x * x + y * y)
    lat = math.atan2(z, p * (1.0 - e2))
    for _ in range(8):
        s = math.sin(lat)
        n = a / math.sqrt(1.0 - e2 * s * s)
        lat = math.atan2(z + e2 * n * s, p)
    s, c = math.sin(lat), math.cos(lat)
    h = p * c + z * s - a * math.sqrt(1.0 - e2 * s * s)
    deg = 180.0 / math.acos(-1.0)
    return lat * deg, math.atan2(y, x) * deg, h * 1000.0


def closing_attrs(lat, lon):
    """The geospatial bounds over the pixels that saw the Earth (float32
    arrays with NAV_FILL elsewhere); none when no pixel did."""
    seen = lat != NAV_FILL
    if not seen.any():
        return {}
    return {"geospatial_lat_min": np.float32(lat[seen].min()),
            "geospatial_lat_max": np.float32(lat[seen].max()),
            "geospatial_lon_min": np.float32(lon[seen].min()),
            "geospatial_lon_max": np.float32(lon[seen].max()),
            "geospatial_lat_units": "degrees_north", "geospatial_lon_units": "degrees_east"}


def iso_time(year, day, secs, date_only=False):
    """Day-of-year day of year plus secs seconds, ISO 8601 (UTC) to the millisecond."""
    whole = math.floor(secs)
    t = datetime.datetime(year, 1, 1) + datetime.timedelta(days=day - 1, seconds=whole)
    if date_only:
        return f"{t.year:04d}-{t.month:02d}-{t.day:02d}"
    return (f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:"
            f"{t.second + (secs - whole):06.3f}Z")


def global_attrs(header, scene_name, cal_path, legacy, station, options, now=None, platform_name="",
                 sensor="", band_table="bands-v1.csv", call=None):
    """Global attributes, in the program's order.

    header     quorvane.scene.SceneHeader
    scene_name the scene's file name (or "" for a scene without a file)
    station    None (no station file) or a dict with code, station_name,
               data_center, station_file, station_latitude, station_longitude
    options    dict with edge_frac, bright_frac, flag_dist, band6_factor
    now        datetime of processing (UTC); default: now
    platform_name, sensor  the scene's names; left out when empty
    band_table the band table's file name
    call       what made the product, for the history"""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    version = version_text()
    stamp = now.strftime('%Y-%m-%dT%H:%M:%SZ')
    a = {"Conventions": "CF-1.8, ACDD-1.3",
         "title": "Level-1B radiances of an eight-band scanning radiometer",
         "quorvane_file_type": "quorvane Level-1B product",
         "source": f"{version} (libquorvane) from a Level-1A scene",
         "history": f"{stamp}: {call or f'quorvane.process({scene_name!r})'} ({version})",
         "date_created": stamp,
         "processing_level": "L1B"}
    if platform_name:
        a["platform"] = platform_name
    if sensor:
        a["instrument"] = sensor
    if platform_name:
        a["platform_name"] = platform_name
    if sensor:
        a["sensor"] = sensor
    if scene_name:
        a["scene_file"] = scene_name
    a.update({"calibration_file": os.path.basename(cal_path),
              "calibration_path": cal_path,
              "calibration_type": "legacy calibration file" if legacy else "calibration table",
              "band_table": band_table})
    numbers = {}
    if station is None:
        a["station"] = "unknown (no station identification file)"
    else:
        a["station"] = station["station_name"]
        a["station_code"] = station["code"]
        a["station_name"] = station["station_name"]
        if station["data_center"]:
            a["data_center"] = station["data_center"]
        a["station_file"] = station["station_file"]
        numbers["station_latitude"] = np.float32(station["station_latitude"])
        numbers["station_longitude"] = np.float32(station["station_longitude"])
    a["data_type"] = header.data_type
    a["time_coverage_start"] = iso_time(header.start_year, header.start_day,
                                        header.start_msec / 1000.0)
    a["time_coverage_end"] = iso_time(header.end_year, header.end_day, header.end_msec / 1000.0)
    a["processing_order"] = PROCESSING_ORDER
    numbers["first_pixel"] = np.int32(header.nsta)
    numbers["pixel_step"] = np.int32(header.ninc)
    numbers["stray_light_edge_frac"] = np.float32(options["edge_frac"])
    numbers["stray_light_bright_frac"] = np.float32(options["bright_frac"])
    numbers["stray_light_flag_distance"] = np.int32(options["flag_dist"])
    numbers["out_of_band_band6_factor"] = np.float32(options["band6_factor"])
    # As the program: text the inputs do not give is left out, never empty.
    a = {k: v for k, v in a.items() if not (isinstance(v, str) and not v)}
    a.update(numbers)
    return a


def netcdf_encoding(ds, deflate=1):
    """to_netcdf encoding that lays the product out as the program does:
    chunks of 64 scans x all pixels, shuffle and deflate for 2-D variables,
    and no fill value where the program writes none (xarray would add NaN)."""
    enc = {}
    for name, var in ds.data_vars.items():
        e = {} if "_FillValue" in var.attrs else {"_FillValue": None}
        if var.dims == ("scan", "pixel"):
            e["chunksizes"] = (max(1, min(CHUNK_SCANS, var.shape[0])), var.shape[1])
            if deflate > 0:
                e.update(zlib=True, shuffle=True, complevel=deflate)
        enc[name] = e
    return enc


def write_product(ds, path, deflate=1):
    """Writes a product Dataset (from quorvane.process) to path as the
    program does: NetCDF-4 with its layout, into path.tmp<pid> first and
    renamed into place only when complete, so a failure leaves no product
    and never a partial file.  An existing path is replaced only when it is
    a regular file."""
    path = os.fspath(path)
    if os.path.lexists(path) and not os.path.isfile(path):
        raise OSError(f"product {path}: exists and is not a regular file; not replaced")
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        ds.to_netcdf(tmp, format="NETCDF4", engine="netcdf4",
                     encoding=netcdf_encoding(ds, deflate))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    return path
