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
CHUNK_SCAN_VALUES = 8192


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
    a["coverage_content_type"] = "physicalMeasurement"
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
    a["coverage_content_type"] = "coordinate" if index < 2 else "auxiliaryInformation"
    return a


def flag_attrs():
    return {
        "long_name": "stray-light flag: pixel within the flagging distance of a bright target",
        "standard_name": "status_flag",
        "flag_masks": np.uint8(1),
        "flag_meanings": "stray_light",
        "valid_range": np.array([0, 1], np.uint8),
        "coordinates": COORDINATES,
        "coverage_content_type": "qualityInformation",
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
        "coverage_content_type": "qualityInformation",
    }


def calibration_status_attrs():
    return {"_FillValue": np.int32(-2147483647),
            "long_name": "status the library's calibration returned for the scan, 0 calibrated",
            "coordinates": "scan_time",
            "comment": "_FillValue where the scan was not handed to the calibration",
            "coverage_content_type": "qualityInformation"}


def time_units(start_year, start_day):
    return "seconds since " + iso_time(start_year, start_day, 0, date_only=True) + " 00:00:00"


def time_attrs(units):
    return {"standard_name": "time", "long_name": "scan time", "units": units,
            "calendar": "standard", "coverage_content_type": "coordinate"}


def mirror_side_attrs():
    return {"long_name": "mirror side (0 or 1)", "coordinates": "scan_time",
            "coverage_content_type": "auxiliaryInformation"}


def satellite_attrs(index):
    """index 0..2: nadir latitude, longitude, height above the ellipsoid."""
    return dict(({"long_name": "geodetic latitude of the satellite's nadir point", "units": "degree",
             "coordinates": "scan_time"},
            {"long_name": "longitude of the satellite's nadir point, -180..180", "units": "degree",
             "coordinates": "scan_time"},
            {"long_name": "satellite height above the WGS84 ellipsoid",
             "standard_name": "height_above_reference_ellipsoid", "units": "m",
             "coordinates": "scan_time"})[index], coverage_content_type="auxiliaryInformation")


def scan_attrs():
    """The scan coordinate: each scan's nominal time in seconds since 1970."""
    return {"standard_name": "time",
            "long_name": "nominal time of the scan: the scene's start to its end in equal steps",
            "units": "seconds since 1970-01-01 00:00:00", "calendar": "standard", "axis": "Y",
            "coverage_content_type": "coordinate"}


def day_origin(year, day):
    """Seconds from 1970-01-01T00:00:00Z to the midnight starting day `day` of `year`."""
    t = datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(days=day - 1)
    return float(int(t.timestamp()))


def scan_coordinate(header):
    """The program's nominal scan times: start to end in equal steps."""
    start = day_origin(header.start_year, header.start_day) + header.start_msec / 1000.0
    end = day_origin(header.end_year, header.end_day) + header.end_msec / 1000.0
    step = (end - start) / (header.nscans - 1) if header.nscans > 1 else 0.0
    return start + np.arange(header.nscans, dtype=np.float64) * step


def pixel_attrs():
    return {"long_name": "pixel position in the full-resolution scan, 1-based", "axis": "X",
            "coverage_content_type": "coordinate"}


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


def _wrap(d):
    r = d / 360.0
    return d - 360.0 * math.copysign(math.floor(abs(r) + 0.5), r)


def _clip(p, c, keep_above):
    out = []
    inside = (lambda q: q[0] >= c) if keep_above else (lambda q: q[0] <= c)
    for i, a in enumerate(p):
        b = p[(i + 1) % len(p)]
        if inside(a):
            out.append(a)
        if inside(a) != inside(b):
            out.append((c, a[1] + (c - a[0]) * (b[1] - a[1]) / (b[0] - a[0])))
    return out


def _area(p):
    a = 0.0
    for i, u in enumerate(p):
        v = p[(i + 1) % len(p)]
        a += u[0] * v[1] - v[0] * u[1]
    return a / 2


def bounds_wkt(given):
    """The program's geospatial_bounds of a ring of (latitude, longitude)
    points, operation for operation (src/l1b/product_metadata.cpp)."""
    if len(given) < 3:
        return ""
    ring, n = list(given), len(given)
    winding = 0.0
    for i in range(n):
        winding += _wrap(ring[(i + 1) % n][1] - ring[i][1])
    polar = abs(winding) > 180
    if polar:
        for i in range(n):
            if abs(ring[i][1] - ring[(i + n - 1) % n][1]) > 180:
                ring = ring[i:] + ring[:i]
                break
    p, x = [], ring[0][1]
    for i, (lat, lon) in enumerate(ring):
        if i:
            x += _wrap(lon - ring[i - 1][1])
        p.append((x, lat))
    if polar:
        far = 0.0
        for q in ring:
            if abs(q[0]) > abs(far):
                far = q[0]
        pole = 90.0 if far >= 0 else -90.0
        d = _wrap(ring[0][1] - ring[n - 1][1])
        seam = 180.0 if d > 0 else -180.0
        xa = ring[n - 1][1]
        lat = ring[n - 1][0] + (seam - xa) * (ring[0][0] - ring[n - 1][0]) / d
        x_end = p[n - 1][0] + (seam - xa)
        x_start = x_end - winding
        p = [(x_start, lat)] + p + [(x_end, lat), (x_end, pole), (x_start, pole)]
    lo = min(q[0] for q in p)
    hi = max(q[0] for q in p)
    pieces = []
    for k in range(int(math.floor((lo + 180) / 360)), int(math.floor((hi + 180) / 360)) + 1):
        west = -180.0 + 360.0 * k
        piece = []
        for q in _clip(_clip(p, west, True), west + 360, False):
            if not piece or q != piece[-1]:
                piece.append(q)
        while len(piece) > 1 and piece[0] == piece[-1]:
            piece.pop()
        if len(piece) < 3 or abs(_area(piece)) < 1e-9:
            continue
        piece = [(q[0] - 360.0 * k, q[1]) for q in piece]
        if _area(piece) < 0:
            piece.reverse()
        pieces.append(piece)
    if not pieces:
        return ""
    rings = [", ".join("%.4f %.4f" % (q[1], q[0]) for q in piece + piece[:1]) for piece in pieces]
    if len(rings) == 1:
        return f"POLYGON (({rings[0]}))"
    return "MULTIPOLYGON (" + ", ".join(f"(({r}))" for r in rings) + ")"


def closing_attrs(lat, lon):
    """The geospatial extent and outline over the pixels that saw the Earth
    (float32 arrays [scan, pixel] with NAV_FILL elsewhere), as the program's
    SwathOutline; none when no pixel did."""
    seen = lat != NAV_FILL
    if not seen.any():
        return {}
    lon_seen = lon[seen]
    east = np.where(lon_seen < 0, lon_seen + np.float32(360), lon_seen).astype(np.float32)
    lon_min, lon_max = lon_seen.min(), lon_seen.max()
    if east.max() - east.min() < lon_max - lon_min:
        lon_min = east.min() - np.float32(360) if east.min() > 180 else east.min()
        lon_max = east.max() - np.float32(360) if east.max() > 180 else east.max()
    a = {"geospatial_lat_min": np.float32(lat[seen].min()),
         "geospatial_lat_max": np.float32(lat[seen].max()),
         "geospatial_lon_min": np.float32(lon_min),
         "geospatial_lon_max": np.float32(lon_max),
         "geospatial_lat_units": "degrees_north", "geospatial_lon_units": "degrees_east"}
    npix = lat.shape[1]
    step = max(1, npix // 48)

    def row(i):
        js = np.flatnonzero(seen[i])
        pick = [j for n, j in enumerate(js) if n == 0 or j % step == 0]
        if pick[-1] != js[-1]:
            pick.append(js[-1])
        return [(float(lat[i, j]), float(lon[i, j])) for j in pick]

    lines = np.flatnonzero(seen.any(axis=1))
    first, last = int(lines[0]), int(lines[-1])
    middle = [int(i) for i in lines[1:-1]]
    along = middle[::max(1, len(middle) // 100)]
    edge = {i: (np.flatnonzero(seen[i])[0], np.flatnonzero(seen[i])[-1]) for i in along}
    ring = row(first)
    ring += [(float(lat[i, edge[i][1]]), float(lon[i, edge[i][1]])) for i in along]
    if last != first:
        ring += row(last)[::-1]
    ring += [(float(lat[i, edge[i][0]]), float(lon[i, edge[i][0]])) for i in reversed(along)]
    wkt = bounds_wkt(ring)
    if wkt:
        a["geospatial_bounds"] = wkt
        a["geospatial_bounds_crs"] = "EPSG:4326"
    return a


def iso_time(year, day, secs, date_only=False):
    """Day-of-year day of year plus secs seconds, ISO 8601 (UTC) to the millisecond."""
    whole = math.floor(secs)
    t = datetime.datetime(year, 1, 1) + datetime.timedelta(days=day - 1, seconds=whole)
    if date_only:
        return f"{t.year:04d}-{t.month:02d}-{t.day:02d}"
    return (f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:"
            f"{t.second + (secs - whole):06.3f}Z")


def iso_duration(secs):
    return "PT%.3fS" % secs


SUMMARY = ("Top-of-atmosphere radiances of the eight bands (0.41 to 0.87 um) of a scanning "
           "radiometer, calibrated and corrected for stray light and out-of-band response, with a "
           "stray-light flag, geodetic latitude and longitude and solar and sensor angles for every "
           "pixel of a {} swath; processed from one Level-1A scene by quorvane.")
KEYWORDS = ("top-of-atmosphere radiance, visible, near infrared, ocean colour, radiometer, swath, "
            "Level-1B")


def global_attrs(header, scene_name, cal_path, legacy, station, options, now=None, platform_name="",
                 sensor="", band_table="bands-v1.csv", call=None, scene_history=""):
    """Global attributes, in the program's order.

    header     quorvane.scene.SceneHeader
    scene_name the scene's file name (or "" for a scene without a file)
    station    None (no station file) or a dict with code, station_name,
               data_center, station_file, station_latitude, station_longitude
    options    dict with edge_frac, bright_frac, flag_dist, band6_factor
    now        datetime of processing (UTC); default: now
    platform_name, sensor  the scene's names; left out when empty
    band_table the band table's file name
    call       what made the product, for the history
    scene_history  the scene's history, kept before this step's line"""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    version = version_text()
    stamp = now.strftime('%Y-%m-%dT%H:%M:%SZ')
    history = scene_history.rstrip("\n ")
    history = (history + "\n" if history else "") + \
        f"{stamp}: {call or f'quorvane.process({scene_name!r})'} ({version})"
    stem = scene_name[:-3] if scene_name.endswith(".nc") else scene_name
    start = day_origin(header.start_year, header.start_day) + header.start_msec / 1000.0
    end = day_origin(header.end_year, header.end_day) + header.end_msec / 1000.0
    a = {"Conventions": "CF-1.8, ACDD-1.3",
         "title": "Level-1B radiances of an eight-band scanning radiometer",
         "summary": SUMMARY.format(header.data_type),
         "keywords": KEYWORDS,
         "id": stem + ".L1B" if stem else "",
         "quorvane_file_type": "quorvane Level-1B product",
         "source": f"{version} (libquorvane) from a Level-1A scene",
         "history": history,
         "date_created": stamp,
         "processing_level": "L1B",
         "product_version": __version__,
         "cdm_data_type": "Swath",
         "standard_name_vocabulary": "CF Standard Name Table v79"}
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
    a["time_coverage_duration"] = iso_duration(end - start)
    if header.nscans > 1:
        a["time_coverage_resolution"] = iso_duration((end - start) / (header.nscans - 1))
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
    per-scan variables in chunks of up to 8192 scans along the unlimited
    scan dimension, and no fill value where the program writes none
    (xarray would add NaN)."""
    enc = {}
    for name, var in ds.variables.items():
        e = {} if "_FillValue" in var.attrs else {"_FillValue": None}
        if var.dims == ("scan", "pixel"):
            e["chunksizes"] = (max(1, min(CHUNK_SCANS, var.shape[0])), var.shape[1])
            if deflate > 0:
                e.update(zlib=True, shuffle=True, complevel=deflate)
        elif var.dims == ("scan",):
            e["chunksizes"] = (max(1, min(CHUNK_SCAN_VALUES, var.shape[0])),)
        if name in ds.data_vars or e.get("chunksizes"):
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
        ds.to_netcdf(tmp, format="NETCDF4", engine="netcdf4", unlimited_dims=["scan"],
                     encoding=netcdf_encoding(ds, deflate))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    return path
