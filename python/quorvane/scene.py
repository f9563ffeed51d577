"""Level-1A scenes (NetCDF-4) as xarray Datasets, checked as the program
checks them before it processes anything (src/l1b/scene_netcdf.cpp)."""

import errno
import os
from dataclasses import dataclass

import numpy as np
import xarray as xr

from .errors import SceneError

FILE_TYPE = "quorvane Level-1A scene"
TELEMETRY_DIM = "telemetry_element"
FULL_SCAN_PIXELS = 1285
MAX_GAC_PIXELS = 248

# Per-scan variables other than the counts: name, dtype, second dimension.
META_VARS = (
    ("scan_msec", np.int32, None),
    ("mirror_side", np.int16, None),
    ("gain", np.int16, "band"),
    ("tdi", np.int16, "band"),
    ("fp_code", np.int16, "band"),
    ("dark_restore", np.float32, "band"),
    ("telemetry", np.float32, TELEMETRY_DIM),
    ("orbit_pos", np.float32, "xyz"),
    ("sensor_matrix", np.float32, "matrix_element"),
    ("scan_coef", np.float32, "coefficient"),
    ("sun_vec", np.float32, "xyz"),
)


# What netCDF4 raises when stored data cannot be read: RuntimeError with the
# library's message ("NetCDF: HDF error" for a chunk that does not inflate),
# OSError when the file has to be opened again (xarray reopens a closed
# Dataset's file on the next read) and cannot be.  Their subclasses that
# mean a fault of the calling code are let through.
READ_ERRORS = (RuntimeError, OSError)
_NOT_READ_ERRORS = (NotImplementedError, RecursionError)


@dataclass
class SceneHeader:
    nscans: int
    npix: int
    nsta: int
    ninc: int
    data_type: str
    start_year: int
    start_day: int
    start_msec: int
    end_year: int
    end_day: int
    end_msec: int


def open_scene(path, _with_header=False):
    """Opens a Level-1A scene as an xarray.Dataset, undecoded (the file's
    types, values and attributes as they are), after the program's checks.
    The one change: the dimension "telemetry" of the variable of that name
    is called "telemetry_element" (xarray refuses a 2-D variable named like
    one of its dimensions).

    Every variable but the counts is read here; the counts stay on disk
    until read, and the Dataset holds the file open, so close it (or use it
    in a with block).  Raises SceneError naming the file (and the scan or
    the variable) for a missing, unreadable or malformed scene.  A read of
    the counts through the Dataset is xarray's and raises netCDF4's
    exception for a damaged block (RuntimeError "NetCDF: HDF error");
    quorvane.process and read_counts raise SceneError for it."""
    path = os.fspath(path)
    try:
        with open(path, "rb"):
            pass
    except OSError as exc:
        raise SceneError(f"scene {path}: cannot open: {os.strerror(exc.errno or errno.EIO)}")
    try:
        telemetry = _read_telemetry(path)
        ds = xr.open_dataset(path, engine="netcdf4", decode_cf=False,
                             drop_variables=["telemetry"])
    except SceneError:
        raise
    except Exception as exc:   # netCDF4 raises OSError, xarray ValueError
        raise SceneError(f"scene {path}: not a readable netCDF file: {exc}") from exc
    if telemetry is not None:
        try:
            ds["telemetry"] = telemetry
        except ValueError as exc:
            ds.close()
            raise SceneError(f'scene {path}: variable "telemetry" has the wrong dimensions '
                             f"({exc})") from None
    try:
        header = check_scene(ds, path)
    except BaseException:
        ds.close()
        raise
    return (ds, header) if _with_header else ds


def _read_telemetry(path):
    """The telemetry variable, its dimension "telemetry" renamed
    "telemetry_element": xarray refuses a 2-D variable named like one of
    its dimensions."""
    import netCDF4
    with netCDF4.Dataset(path) as nc:
        v = nc.variables.get("telemetry")
        if v is None:
            return None
        v.set_auto_maskandscale(False)
        dims = tuple(TELEMETRY_DIM if d == "telemetry" else d for d in v.dimensions)
        values = _read(lambda: np.asarray(v[...]), path, 'variable "telemetry"')
        return xr.Variable(dims, values, {k: v.getncattr(k) for k in v.ncattrs()})


def _read(read, name, what):
    """read(), its read failure a SceneError "scene <name>: <what> unreadable: <cause>"."""
    try:
        return read()
    except READ_ERRORS as exc:
        if isinstance(exc, _NOT_READ_ERRORS):
            raise
        raise SceneError(f"scene {name}: {what} unreadable: {exc}") from exc


def _bad(name, what):
    raise SceneError(f"scene {name}: {what}")


def _int_att(ds, name, key):
    if key not in ds.attrs:
        _bad(name, f'global attribute "{key}" missing')
    v = np.asarray(ds.attrs[key])
    if v.size != 1 or v.dtype.kind not in "iuf":
        _bad(name, f'global attribute "{key}" is not one integer')
    return int(v.reshape(()))


def _text_att(ds, name, key, required):
    if key not in ds.attrs:
        if required:
            _bad(name, f'global attribute "{key}" missing')
        return ""
    v = ds.attrs[key]
    if not isinstance(v, str):
        _bad(name, f'global attribute "{key}" is not text')
    return v


def check_scene(ds, name=None):
    """Checks a scene Dataset as the program does; returns its SceneHeader.
    name: how messages name the scene (default: the file it came from)."""
    if name is None:
        name = _source(ds)
    if _text_att(ds, name, "quorvane_file_type", True) != FILE_TYPE:
        _bad(name, 'not a Level-1A scene (attribute "quorvane_file_type")')
    data_type = _text_att(ds, name, "data_type", True)
    nsta = _int_att(ds, name, "first_pixel")
    ninc = _int_att(ds, name, "pixel_step")

    def ranged(key, lo, hi):
        v = _int_att(ds, name, key)
        if v < lo or v > hi:
            _bad(name, f'global attribute "{key}" = {v} outside {lo}..{hi}')
        return v

    start = [ranged("start_year", 1900, 2100), ranged("start_day", 1, 366),
             ranged("start_msec", 0, 86399999)]
    end = [ranged("end_year", 1900, 2100), ranged("end_day", 1, 366),
           ranged("end_msec", 0, 86399999)]

    def dim(key):
        if key not in ds.sizes:
            _bad(name, f'dimension "{key}" missing')
        return ds.sizes[key]

    nscans, npix = dim("scan"), dim("pixel")
    if dim("band") != 8:
        _bad(name, 'dimension "band" is not 8')
    if dim(TELEMETRY_DIM) != 32:
        _bad(name, 'dimension "telemetry" is not 32')
    if nscans < 1:
        _bad(name, "no scans")
    if nscans > 1000000:
        _bad(name, "more than 1000000 scans")
    gac = data_type == "GAC"
    maxpix = MAX_GAC_PIXELS if gac else FULL_SCAN_PIXELS
    if npix < 1 or npix > maxpix:
        _bad(name, f"{npix} pixels per scan; a {'GAC' if gac else 'full-resolution'} scan has "
                   f"1..{maxpix}")
    if nsta < 1 or ninc < 1 or nsta - 1 + (npix - 1) * ninc > FULL_SCAN_PIXELS - 1:
        _bad(name, f"first_pixel {nsta}, pixel_step {ninc} and {npix} pixels leave the "
                   "1285-pixel scan")

    def expect(var, dtype, dims):
        if var not in ds.variables:
            _bad(name, f'variable "{var}" missing')
        v = ds.variables[var]
        if v.dtype != np.dtype(dtype):
            _bad(name, f'variable "{var}" has the wrong type')
        if v.dims != dims:
            _bad(name, f'variable "{var}" has the wrong dimensions')

    expect("counts", np.int16, ("scan", "band", "pixel"))
    for var, dtype, second in META_VARS:
        expect(var, dtype, ("scan", second) if second else ("scan",))
    if dim("xyz") != 3 or dim("matrix_element") != 9 or dim("coefficient") != 6:
        _bad(name, "dimensions xyz, matrix_element, coefficient must be 3, 9, 6")

    meta = scene_meta(ds, name)
    checks = (
        (lambda m: (m["scan_msec"] < 0) | (m["scan_msec"] > 86399999),
         lambda m, s: f"scan_msec {m['scan_msec'][s]} outside 0..86399999"),
        (lambda m: (m["mirror_side"] != 0) & (m["mirror_side"] != 1),
         lambda m, s: f"mirror_side {m['mirror_side'][s]} is not 0 or 1"),
        (lambda m: ((m["gain"] < 0) | (m["gain"] > 3)).any(axis=1),
         lambda m, s: (lambda b: f"gain code {m['gain'][s, b]} of band {b + 1} outside 0..3")(
             int(np.flatnonzero((m["gain"][s] < 0) | (m["gain"][s] > 3))[0]))),
        (lambda m: ~np.all([np.isfinite(m[k]).all(axis=1) for k in (
            "orbit_pos", "sensor_matrix", "scan_coef", "sun_vec", "dark_restore", "telemetry")],
            axis=0),
         lambda m, s: "non-finite navigation, dark-restore or telemetry value"),
    )
    bad = [np.flatnonzero(test(meta)) for test, _ in checks]
    first = min((b[0] for b in bad if b.size), default=None)
    if first is not None:
        for (test, text), b in zip(checks, bad):
            if b.size and b[0] == first:
                _bad(name, f"scan {first}: {text(meta, first)}")
    return SceneHeader(nscans, npix, nsta, ninc, data_type, *start, *end)


def _source(ds):
    return ds.encoding.get("source", "<dataset>")


def scene_meta(ds, name=None):
    """Per-scan variables as C-contiguous numpy arrays of the scene's types.
    A variable the file cannot give raises SceneError naming it (name: the
    scene in messages, default the file it came from)."""
    name = _source(ds) if name is None else name
    return {var: _read(lambda: np.ascontiguousarray(ds.variables[var].values), name,
                       f'variable "{var}"') for var, _, _ in META_VARS}


def read_counts(ds, start, stop, name=None):
    """Counts of scans start..stop-1, (scans, 8, pixels) int16, C-contiguous.
    A block the file cannot give raises SceneError naming the first scan of
    it that cannot be read, as the program does (name: the scene in
    messages, default the file it came from)."""
    counts = ds.variables["counts"]
    stop = min(stop, counts.shape[0])
    try:
        return np.ascontiguousarray(counts[start:stop].values)
    except READ_ERRORS as exc:
        if isinstance(exc, _NOT_READ_ERRORS):
            raise
        block_error = exc
    name = _source(ds) if name is None else name
    # One scan at a time, to name the first one lost: a chunk that does not
    # inflate takes all of its scans with it, the ones before it read.
    for scan in range(start, stop):
        try:
            counts[scan].values
        except READ_ERRORS as exc:
            if isinstance(exc, _NOT_READ_ERRORS):
                raise
            raise SceneError(f"scene {name}: scan {scan}: counts unreadable: {exc}") \
                from block_error
    raise SceneError(f"scene {name}: scans {start}..{stop - 1}: counts unreadable: "
                     f"{block_error}") from block_error
