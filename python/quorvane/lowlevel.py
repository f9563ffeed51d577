"""One-to-one binding of include/quorvane.h.

Every function of the header is here under its own name, with the header's
arguments in the header's order.  Conventions:

  - Arrays are numpy arrays of exactly the C element type (float32 for
    float, float64 for double, int16 for short/int16_t, int32 for
    int/int32_t), C-contiguous, of the shape the header gives; arrays the
    library writes must be writeable.  Scan arrays of 8 x npix are shaped
    (8, npix); dark_samples (nrec, 8).  Anything else raises ValueError
    before the library is called.
  - A scalar the library reads through a const pointer (flag_dist, nsta,
    ninc, npix of the navigation) is a Python number; one it writes or
    updates (initial, line_out, entry_year, ...) is a numpy array of shape
    (1,).
  - Text arguments are str, bytes or os.PathLike.  ovr (cal_override *)
    is a record from new_cal_override(), or None for a fresh record in the
    reporting mode.
  - A failing status raises the family's QuorvaneError subclass with
    .status and the header's .meaning; other return values come back as
    they are.  GetStationInfo's failures are positive statuses and raise
    StationError likewise.
  - read_caltable never ends the interpreter: the table is first checked by
    quorvane_check_caltable and a bad one raises CalibrationTableError.
    The library loads one table per process and ignores later paths, so a
    second, different table raises CalibrationTableError too.
  - Every call holds the package's process-wide lock; calls on a service
    that a scene in progress holds raise BusyError.
"""

import hashlib
import inspect
import os

import numpy as np

from . import _cdef, _cparse, _state
from ._library import ffi, lib, HAVE_CHECK_CALTABLE
from .errors import BusyError, CalibrationTableError, QuorvaneError, check_status

_NUMPY = {"float": np.float32, "double": np.float64, "short": np.int16, "int16_t": np.int16,
          "int": np.int32, "int32_t": np.int32}


class _Min:
    """A 1-D array of at least n elements."""

    def __init__(self, n):
        self.n = n


_SCAN = (8, "npix")
_BAND = (8,)
# Extents of pointer arguments (arrays given as T *).  Names refer to other
# integer arguments of the call, negative values counting as 0.
_SHAPES = {
    "calibrate_l1a": {"dark_rest": _BAND, "gain": _BAND, "tdi": _BAND, "fp_code": _BAND,
                      "inst_tel": _Min(15), "l1a_data": _SCAN, "l1b_data": _SCAN},
    "get_cal": {"tdi": _BAND},
    "apply_time_coef": {"c": _Min(5)},
    "l1b_rad": {"dark_rest": _BAND, "gain": _BAND, "tdi": _BAND, "fp_code": _BAND,
                "inst_tel": _Min(0), "l1a_data": _SCAN, "l1b_data": _SCAN},
    "stray_light_corr": {"knee_rads": (8, 4, 5), "l1b_data": _SCAN, "pixel_flags": ("npix",)},
    "stray_light_lac": {"knee_rads": (8, 4, 5), "l1b_data": _SCAN, "codes_out": ("npix",)},
    "stray_light_gac": {"knee_rads": (8, 4, 5), "l1b_data": _SCAN, "codes_out": ("npix",)},
    "geonav_": {"orbit_pos": (3,), "sensor_matrix": (9,), "scan_coef": (6,), "sun_vec": (3,),
                **{k: ("npix",) for k in ("lat", "lon", "sol_zen", "sol_azi", "sen_zen",
                                          "sen_azi")}},
    "geonav_lonlat_": {"orbit_pos": (3,), "sensor_matrix": (9,), "scan_coef": (6,),
                       "lat": ("npix",), "lon": ("npix",)},
    "out_band_corr": {"rads": (8, 1285)},
    "dark_rest_stat": {"dark_samples": ("nrec", 8)},
}
# Pointers to one value the library writes or updates: arrays of shape (1,).
_SINGLE = {"get_cal": {"entry_year", "entry_day", "ref_year", "ref_day", "ref_min"},
           "get_ref_time": {"ref_year", "ref_day", "ref_min"},
           "get_tindex": {"entry_year", "entry_day"},
           **{f: {"initial", "line_out"} for f in ("stray_light_corr", "stray_light_lac",
                                                   "stray_light_gac")}}
# Const pointers to one value, passed as Python numbers.
_BY_VALUE = {"stray_light_corr": {"flag_dist"},
             "geonav_": {"nsta", "ninc", "npix"}, "geonav_lonlat_": {"nsta", "ninc", "npix"}}
# Arguments that may be None (NULL), as the header allows.
_NULLABLE = {"l1b_rad": {"dark_rest", "inst_tel"}, "stray_light_corr": {"dtype"},
             "GetStationInfo": {"path", "info"}, "geonav_lonlat_": {"unused"}}
# Services whose module state a function drives.
_SERVICE = {"calibrate_l1a": _state.LEGACY, "quorvane_legacy_reload": _state.LEGACY,
            "l1b_rad": _state.TABLE,
            "calc_knees_two": _state.TABLE, "stray_light_lac": _state.STRAY_FULL,
            "stray_light_gac": _state.STRAY_SUB}


def _text(name, value):
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, str):
        value = value.encode()
    if not isinstance(value, bytes):
        raise ValueError(f"{name}: expected str, bytes or a path, got {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{name}: contains a NUL character")
    return value


def _extent(item, args):
    if isinstance(item, str):
        return max(int(args[item]), 0)
    return item


def check_array(name, a, dtype, shape, writable, ctype=None):
    """Checks one array argument; returns a cffi pointer (ctype *) to its data."""
    if not isinstance(a, np.ndarray):
        raise ValueError(f"{name}: expected a numpy array of {np.dtype(dtype).name}, "
                         f"got {type(a).__name__}")
    if a.dtype != np.dtype(dtype):
        raise ValueError(f"{name}: dtype {a.dtype} where {np.dtype(dtype).name} is required")
    if isinstance(shape, _Min):
        if a.ndim != 1 or a.shape[0] < shape.n:
            raise ValueError(f"{name}: shape {a.shape} where a 1-D array of at least "
                             f"{shape.n} values is required")
    elif a.shape != tuple(shape):
        raise ValueError(f"{name}: shape {a.shape} where {tuple(shape)} is required")
    if not a.flags.c_contiguous:
        raise ValueError(f"{name}: array is not C-contiguous (use numpy.ascontiguousarray)")
    if writable and not a.flags.writeable:
        raise ValueError(f"{name}: array is read-only, but the library writes it")
    return ffi.from_buffer((ctype or "char") + "[]", a, require_writable=writable)


def _marshal(fname, pname, ct, value, args, keep):
    """C value of one argument; keep collects objects that must outlive the call."""
    nullable = pname in _NULLABLE.get(fname, ())
    if ct.pointers == 0 and not ct.dims:
        return value
    if value is None:
        if nullable:
            return ffi.NULL
        if ct.base in ("cal_override",):
            rec = ffi.new("cal_override *")
            keep.append(rec)
            return rec
        raise ValueError(f"{pname}: None is not allowed")
    if ct.base == "void":
        raise ValueError(f"{pname}: the library never reads it; pass None")
    if ct.base == "char" and ct.pointers == 1:
        buf = ffi.new("char[]", _text(pname, value))
        keep.append(buf)
        return buf
    if ct.base in ("cal_override", "StationInfo"):
        want = ffi.typeof(ct.base + " *")
        if not isinstance(value, ffi.CData) or ffi.typeof(value) is not want:
            raise ValueError(f"{pname}: expected a {ct.base} * record (quorvane.lowlevel.new_"
                             f"{'cal_override' if ct.base == 'cal_override' else 'station_info'}())")
        return value
    dtype = _NUMPY[ct.base]
    if pname in _BY_VALUE.get(fname, ()):
        p = ffi.new(f"{ct.base} *", value)
        keep.append(p)
        return p
    if ct.dims:
        shape = ct.dims
    elif pname in _SINGLE.get(fname, ()):
        shape = (1,)
    else:
        spec = _SHAPES[fname][pname]
        shape = spec if isinstance(spec, _Min) else tuple(_extent(x, args) for x in spec)
    keep.append(value)
    return check_array(pname, value, dtype, shape, not ct.const, ct.base)


_FUNCTIONS, _VARIABLES, _RECORDS = _cparse.parse(_cdef.CDEF)


# The declarations this module's tables (statuses, extents, services) were
# written against, as digests (declaration_digest).  A new or changed
# function of the header fails tests/test_binding.py until its entries here
# have been reviewed and its digest updated.
_REVIEWED = {
    "calibrate_l1a": "4b78bdafd433", "cal2jday": "d60020ef5286", "jul2jday": "b45d5d5fbcb2",
    "get_cal": "42217a893e96", "get_ref_time": "7ff8e183e15c", "get_tindex": "936cbd65d770",
    "read_parm_data": "ea2921ca82a4", "setup_scanmod": "1c2908a150d1",
    "sort_srads": "c58125722d01", "calc_knees": "62e608f8a8b0",
    "read_caltable": "812d4cecbbdb", "quorvane_check_caltable": "76e2dcfdf1d6",
    "alloc3d_float": "6c53a27635f1", "alloc4d_float": "3db5ace065f1",
    "alloc3d_long": "bd8c7aeb09be", "get_epoch_idx": "ddd8eeadeb1e",
    "apply_time_coef": "dfc231606d21", "l1b_rad": "3e2f5380e0e8",
    "calc_knees_two": "0b9e52b6757d", "stray_light_corr": "d3a7664d1d98",
    "stray_light_lac": "9fa53d19b659", "stray_light_gac": "0689f50e7f4f",
    "geonav_": "5585c5929682", "geonav_lonlat_": "cfec8240182e",
    "out_band_corr": "99615ee71f3d", "dark_rest_stat": "b4c8e64cfd90",
    "GetStationInfo": "30c099c7b65f", "yds2unix": "99fdd9b78ce3",
    "quorvane_version": "95c27c0f413a", "quorvane_status_text": "b8441e815938",
    "quorvane_simd_form": "7e3b99704c8c", "quorvane_gain_index": "6c2af2493a9f",
    "quorvane_legacy_reload": "4c0b4842b6e2", "quorvane_load_caltable": "59579ca98dec",
}


def declaration_text(fn):
    return f"{fn.returns} {fn.name}(" + ", ".join(f"{ct} {n}" for n, ct in fn.params) + ")"


def declaration_digest(fn):
    return hashlib.sha256(declaration_text(fn).encode()).hexdigest()[:12]


def unclassified(fn):
    """Pointer arguments of fn whose extent this module does not know.  The
    wrapper of such a function refuses every call: guessing an extent could
    let the library read or write past an array."""
    out = []
    for p, ct in fn.params:
        if ct.pointers == 0 or ct.base in ("char", "void", "cal_override", "StationInfo"):
            continue
        if not any(p in table.get(fn.name, ()) for table in (_SHAPES, _SINGLE, _BY_VALUE)):
            out.append(p)
    return out


def _stray_service(fname, args):
    if fname == "stray_light_corr":
        return _state.STRAY_SUB if args["dtype"] in ("GAC", b"GAC") else _state.STRAY_FULL
    return _SERVICE[fname]


def _stray_window(fname, args, call):
    """Runs a stray-light call, tracking a scene driven through this module."""
    s = _state.SERVICES[_stray_service(fname, args)]
    _state.ensure_free(s.name)
    initial = args["initial"]
    starting = bool(initial.size and initial[0] == 1)
    if starting and s.lowlevel_left > 0 and not s.lowlevel_short:
        raise BusyError(
            f"a scene is already in progress on the {s.name} ({s.lowlevel_left} calls to go); "
            "drain it, or call quorvane.lowlevel.end_scene() to abandon it")
    status = call()
    if status >= 0:
        if starting and s.lowlevel_left == 0:
            windowed = initial[0] == 0
            lag = 2 if s.name == _state.STRAY_SUB else 4
            s.lowlevel_short = not windowed
            s.lowlevel_left = max(int(args["nscans"]) + (lag if windowed else 0) - 1, 0)
        elif s.lowlevel_left > 0:
            s.lowlevel_left -= 1
    return status


def _make(fn):
    cfunc = getattr(lib, fn.name, None)
    names = [p for p, _ in fn.params]
    unknown = unclassified(fn)

    def wrapper(*a, **kw):
        if cfunc is None:
            raise QuorvaneError(f"{fn.name} is not exported by the loaded libquorvane")
        if unknown:
            raise NotImplementedError(f"{fn.name}: quorvane.lowlevel does not know the extent "
                                      f"of {', '.join(unknown)}")
        bound = wrapper.__signature__.bind(*a, **kw)
        args = bound.arguments
        keep = []
        cargs = [_marshal(fn.name, p, ct, args[p], args, keep) for p, ct in fn.params]
        with _state.LOCK:
            if fn.name in _SERVICE or fn.name == "stray_light_corr":
                if fn.name.startswith("stray_light"):
                    status = _stray_window(fn.name, args, lambda: cfunc(*cargs))
                    return check_status(fn.name, status)
                _state.ensure_free(_SERVICE[fn.name])
            result = cfunc(*cargs)
            if fn.name == "calibrate_l1a" and result != -5:
                _state.legacy_keys = (args["syear"], args["sday"], args["smsec"])
            if fn.name == "l1b_rad" and result != -5:
                _state.table_keys = (args["syear"], args["sday"], args["smsec"])
        if fn.returns.pointers:
            if result == ffi.NULL:
                raise MemoryError(f"{fn.name}: out of memory")
            _nested[_address(result)] = [max(int(args[p]), 0) for p in names]
            return result
        if fn.returns.base == "void":
            return None
        if fn.returns.base == "int":
            return check_status(fn.name, result)
        return result

    wrapper.__name__ = fn.name
    wrapper.__qualname__ = fn.name
    wrapper.__signature__ = inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in names])
    wrapper.__doc__ = declaration_text(fn) + "\n\nSee quorvane.h."
    return wrapper


_SPECIAL = {"read_caltable", "quorvane_check_caltable", "quorvane_load_caltable", "quorvane_version",
            "quorvane_status_text", "quorvane_simd_form"}
for _fn in _FUNCTIONS.values():
    if _fn.name not in _SPECIAL:
        globals()[_fn.name] = _make(_fn)


def _message_buffer(message, size):
    """(char *, size_t) of a message argument: None, or a writeable 1-D
    numpy uint8 array with size defaulting to its length."""
    if message is None:
        if size not in (None, 0):
            raise ValueError("size: no message buffer given")
        return ffi.NULL, 0
    if not isinstance(message, np.ndarray) or message.ndim != 1:
        raise ValueError("message: expected a 1-D numpy array of uint8")
    buf = check_array("message", message, np.uint8, message.shape, True)
    n = message.size if size is None else int(size)
    if n < 0 or n > message.size:
        raise ValueError(f"size: {n} outside 0..{message.size} (the buffer's length)")
    return buf, n


if HAVE_CHECK_CALTABLE:
    def quorvane_check_caltable(path, message=None, size=None):
        """int quorvane_check_caltable(const char *path, char *message, size_t size)

        Runs every check read_caltable makes, without ending the process.
        message: a writeable numpy uint8 array (or None) that receives the
        NUL-terminated message; size defaults to its length.  Returns the
        status: 0, or non-zero for a table read_caltable would refuse."""
        p = ffi.new("char[]", _text("path", path))
        buf, n = _message_buffer(message, size)
        with _state.LOCK:
            return lib.quorvane_check_caltable(p, buf, n)


def quorvane_load_caltable(path, message=None, size=None):
    """int quorvane_load_caltable(const char *path, char *message, size_t size)

    Checks and loads the calibration table in one reading; returns the
    status (0 loaded, 1..3 refused as quorvane_check_caltable refuses, 4 a
    table is already loaded: nothing read).  message: a writeable numpy
    uint8 array (or None) that receives the NUL-terminated message; size
    defaults to its length.  A table other than the one this process loaded
    raises CalibrationTableError, as read_caltable does; the table loaded is
    the process's one table for quorvane.process too."""
    p = os.fsdecode(_text("path", path))
    buf, n = _message_buffer(message, size)
    with _state.LOCK:
        _state.ensure_free(_state.TABLE)
        _state.check_table(p)
        status = lib.quorvane_load_caltable(ffi.new("char[]", _text("path", p)), buf, n)
        if status == 0:
            _state.note_table(p, "lowlevel")
        return status


def quorvane_version():
    """const char *quorvane_version(void): the loaded library's version."""
    return ffi.string(lib.quorvane_version()).decode()


def quorvane_simd_form(unknown_request=None):
    """const char *quorvane_simd_form(const char **unknown_request): the
    pixel-loop form in use; unknown_request, None or a cffi "const char **",
    receives the ignored QUORVANE_SIMD value or NULL."""
    if unknown_request is None:
        unknown_request = ffi.NULL
    elif not isinstance(unknown_request, ffi.CData) or \
            ffi.typeof(unknown_request) is not ffi.typeof("const char **"):
        raise ValueError("unknown_request: expected None or a cffi const char **")
    return ffi.string(lib.quorvane_simd_form(unknown_request)).decode()


def simd_form():
    """(form in use, the ignored QUORVANE_SIMD value or None)."""
    unknown = ffi.new("const char **")
    form = quorvane_simd_form(unknown)
    return form, None if unknown[0] == ffi.NULL else ffi.string(unknown[0]).decode(errors="replace")


def quorvane_status_text(function, status):
    """const char *quorvane_status_text(const char *function, int status):
    the header's meaning of the status, or None for an unknown pair."""
    t = lib.quorvane_status_text(ffi.new("char[]", _text("function", function)), int(status))
    return None if t == ffi.NULL else ffi.string(t).decode()


def check_caltable(path):
    """The message read_caltable would print for the table, or None if it passes."""
    if not HAVE_CHECK_CALTABLE:
        raise CalibrationTableError(
            f"the loaded libquorvane ({_library_path()}) has no quorvane_check_caltable: "
            "calibration tables cannot be checked without ending the process")
    msg = np.zeros(4096, np.uint8)
    status = quorvane_check_caltable(path, msg)
    if status == 0:
        return None
    return bytes(msg).split(b"\0", 1)[0].decode(errors="replace").strip() or \
        f"status {status}"


def _library_path():
    from . import _library
    return _library.path


def read_caltable(cal_path):
    """void read_caltable(const char *cal_path)

    Loads the calibration table once per process.  The table is checked
    first (quorvane_check_caltable): a bad one raises CalibrationTableError
    with the message read_caltable would have printed before ending the
    process.  The library ignores the path after the first load, so asking
    for another table (another file, or the same path changed since) raises
    CalibrationTableError; the same unchanged table again does nothing."""
    with _state.LOCK:
        _state.ensure_free(_state.TABLE)
        load_caltable(cal_path)


def load_caltable(cal_path):
    """read_caltable for a caller holding the table service."""
    path = os.fsdecode(_text("cal_path", cal_path))
    with _state.LOCK:
        _state.check_table(path)
        if _state.table_loaded is not None:
            return None
        problem = check_caltable(path)
        if problem is not None:
            raise CalibrationTableError(f"calibration table {path}: {problem}",
                                        status=1, meaning="read_caltable would end the process "
                                        "with status 1", function="read_caltable")
        lib.read_caltable(_text("cal_path", path))
        _state.note_table(path, "lowlevel")
    return None


def end_scene(service=None):
    """Abandons a stray-light scene started through this module (all when None)."""
    with _state.LOCK:
        for s in _state.SERVICES.values():
            if service in (None, s.name):
                s.lowlevel_left = 0


def new_cal_override(mode=0, factor=None, offset=None):
    """A cal_override record (cffi); factor and offset are 8 values each."""
    rec = ffi.new("cal_override *")
    rec.mode = mode
    for k, v in (("factor", factor), ("offset", offset)):
        if v is not None:
            v = list(v)
            if len(v) != 8:
                raise ValueError(f"{k}: 8 values required")
            setattr(rec, k, v)
    return rec


def new_station_info():
    """A zeroed StationInfo record for GetStationInfo; release with free_station_info."""
    return ffi.new("StationInfo *")


_libc = ffi.dlopen(None)
ffi.cdef("void free(void *);", override=True)


def free_station_info(info):
    """Releases the strings GetStationInfo stored in info, and sets them to NULL."""
    for k in ("data_center", "station_name"):
        p = getattr(info, k)
        if p != ffi.NULL:
            _libc.free(p)
            setattr(info, k, ffi.NULL)


# Extents of the tables made by alloc3d_float, alloc4d_float, alloc3d_long
# and not yet released, by address.
_nested = {}


def _address(p):
    return int(ffi.cast("uintptr_t", p))


def free_nested(ptr):
    """Releases a table made by alloc3d_float, alloc4d_float or alloc3d_long
    (every block).  Anything else, or a table already released, raises
    ValueError."""
    with _state.LOCK:
        extents = _nested.pop(_address(ptr), None) if isinstance(ptr, ffi.CData) else None
    if extents is None:
        raise ValueError("not a table made by alloc3d_float, alloc4d_float or alloc3d_long, "
                         "or already released")

    def release(p, dims):
        if len(dims) > 1:
            for i in range(dims[0]):
                release(p[i], dims[1:])
        _libc.free(p)
    release(ptr, extents)


def variable(name):
    """A copy of an exported variable: numpy arrays for the tables, dicts for
    navicom_ and gconst_, ints for gain8 and want_verbose."""
    if name not in _VARIABLES:
        raise KeyError(name)
    ct = _VARIABLES[name]
    with _state.LOCK:
        if ct.dims:
            a = np.frombuffer(ffi.buffer(ffi.addressof(lib, name)), dtype=_NUMPY[ct.base])
            return a.reshape(ct.dims).copy()
        if ct.base in _RECORDS:
            rec = getattr(lib, name)
            out = {}
            for fname, ft in _RECORDS[ct.base]:
                v = getattr(rec, fname)
                out[fname] = np.array(list(v), dtype=_NUMPY[ft.base]) if ft.dims else v
            return out
        return int(getattr(lib, name))


def set_variable(name, value):
    """Sets want_verbose or gain8."""
    if name not in ("want_verbose", "gain8"):
        raise ValueError(f"{name} is not settable")
    with _state.LOCK:
        setattr(lib, name, int(value))


FUNCTIONS = tuple(f for f in _FUNCTIONS if HAVE_CHECK_CALTABLE or f != "quorvane_check_caltable")
VARIABLES = tuple(_VARIABLES)
