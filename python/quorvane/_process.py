"""quorvane.process: the program's main job on one scene, in memory.

The per-scan sequence is the program's (src/l1b/process.cpp):
calibrate (calibrate_l1a or l1b_rad) -> navigate (geonav_, kept in a ring)
-> stray-light window (stray_light_corr) -> for each scan handed back, the
out-of-band correction (out_band_corr) on a row length of 1285 -> the
scan's line of the product.  The same library calls on the same inputs,
so the values are those of the program's product bit for bit.
"""

import ctypes
import math
import os
import sys
import tempfile
import threading

import numpy as np
import xarray as xr

from . import _state, bands, product
from ._library import ffi, lib
from .errors import (CalibrationTableError, LegacyCalibrationError, StationError,
                     StrayLightError, meaning)
from .lowlevel import free_station_info, load_caltable
from .scene import check_scene, open_scene, read_counts, scene_meta

RING = 8            # more than the five scans a full-resolution window holds
BLOCK_SCANS = 64    # counts read per netCDF access
_GAIN_INDEX = (0, 2, 1, 3)
DEFAULTS = {"edge_frac": 0.1, "bright_frac": 0.9, "flag_dist": 3, "band6_factor": 1.0}


def _options(options):
    unknown = set(options) - set(DEFAULTS) - {"progress"}
    if unknown:
        raise TypeError(f"process() got unknown options: {', '.join(sorted(unknown))}")
    o = dict(DEFAULTS)
    o.update({k: v for k, v in options.items() if k in DEFAULTS})
    flag_dist = o["flag_dist"]
    if isinstance(flag_dist, bool) or not isinstance(flag_dist, (int, np.integer)) or \
            flag_dist < 0 or flag_dist > 2**31 - 1:
        raise ValueError("flag_dist must be an integer, 0 or more")
    for k in ("edge_frac", "bright_frac", "band6_factor"):
        o[k] = float(o[k])
        if not math.isfinite(o[k]) or abs(o[k]) > 3.4028234663852886e38:
            raise ValueError(f"{k} must be finite (and fit a float)")
    if o["edge_frac"] < 0 or o["bright_frac"] < 0:
        raise ValueError("edge_frac and bright_frac must not be negative")
    o["flag_dist"] = int(flag_dist)
    return o


def _scan_time_text(h, msec):
    return (f"{h.start_year:04d} day {h.start_day:03d} {msec // 3600000:02d}:"
            f"{msec // 60000 % 60:02d}:{(msec % 60000) / 1000.0:06.3f}")


def _stdout_caught(call):
    """call() with file descriptor 1 on a temporary file: (its result, what
    it printed there, at most 4 KiB)."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    libc.fflush(None)
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(1)
        try:
            os.dup2(tmp.fileno(), 1)
            try:
                result = call()
            finally:
                libc.fflush(None)
                os.dup2(saved, 1)
        finally:
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read(4096).decode(errors="replace")


def _station(path):
    """The station record as product.global_attrs wants it, or None."""
    env = os.environ.get("HRPT_STATION_IDENTIFICATION_FILE")
    if path is None and not env:
        return None
    source = os.fspath(path) if path is not None else env
    info = ffi.new("StationInfo *")
    c_path = ffi.new("char[]", os.fsencode(source)) if path is not None else ffi.NULL
    with _state.LOCK:
        st, line = _stdout_caught(lambda: lib.GetStationInfo(c_path, info))
    # GetStationInfo's information line, printed on standard output, goes to
    # standard error: standard output is the caller's.
    sys.stderr.write(line)
    if st != 0:
        raise StationError(f"station file {source}: GetStationInfo returned {st}: "
                           f"{meaning('GetStationInfo', st)}", status=st,
                           meaning=meaning("GetStationInfo", st), function="GetStationInfo")
    try:
        text = lambda p: ffi.string(p).decode(errors="replace") if p != ffi.NULL else ""
        return {"code": ffi.string(info.code).decode(errors="replace"),
                "station_name": text(info.station_name), "data_center": text(info.data_center),
                "station_file": source, "station_latitude": info.station_latitude,
                "station_longitude": info.station_longitude}
    finally:
        free_station_info(info)


def _check_legacy_file(path):
    try:
        with open(path, "rb") as f:
            magic = f.read(4)
    except OSError as exc:
        raise LegacyCalibrationError(f"calibration file {path}: cannot open: "
                                     f"{os.strerror(exc.errno)}") from None
    if magic != b"\x0e\x03\x13\x01":
        raise LegacyCalibrationError(f"calibration file {path}: not a legacy calibration file "
                                     "(not HDF4)")


class _Callback:
    def __init__(self, fn, total):
        self.fn, self.total, self.done = fn, total, 0

    def update(self, n):
        self.done += n
        self.fn(self.done, self.total)

    def close(self):
        pass


def _progress_bar(progress, total, name):
    """A tqdm bar (progress True and tqdm installed), a callback adapter
    (progress callable), or None."""
    if callable(progress):
        return _Callback(progress, total)
    if not progress:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="scan", desc=name or "scene", leave=False)


def _other_keys(smsec):
    return smsec + 1 if smsec < 86399999 else smsec - 1


def process(scene, cal=None, caltable=None, station=None, **options):
    """Processes a Level-1A scene to the Level-1B product, in memory.

    scene     path of a Level-1A scene, or a Dataset from quorvane.open_scene
    cal       legacy calibration file (HDF4), or
    caltable  calibration table (HDF4); exactly one of the two
    station   station identification file; None: $HRPT_STATION_IDENTIFICATION_FILE
              if set, else no station
    options   edge_frac (0.1), bright_frac (0.9), flag_dist (3), band6_factor (1.0)
              as the program's --edge-frac, --bright-frac, --flag-dist,
              --band6-factor; progress=True draws a tqdm bar on stderr when
              tqdm is installed (silent otherwise, and by default); a
              callable progress(done, total) is called after every scan

    Returns the product as an xarray.Dataset in the form
    xarray.open_dataset(product, decode_cf=False) gives the program's file:
    the same variables, values (bit for bit), types and attributes, fill
    values 999 in place (xarray.decode_cf(ds) masks them, decodes scan_time
    and makes latitude/longitude coordinates).  The history attribute has
    the time of this call.

    Raises SceneError, LegacyCalibrationError, CalibrationTableError,
    StationError, StrayLightError (all QuorvaneError) as the program exits
    3, 4, 5 and 7 (SceneError also for scene data the file cannot give,
    naming the variable or the first scan lost, netCDF4's exception as its
    __cause__); BusyError when another scene holds the library's
    calibration or stray-light state in this process."""
    o = _options(options)
    if (cal is None) == (caltable is None):
        raise ValueError("give exactly one of cal (legacy calibration file) and caltable")
    legacy = cal is not None
    cal_path = os.fspath(cal if legacy else caltable)
    if isinstance(scene, xr.Dataset):
        ds, own = scene, False
        scene_path = ds.encoding.get("source", "")
        header = check_scene(ds, scene_path or "<dataset>")
    else:
        scene_path = os.fspath(scene)
        (ds, header), own = open_scene(scene_path, _with_header=True), True
    try:
        return _run(ds, header, scene_path, legacy, cal_path, station, o,
                    options.get("progress", False))
    finally:
        if own:
            ds.close()


def _run(ds, h, scene_path, legacy, cal_path, station_path, o, progress):
    nscans, npix = h.nscans, h.npix
    gac = h.data_type == "GAC"
    scene_name = os.path.basename(scene_path)
    services = [_state.LEGACY if legacy else _state.TABLE,
                _state.STRAY_SUB if gac else _state.STRAY_FULL]
    who = f"quorvane.process of {scene_name or 'a dataset'} in thread " \
          f"{threading.current_thread().name}"
    with _state.claim(services, who):
        if legacy:
            _check_legacy_file(cal_path)
        else:
            load_caltable(cal_path)
        station = _station(station_path)
        platform_name = str(ds.attrs.get("platform_name", ""))
        sensor = str(ds.attrs.get("sensor", ""))
        attrs = product.global_attrs(h, scene_name, cal_path, legacy, station, o,
                                     platform_name=platform_name, sensor=sensor,
                                     scene_history=str(ds.attrs.get("history", "")))
        meta = scene_meta(ds, scene_path or "<dataset>")

        # The program's dtype buffer holds 7 characters.
        dtype_c = ffi.new("char[8]", h.data_type.encode().split(b"\0")[0][:7])
        cal_c = ffi.new("char[]", os.fsencode(cal_path))
        rads = np.zeros((8, npix), np.float32)
        obc = np.zeros((8, 1285), np.float32)
        flags = np.zeros(npix, np.int16)
        geo = np.zeros((RING, 6, npix), np.float32)
        ring_line = np.full(RING, -1, np.int64)
        ring_knee8 = np.zeros((RING, 4, 5), np.float32)
        ring_gain8 = np.zeros(RING, np.int16)
        knee_scratch = np.zeros((8, 4, 5), np.float32)
        cal_rads = np.frombuffer(ffi.buffer(ffi.addressof(lib, "cal_rads")),
                                 np.float32).reshape(8, 4, 5)
        out_rad = np.empty((8, nscans, npix), np.float32)
        out_geo = np.empty((6, nscans, npix), np.float32)
        out_flag = np.empty((nscans, npix), np.uint8)
        out_time = np.empty(nscans, np.float64)
        out_side = np.empty(nscans, np.int8)
        out_sat = np.empty((3, nscans), np.float32)
        written = np.zeros(nscans, bool)

        fb = ffi.from_buffer
        rads_p, obc_p, flags_p = fb("float[]", rads), fb("float[]", obc), fb("short[]", flags)
        knee_p = fb("float[]", knee_scratch)
        geo_p = [[fb("float[]", geo[r, k]) for k in range(6)] for r in range(RING)]
        nsta_p, ninc_p = ffi.new("int32_t *", h.nsta), ffi.new("int32_t *", h.ninc)
        npix_p = ffi.new("int32_t *", npix)
        flag_dist_p = ffi.new("int *", o["flag_dist"])
        initial = ffi.new("int *", 1)
        line_out = ffi.new("int *")
        ovr = ffi.new("cal_override *")
        lag = 2 if gac else 4
        short_scene = nscans <= lag
        keys = (h.start_year, h.start_day, h.start_msec)

        with _state.LOCK:
            # A scene with the keys of the previous one would find the file's
            # tables (or the knee tables) already in place, possibly another
            # file's: a call with other keys makes the first scan load afresh,
            # as in a new process.
            dummy_gain = np.zeros(8, np.int16)
            dummy_codes = [meta["tdi"][0].copy(), meta["fp_code"][0].copy()]
            if legacy and _state.legacy_keys == keys:
                other = _other_keys(h.start_msec)
                lib.calibrate_l1a(cal_c, h.start_year, h.start_day, other, h.end_day,
                                  int(meta["scan_msec"][0]), dtype_c, h.nsta, h.ninc, 0,
                                  fb("float[]", meta["dark_restore"][0].copy()),
                                  fb("short[]", dummy_gain), fb("short[]", dummy_codes[0]),
                                  fb("short[]", dummy_codes[1]),
                                  fb("float[]", meta["telemetry"][0].copy()), 0, ffi.NULL,
                                  ffi.NULL, ffi.new("cal_override *"))
                _state.legacy_keys = (h.start_year, h.start_day, other)
            if not legacy and _state.table_keys == keys:
                other = _other_keys(h.start_msec)
                lib.l1b_rad(h.start_year, h.start_day, other, int(meta["scan_msec"][0]),
                            dtype_c, h.nsta, h.ninc, 0,
                            fb("float[]", meta["dark_restore"][0].copy()),
                            fb("short[]", dummy_gain), fb("short[]", dummy_codes[0]),
                            fb("short[]", dummy_codes[1]), ffi.NULL, 0, ffi.NULL, ffi.NULL,
                            ffi.new("cal_override *"))
                _state.table_keys = (h.start_year, h.start_day, other)

        def scan_seconds(msec):
            # Seconds since the start day's midnight; a scan after midnight
            # has a millisecond of day below the scene's start.
            return msec / 1000.0 + (86400.0 if msec < h.start_msec else 0.0)

        def emit(line, r):
            slot = line % RING
            if line < 0 or line >= nscans or ring_line[slot] != line:
                raise StrayLightError(f"the stray-light correction handed back line {line}, "
                                      "which is not in its window")
            if written[line]:
                raise StrayLightError(f"the stray-light correction handed back scan {line} twice")
            written[line] = True
            out_rad[:, line, :] = r[:, :npix]
            out_geo[:, line, :] = geo[slot]
            out_flag[line] = (flags & 256) != 0
            msec = int(meta["scan_msec"][line])
            out_time[line] = scan_seconds(msec)
            out_side[line] = meta["mirror_side"][line]
            out_sat[:, line] = product.satellite_nadir(*(float(v) for v in meta["orbit_pos"][line]))

        def stray_call(line_in, corrected):
            slot = (corrected if corrected >= 0 else max(line_in, 0)) % RING
            knee_scratch[7] = ring_knee8[slot]
            ret = lib.stray_light_corr(initial, nscans, npix, line_in, dtype_c,
                                       int(ring_gain8[slot]), o["edge_frac"], o["bright_frac"],
                                       knee_p, rads_p, line_out, flags_p, flag_dist_p)
            if ret < 0:
                raise StrayLightError(f"stray_light_corr returned {ret}: "
                                      f"{meaning('stray_light_corr', ret)}", status=ret,
                                      meaning=meaning("stray_light_corr", ret),
                                      function="stray_light_corr")
            if ret != 1:
                return
            if npix == 1285:
                lib.out_band_corr(rads_p, npix, o["band6_factor"])
                emit(line_out[0], rads)
            else:
                obc[:, :npix] = rads
                lib.out_band_corr(obc_p, npix, o["band6_factor"])
                emit(line_out[0], obc)

        bar = _progress_bar(progress, nscans, scene_name)
        try:
            block, block_start = None, -1
            for i in range(nscans):
                if block is None or i >= block_start + block.shape[0]:
                    block_start = i
                    block = read_counts(ds, i, min(i + BLOCK_SCANS, nscans),
                                        scene_path or "<dataset>")
                counts = block[i - block_start]
                slot = i % RING
                ring_line[slot] = i
                gain = meta["gain"][i].copy()
                tdi = meta["tdi"][i].copy()
                fp = meta["fp_code"][i].copy()
                msec = int(meta["scan_msec"][i])
                side = int(meta["mirror_side"][i])
                ovr.mode = 0
                with _state.LOCK:
                    if legacy:
                        st = lib.calibrate_l1a(
                            cal_c, h.start_year, h.start_day, h.start_msec, h.end_day, msec,
                            dtype_c, h.nsta, h.ninc, npix, fb("float[]", meta["dark_restore"][i]),
                            fb("short[]", gain), fb("short[]", tdi), fb("short[]", fp),
                            fb("float[]", meta["telemetry"][i]), side, fb("short[]", counts),
                            rads_p, ovr)
                        if st != -5:
                            _state.legacy_keys = keys
                        if st < 0:
                            raise LegacyCalibrationError(
                                f"calibration file {cal_path}: scan {i} "
                                f"({_scan_time_text(h, msec)}): {meaning('calibrate_l1a', st)} "
                                f"(status {st})", status=st,
                                meaning=meaning("calibrate_l1a", st), function="calibrate_l1a")
                    else:
                        st = lib.l1b_rad(
                            h.start_year, h.start_day, h.start_msec, msec, dtype_c, h.nsta,
                            h.ninc, npix, fb("float[]", meta["dark_restore"][i]),
                            fb("short[]", gain), fb("short[]", tdi), fb("short[]", fp),
                            fb("float[]", meta["telemetry"][i]), side, fb("short[]", counts),
                            rads_p, ovr)
                        if st != -5:
                            _state.table_keys = keys
                        if st != 0:
                            raise CalibrationTableError(
                                f"calibration table {cal_path}: scan {i}: l1b_rad returned "
                                f"status {st}", status=st, meaning=meaning("l1b_rad", st),
                                function="l1b_rad")
                    ring_knee8[slot] = cal_rads[7]
                    ring_gain8[slot] = _GAIN_INDEX[int(meta["gain"][i][7]) & 3]
                    g = geo_p[slot]
                    lib.geonav_(fb("float[]", meta["orbit_pos"][i]),
                                fb("float[]", meta["sensor_matrix"][i]),
                                fb("float[]", meta["scan_coef"][i]), fb("float[]", meta["sun_vec"][i]),
                                nsta_p, ninc_p, npix_p, *g)
                    # Call i+1 of the window corrects scan i (short scene), i-2
                    # (full resolution) or i-1 (subsampled).
                    stray_call(i, i if short_scene else i - 1 if gac else i - 2)
                if bar is not None:
                    bar.update(1)
            if not short_scene:
                with _state.LOCK:
                    for d in range(lag):
                        corrected = nscans + d - (1 if gac else 2)
                        stray_call(-1, corrected if corrected < nscans else -1)
        finally:
            if bar is not None:
                bar.close()
        missing = np.flatnonzero(~written)
        if missing.size:
            raise StrayLightError(f"scan {missing[0]} was never handed back by the stray-light "
                                  "correction")

    dims = ("scan", "pixel")
    variables = {}
    for b in range(8):
        centre, width = bands.BANDS[b]
        variables[f"radiance_band{b + 1}"] = xr.Variable(
            dims, out_rad[b], product.radiance_attrs(b + 1, centre, width, platform_name, sensor))
    for k, name in enumerate(product.GEO_NAMES):
        variables[name] = xr.Variable(dims, out_geo[k], product.geo_attrs(k))
    variables["stray_light_flag"] = xr.Variable(dims, out_flag, product.flag_attrs())
    # Scenes with a damaged scan are refused here (scene.py), so every scan is sound.
    variables["scan_quality"] = xr.Variable(("scan",), np.zeros(nscans, np.int32),
                                            product.scan_quality_attrs())
    variables["calibration_status"] = xr.Variable(("scan",), np.zeros(nscans, np.int32),
                                                  product.calibration_status_attrs())
    variables["scan_time"] = xr.Variable(
        ("scan",), out_time, product.time_attrs(product.time_units(h.start_year, h.start_day)))
    variables["mirror_side"] = xr.Variable(("scan",), out_side, product.mirror_side_attrs())
    for k, name in enumerate(product.SATELLITE_NAMES):
        variables[name] = xr.Variable(("scan",), out_sat[k], product.satellite_attrs(k))
    variables["scan"] = xr.Variable(("scan",), product.scan_coordinate(h), product.scan_attrs())
    variables["pixel"] = xr.Variable(("pixel",), (h.nsta + h.ninc * np.arange(npix)).astype(np.int32),
                                     product.pixel_attrs())
    attrs.update(product.closing_attrs(out_geo[0], out_geo[1]))
    return xr.Dataset(variables, attrs=attrs)
