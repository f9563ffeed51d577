import os
import pathlib
import shutil
import subprocess
import zlib

import netCDF4
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "quorvane.h"
# The demo scene of `quorvane synth` (default date and time).
LAC_SCENE = "Q2025172133332.L1A_LAC.nc"
GAC_SCENE = "Q2025172133332.L1A_GAC.nc"


def program_path():
    p = os.environ.get("QUORVANE_PROGRAM") or str(ROOT / "build" / "tools" / "quorvane" / "quorvane")
    return p if os.access(p, os.X_OK) else None


@pytest.fixture(scope="session")
def program():
    p = program_path()
    if p is None:
        pytest.skip("the quorvane program is not built")

    def run(*args, check=True):
        r = subprocess.run([p, *map(str, args)], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"quorvane {' '.join(map(str, args))}: {r.returncode}\n{r.stderr}")
        return r
    return run


@pytest.fixture(scope="session")
def demo(program, tmp_path_factory):
    """The demo's synthetic set (400 full-resolution scans) and its files."""
    d = tmp_path_factory.mktemp("demo")
    program("synth", "--out", d, "-q")
    return {"dir": d, "scene": d / LAC_SCENE, "cal": d / "legacy_cal.hdf",
            "caltable": d / "caltable.hdf", "station": d / "station.txt"}


@pytest.fixture(scope="session")
def gac(program, tmp_path_factory):
    """36 subsampled scans, later in the day than the demo (scenes of one
    start time share the library's calibration state), under the name the
    demo's time gives."""
    d = tmp_path_factory.mktemp("gac")
    program("synth", "--out", d, "--type", "GAC", "--scans", "36", "--time", "13:40:00", "-q")
    (scene,) = d.glob("*.L1A_GAC.nc")
    return {"dir": d, "scene": scene.rename(d / GAC_SCENE), "cal": d / "legacy_cal.hdf"}


def copy_scene(src, dst, endian="native", deflate=()):
    """A copy of a scene through netCDF: every variable stored in the given
    byte order, those named in deflate compressed too, the rest as stored."""
    with netCDF4.Dataset(src) as a, netCDF4.Dataset(dst, "w") as b:
        b.setncatts({k: a.getncattr(k) for k in a.ncattrs()})
        for dim in a.dimensions.values():
            b.createDimension(dim.name, len(dim))
        for v in a.variables.values():
            v.set_auto_maskandscale(False)
            f, chunks = v.filters(), v.chunking()
            out = b.createVariable(v.name, v.dtype, v.dimensions, zlib=f["zlib"] or v.name in deflate,
                                   shuffle=f["shuffle"], complevel=f["complevel"] or 1,
                                   chunksizes=None if chunks == "contiguous" else chunks,
                                   endian=endian)
            out.set_auto_maskandscale(False)
            out.setncatts({k: v.getncattr(k) for k in v.ncattrs()})
            out[...] = v[...]


def _stream_at(path, inflated):
    """(offset, length) of the zlib stream in the file that inflates to the
    bytes inflated."""
    data = memoryview(path.read_bytes())
    at = data.obj.find(b"\x78")
    while at >= 0:
        d = zlib.decompressobj()
        try:
            if d.decompress(data[at:], len(inflated) + 1) == inflated and d.eof:
                return at, len(data) - at - len(d.unused_data)
        except zlib.error:
            pass
        at = data.obj.find(b"\x78", at + 1)
    raise AssertionError(f"{path}: no stream inflates to the {len(inflated)} bytes")


def stored_chunk(path, var, first_scan):
    """(offset, length) in the file of the compressed chunk of var that
    starts at scan first_scan (a chunk full of scans, not a partly filled last one)."""
    with netCDF4.Dataset(path) as nc:
        v = nc[var]
        v.set_auto_maskandscale(False)
        rows = v.chunking()[0]
        raw = np.ascontiguousarray(v[first_scan:first_scan + rows])
        shuffled = v.filters()["shuffle"]
    data = raw.view(np.uint8).reshape(-1, raw.itemsize)
    return _stream_at(path, (data.T if shuffled else data).tobytes())


def garble_chunk(path, var, first_scan):
    """Random bytes over the middle half of that chunk's stream: the header
    and every other chunk stay readable, this one no longer inflates."""
    at, length = stored_chunk(path, var, first_scan)
    with open(path, "r+b") as f:
        f.seek(at + length // 4)
        f.write(np.random.default_rng(7).bytes(length // 2))
