"""quorvane.process: the program's main job on one scene, through the
processing core (libquorvane_l1b, quorvane_l1b_process).

This module maps keyword options onto the core's options, turns a failing
status into the family's exception, draws progress and cancels the run on
KeyboardInterrupt.  Every check of the scene, the options and the
calibration file, the pipeline and the product's metadata are the core's.
"""

import os
import shutil
import tempfile
import threading
import warnings
import weakref

import xarray as xr

from . import _state
from ._library import core, ffi
from .errors import core_error

MESSAGE_SIZE = 4096
INT_MIN, INT_MAX = -2**31, 2**31 - 1

# Keyword -> field of quorvane_l1b_options.  Text options are paths; the
# others are numbers whose ranges the core checks.
_TEXT = ("station", "quicklook", "bands", "metadata")
_FLOAT = ("band6_factor", "edge_frac", "bright_frac")
_INT = ("flag_dist", "deflate", "significant_bits", "threads")
_BOOL = ("strict",)
OPTIONS = _TEXT + _FLOAT + _INT + _BOOL + ("out", "progress", "quiet")


def product_name(scene):
    """The product file name of a scene: <scene name without .nc>.L1B.nc."""
    name = os.path.basename(os.fspath(scene))
    if name.endswith(".nc"):
        name = name[:-3]
    return name + ".L1B.nc"


def _int(name, v):
    # Out of C int range: the nearest bound, which the core refuses with its
    # own message for the option.
    if isinstance(v, bool) or not hasattr(v, "__index__"):
        raise ValueError(f"{name} must be an integer, not {type(v).__name__}")
    v = int(v.__index__())
    return min(max(v, INT_MIN), INT_MAX)


def _float(name, v):
    if isinstance(v, bool):
        raise ValueError(f"{name} must be a number, not bool")
    try:
        return float(v)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {type(v).__name__}") from None


class _Options:
    """quorvane_l1b_options filled from keywords, with the C strings kept alive."""

    def __init__(self, scene, out, cal, caltable, kw):
        unknown = set(kw) - set(OPTIONS)
        if unknown:
            raise TypeError(f"process() got unknown options: {', '.join(sorted(unknown))}")
        self._keep = []
        o = self.c = ffi.new("quorvane_l1b_options *")
        core().quorvane_l1b_options_init(o)
        o.scene = self._text(scene)
        o.out = self._text(out)
        o.cal = self._text(cal)
        o.caltable = self._text(caltable)
        for k in _TEXT:
            if kw.get(k) is not None:
                setattr(o, k, self._text(kw[k]))
        for k in _FLOAT:
            if k in kw:
                setattr(o, k, _float(k, kw[k]))
        for k in _INT:
            if k in kw:
                setattr(o, k, _int(k, kw[k]))
        for k in _BOOL:
            if k in kw:
                setattr(o, k, 1 if kw[k] else 0)
        # The station line on standard error, as the program gives it without -q.
        o.quiet = 1 if kw.get("quiet", False) else 0

    def _text(self, v):
        if v is None:
            return ffi.NULL
        p = ffi.new("char[]", os.fsencode(os.fspath(v)))
        self._keep.append(p)
        return p


class _Progress:
    """The core's progress callback: draws the bar or calls the user's
    callable; a KeyboardInterrupt (or any exception) raised while Python
    runs in it cancels the run, to be raised again when the core returns."""

    def __init__(self, progress, name):
        self.progress, self.name = progress, name
        self.bar, self.error = None, None
        self.cancel = ffi.new("int *")
        self.c = ffi.callback("int(void *, int, int)", self._call, onerror=self._onerror)

    def _call(self, user, done, total):
        try:
            if callable(self.progress):
                self.progress(done, total)
            elif self.progress:
                if self.bar is None:
                    self.bar = _tqdm(total, self.name)
                if self.bar is not None:
                    self.bar.update(done - self.bar.n)
        except BaseException as exc:    # noqa: B902 - KeyboardInterrupt above all
            return self._fail(exc)
        return 1 if self.cancel[0] else 0

    def _onerror(self, exc_type, exc, tb):
        # An exception raised before _call's try block (a signal at entry).
        return self._fail(exc)

    def _fail(self, exc):
        if self.error is None:
            self.error = exc
        self.cancel[0] = 1
        return 1

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _tqdm(total, name):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="scan", desc=name or "scene", leave=False)


def _remove_dir(path):
    shutil.rmtree(path, ignore_errors=True)


def _open_product(path, tmpdir=None):
    ds = xr.open_dataset(path, engine="netcdf4", decode_cf=False)
    if tmpdir is not None:
        # The temporary product lives as long as the Dataset: removed when it
        # is closed, garbage collected, or at the interpreter's exit.
        remove = weakref.finalize(ds, _remove_dir, tmpdir)
        close = ds._close

        def close_and_remove():
            if close is not None:
                close()
            remove()
        ds.set_close(close_and_remove)
    return ds


def scene_path(scene):
    """The path of a scene given as a path or as a Dataset from open_scene."""
    if isinstance(scene, xr.Dataset):
        path = scene.encoding.get("quorvane_scene")
        if path is None or "quorvane_handle" not in scene.encoding:
            raise TypeError("process() takes a scene file, or a Dataset from quorvane.open_scene "
                            "(whose file it processes, as stored)")
        return path
    return os.fspath(scene)


def check_options(scene, out, cal, caltable, kw):
    """Raises OptionError (status 2, the core's message) for options the
    core would refuse, without opening any file."""
    options = _Options(scene, out, cal, caltable, kw)
    message = ffi.new("char[]", MESSAGE_SIZE)
    status = core().quorvane_l1b_check_options(options.c, message, MESSAGE_SIZE)
    if status != 0:
        raise core_error(status, ffi.string(message).decode(errors="replace"),
                         legacy=cal is not None)


def _warn_of_ignored_simd_form():
    """The core's warning when libquorvane ignored QUORVANE_SIMD, as the
    program prints it."""
    text = core().quorvane_l1b_simd_warning()
    if text != ffi.NULL:
        warnings.warn(ffi.string(text).decode(errors="replace"), RuntimeWarning, stacklevel=4)


def run(scene, out, cal, caltable, kw):
    """Runs quorvane_l1b_process; returns the summary record.  Raises the
    family's exception for a failure, KeyboardInterrupt (or the progress
    callable's exception) after a cancelled run."""
    options = _Options(scene, out, cal, caltable, kw)
    _warn_of_ignored_simd_form()
    if caltable is not None:
        _state.check_table(os.fspath(caltable), loaded_by_core_too=False)
    progress = _Progress(kw.get("progress", False), os.path.basename(os.fspath(scene)))
    summary = ffi.new("quorvane_l1b_summary *")
    message = ffi.new("char[]", MESSAGE_SIZE)
    who = f"quorvane.process of {os.path.basename(os.fspath(scene))} in thread " \
          f"{threading.current_thread().name}"
    try:
        # Refused here, before any file is opened, while another scene runs.
        with _state.claim(list(_state.SERVICES), who):
            status = core().quorvane_l1b_process(options.c, progress.c, ffi.NULL, progress.cancel,
                                                 summary, message, MESSAGE_SIZE)
    finally:
        progress.close()
    if progress.error is not None:
        raise progress.error
    if status != 0:
        raise core_error(status, ffi.string(message).decode(errors="replace"),
                         legacy=cal is not None)
    if caltable is not None:
        _state.note_table(os.fspath(caltable), "core")
    return summary


def process(scene, cal=None, caltable=None, station=None, out=None, **options):
    """Processes a Level-1A scene into the Level-1B product, as
    `quorvane process` does, and returns it opened lazily.

    scene     path of a Level-1A scene, or a Dataset from quorvane.open_scene
              (its file is processed, as stored)
    cal       legacy calibration file (HDF4), or
    caltable  calibration table (HDF4); exactly one of the two
    station   station identification file; None: $HRPT_STATION_IDENTIFICATION_FILE
              if set, else no station
    out       where the product is written (replaced if it is a regular file,
              as the program does); None: a temporary directory, removed when
              the returned Dataset is closed or garbage collected (or at the
              interpreter's exit) -- load() what you keep beyond that
    options   as the program's options: edge_frac (0.1), bright_frac (0.9),
              flag_dist (3), band6_factor (1.0), deflate (1),
              significant_bits (0), threads (0: the cores available), strict
              (False), quicklook (PNG path), bands (band table), metadata
              (site metadata file); quiet=True leaves out the station line
              on stderr; progress=True draws a tqdm bar on stderr when tqdm is
              installed (silent otherwise, and by default); a callable
              progress(done, total) is called after every scan

    Returns xarray.open_dataset(product, decode_cf=False): the file the core
    wrote, read lazily, fill values 999 in place (xarray.decode_cf(ds) masks
    them, decodes scan_time and makes latitude/longitude coordinates).

    Raises the family's QuorvaneError with the core's status (.status, the
    program's exit status) and message: OptionError (also a ValueError) 2,
    SceneError 3, LegacyCalibrationError or CalibrationTableError 4,
    StationError 5, OutputError 6, LibraryError 7, BandTableError 8,
    NoUsableScanError 9, FlaggedSceneError 10; BusyError while another
    scene is in progress in this process (before any file is opened).
    KeyboardInterrupt cancels the run and leaves no product behind."""
    if (cal is None) == (caltable is None):
        raise ValueError("give exactly one of cal (legacy calibration file) and caltable")
    path = scene_path(scene)
    options["station"] = station
    if out is not None:
        run(path, out, cal, caltable, options)
        return _open_product(os.fspath(out))
    tmpdir = tempfile.mkdtemp(prefix="quorvane-")
    try:
        product = os.path.join(tmpdir, product_name(path))
        run(path, product, cal, caltable, options)
        return _open_product(product, tmpdir)
    except BaseException:
        _remove_dir(tmpdir)
        raise

