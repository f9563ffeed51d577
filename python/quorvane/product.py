"""Variables and attributes of the Level-1B product.

The one place where the product's metadata is built, for quorvane.process
and everything on top of it; it follows the program's product writer
(tools/quorvane/product_netcdf.cpp and process.cpp) attribute for attribute,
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


def radiance_attrs(band):
    """band 1..8"""
    return {
        "long_name": f"top-of-atmosphere radiance, band {band}",
        "standard_name": "toa_outgoing_radiance_per_unit_wavelength",
        "units": "mW cm-2 um-1 sr-1",
        "band_number": np.int32(band),
        "coordinates": "latitude longitude",
    }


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
        a["coordinates"] = "latitude longitude"
    a["comment"] = "_FillValue where the line of sight misses the Earth"
    return a


def flag_attrs():
    return {
        "long_name": "stray-light flag: pixel within the flagging distance of a bright target",
        "flag_masks": np.uint8(1),
        "flag_meanings": "stray_light",
        "valid_range": np.array([0, 1], np.uint8),
        "coordinates": "latitude longitude",
    }


def time_units(start_year, start_day):
    return "seconds since " + iso_time(start_year, start_day, 0, date_only=True) + " 00:00:00"


def time_attrs(units):
    return {"standard_name": "time", "long_name": "scan time", "units": units,
            "calendar": "standard"}


def mirror_side_attrs():
    return {"long_name": "mirror side (0 or 1)"}


def iso_time(year, day, secs, date_only=False):
    """Day-of-year day of year plus secs seconds, ISO 8601 (UTC) to the millisecond."""
    whole = math.floor(secs)
    t = datetime.datetime(year, 1, 1) + datetime.timedelta(days=day - 1, seconds=whole)
    if date_only:
        return f"{t.year:04d}-{t.month:02d}-{t.day:02d}"
    return (f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:"
            f"{t.second + (secs - whole):06.3f}Z")


def global_attrs(header, scene_name, cal_path, legacy, station, options, now=None):
    """Global attributes, in the program's order.

    header     quorvane.scene.SceneHeader
    scene_name the scene's file name (or "" for a scene without a file)
    station    None (no station file) or a dict with code, station_name,
               data_center, station_file, station_latitude, station_longitude
    options    dict with edge_frac, bright_frac, flag_dist, band6_factor
    now        datetime of processing (UTC); default: now"""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    version = version_text()
    a = {"Conventions": "CF-1.8",
         "title": "Level-1B radiances of an eight-band scanning radiometer",
         "source": f"{version} (libquorvane) from a Level-1A scene",
         "history": f"{now.strftime('%Y-%m-%dT%H:%M:%SZ')} {version} process {scene_name}",
         "scene_file": scene_name,
         "calibration_file": os.path.basename(cal_path),
         "calibration_path": cal_path,
         "calibration_type": "legacy calibration file" if legacy else "calibration table"}
    numbers = {}
    if station is None:
        a["station"] = "unknown (no station identification file)"
    else:
        a["station"] = station["station_name"]
        a["station_code"] = station["code"]
        a["station_name"] = station["station_name"]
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
