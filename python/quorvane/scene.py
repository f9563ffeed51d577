"""Level-1A scenes as xarray Datasets, opened, checked and read by the
processing core (quorvane_l1b_scene_open, _read, _close): the package
reads no scene file itself."""

import os
import threading
import weakref

import numpy as np
import xarray as xr
from xarray.backends import BackendArray
from xarray.core import indexing

from ._library import core, ffi
from .errors import core_error

TELEMETRY_DIM = "telemetry_element"
MESSAGE_SIZE = 4096
BLOCK_SCANS = 64     # scans per read of the per-scan values

# Per-scan variables other than the counts, in the order of
# quorvane_l1b_scene_read's arguments: name, dtype, second dimension and
# its extent.
META_VARS = (
    ("scan_msec", np.int32, None, 0),
    ("mirror_side", np.int16, None, 0),
    ("gain", np.int16, "band", 8),
    ("tdi", np.int16, "band", 8),
    ("fp_code", np.int16, "band", 8),
    ("dark_restore", np.float32, "band", 8),
    ("telemetry", np.float32, TELEMETRY_DIM, 32),
    ("orbit_pos", np.float32, "xyz", 3),
    ("sensor_matrix", np.float32, "matrix_element", 9),
    ("scan_coef", np.float32, "coefficient", 6),
    ("sun_vec", np.float32, "xyz", 3),
)
_CTYPE = {np.int32: "int[]", np.int16: "short[]", np.float32: "float[]"}


def _close_scene(box):
    if box[0] is not None:
        core().quorvane_l1b_scene_close(box[0])
        box[0] = None


class _Handle:
    """One quorvane_l1b_scene; reads are serialized, close is idempotent."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.header = ffi.new("quorvane_l1b_scene_header *")
        self._box = [None]
        self._open()
        self._close = weakref.finalize(self, _close_scene, self._box)
        self._meta = None

    def _open(self):
        p = ffi.new("quorvane_l1b_scene **")
        message = ffi.new("char[]", MESSAGE_SIZE)
        status = core().quorvane_l1b_scene_open(os.fsencode(self.path), p, self.header, message,
                                                MESSAGE_SIZE)
        if status != 0:
            raise core_error(status, ffi.string(message).decode(errors="replace"))
        self._box[0] = p[0]

    def close(self):
        with self.lock:
            self._close()

    def read(self, first, count, counts=None, meta=None):
        """Reads scans first..first+count-1 into counts (and meta's arrays)."""
        h = self.header
        if counts is None:
            counts = np.empty((count, 8, h.npix), np.int16)
        ptrs = [ffi.NULL] * len(META_VARS)
        if meta is not None:
            ptrs = [ffi.from_buffer(_CTYPE[dt], meta[name][first:first + count])
                    for name, dt, _, _ in META_VARS]
        message = ffi.new("char[]", MESSAGE_SIZE)
        with self.lock:
            if not self._close.alive:
                raise ValueError(f"scene {self.path}: read after close")
            status = core().quorvane_l1b_scene_read(
                self._box[0], first, count, ffi.from_buffer("short[]", counts), *ptrs, message,
                MESSAGE_SIZE)
        if status != 0:
            raise core_error(status, ffi.string(message).decode(errors="replace"))
        return counts

    def meta(self):
        """Every per-scan value but the counts, read once on first use."""
        if self._meta is None:
            n = self.header.nscans
            meta = {name: np.empty((n, extent) if second else (n,), dt)
                    for name, dt, second, extent in META_VARS}
            scratch = np.empty((BLOCK_SCANS, 8, self.header.npix), np.int16)
            for first in range(0, n, BLOCK_SCANS):
                count = min(BLOCK_SCANS, n - first)
                self.read(first, count, scratch[:count], meta)
            self._meta = meta
        return self._meta


def _index(key, shape, get):
    # Basic keys (integers and slices of any step) go to get() as they are:
    # xarray's decomposition of a slice with a negative step can lose its
    # last element.  Other keys are decomposed into a basic read and a
    # numpy index of it.
    if isinstance(key, indexing.BasicIndexer):
        return get(key.tuple)
    return indexing.explicit_indexing_adapter(key, shape, indexing.IndexingSupport.BASIC, get)


class _Counts(BackendArray):
    def __init__(self, handle):
        h = handle.header
        self.handle, self.shape, self.dtype = handle, (h.nscans, 8, h.npix), np.dtype(np.int16)

    def __getitem__(self, key):
        return _index(key, self.shape, self._get)

    def _get(self, key):
        rest = tuple(key[1:])
        if not isinstance(key[0], slice):
            return self.handle.read(int(key[0]), 1)[(0,) + rest]
        scans = np.arange(self.shape[0])[key[0]]
        if scans.size == 0:
            return np.empty((0, 8, self.shape[2]), np.int16)[(slice(None),) + rest]
        lo, hi = int(scans.min()), int(scans.max())
        block = self.handle.read(lo, hi - lo + 1)
        if scans[0] != lo or scans.size != hi - lo + 1:
            block = block[scans - lo]
        return block[(slice(None),) + rest]


class _Meta(BackendArray):
    def __init__(self, handle, name, shape, dtype):
        self.handle, self.name, self.shape, self.dtype = handle, name, shape, np.dtype(dtype)

    def __getitem__(self, key):
        return _index(key, self.shape, lambda k: self.handle.meta()[self.name][k])


def _text(field):
    return ffi.string(field).decode(errors="replace")


def open_scene(path):
    """Opens a Level-1A scene as an xarray.Dataset after the program's
    checks (the core's: the scene is refused exactly as `quorvane process`
    refuses it, with SceneError and the same message).

    The Dataset holds the scene's per-scan variables, in the file's types:
    counts (scan, band, pixel), scan_msec, mirror_side, gain, tdi, fp_code,
    dark_restore, telemetry (scan, telemetry_element), orbit_pos,
    sensor_matrix, scan_coef, sun_vec; and as attributes the scene's
    header (data_type, first_pixel, pixel_step, start_/end_year, _day,
    _msec, and platform_name, sensor, title where the scene gives them).
    Everything is read through the core when first used; a block of stored
    data that cannot be read raises SceneError naming the first scan lost.
    The Dataset holds the scene open: close it (or use it in a with block)."""
    path = os.fspath(path)
    handle = _Handle(path)
    h = handle.header
    variables = {"counts": xr.Variable(("scan", "band", "pixel"),
                                       indexing.LazilyIndexedArray(_Counts(handle)))}
    for name, dt, second, extent in META_VARS:
        dims, shape = (("scan", second), (h.nscans, extent)) if second else (("scan",),
                                                                             (h.nscans,))
        variables[name] = xr.Variable(dims, indexing.LazilyIndexedArray(
            _Meta(handle, name, shape, dt)))
    attrs = {"data_type": _text(h.data_type), "first_pixel": np.int32(h.nsta),
             "pixel_step": np.int32(h.ninc)}
    for k in ("year", "day"):
        attrs[f"start_{k}"] = np.int16(getattr(h, f"start_{k}"))
    attrs["start_msec"] = np.int32(h.start_msec)
    for k in ("year", "day"):
        attrs[f"end_{k}"] = np.int16(getattr(h, f"end_{k}"))
    attrs["end_msec"] = np.int32(h.end_msec)
    for k in ("platform_name", "sensor", "title"):
        if _text(getattr(h, k)):
            attrs[k] = _text(getattr(h, k))
    ds = xr.Dataset(variables, attrs=attrs)
    ds.encoding["source"] = path
    ds.encoding["quorvane_scene"] = path
    ds.encoding["quorvane_handle"] = handle
    ds.set_close(handle.close)
    return ds


def read_counts(ds, start, stop):
    """Counts of scans start..stop-1 of a Dataset from open_scene,
    (scans, 8, pixels) int16, C-contiguous.  A block the file cannot give
    raises SceneError naming the first scan of it that cannot be read, as
    the program does."""
    return np.ascontiguousarray(ds["counts"][start:stop].values)
