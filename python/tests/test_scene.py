"""quorvane.open_scene: the scene as it is in the file, refused as the program refuses it; a damaged
scan the program flags."""

import shutil
import types

import netCDF4
import numpy as np
import pytest

import quorvane

from conftest import GAC_SCENE, garble_chunk, stored_chunk


def test_open_scene_gives_the_files_values(gac):
    with quorvane.open_scene(gac["scene"]) as ds, netCDF4.Dataset(gac["scene"]) as nc:
        nc.set_auto_maskandscale(False)
        for name, var in nc.variables.items():
            got = ds[name]
            assert got.dtype == var.dtype, name
            assert np.array_equal(got.values, var[...]), name
            assert got.shape == var.shape, name
        assert ds["telemetry"].dims == ("scan", "telemetry_element")
        assert ds["counts"].dims == ("scan", "band", "pixel")
        assert ds.attrs["data_type"] == "GAC"


def _damage(path, how):
    with netCDF4.Dataset(path, "r+") as nc:
        how(nc)


def _set(var, index, value):
    def how(nc):
        nc.variables[var].set_auto_maskandscale(False)
        nc.variables[var][index] = value
    return how


# name, damage (None: the file is replaced by text), message
DAMAGE = [
    ("no-start-day", lambda nc: nc.delncattr("start_day"), 'global attribute "start_day" missing'),
    ("not-a-scene", lambda nc: nc.setncattr("quorvane_file_type", "other"),
     'not a Level-1A scene (attribute "quorvane_file_type")'),
    ("start-day", lambda nc: nc.setncattr("start_day", np.int32(367)),
     'global attribute "start_day" = 367 outside 1..366'),
    ("type-text", lambda nc: nc.setncattr("pixel_step", "4"),
     'global attribute "pixel_step" is not one integer'),
    ("layout", lambda nc: nc.setncattr("first_pixel", np.int32(400)),
     "first_pixel 400, pixel_step 4 and 248 pixels leave the 1285-pixel scan"),
    ("renamed", lambda nc: nc.renameVariable("sun_vec", "sun"), 'variable "sun_vec" missing'),
]


@pytest.mark.parametrize("name, how, message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_scene_is_refused_as_by_the_program(gac, program, tmp_path, name, how, message):
    scene = tmp_path / gac["scene"].name
    shutil.copy(gac["scene"], scene)
    _damage(scene, how)
    r = program("process", scene, "--out", tmp_path / "p.nc", "--cal", gac["cal"], "-q",
                check=False)
    assert r.returncode == 3
    expected = f"scene {scene}: {message}"
    assert r.stderr.strip() == f"quorvane: {expected}"
    for call in (lambda: quorvane.open_scene(scene),
                 lambda: quorvane.process(str(scene), cal=gac["cal"])):
        with pytest.raises(quorvane.SceneError) as e:
            call()
        assert str(e.value) == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == [scene.name]


# A damaged scan is flagged by the program, not the end of the scene:
# name, damage, {scan: scan_quality bits}
FLAGGED = [
    ("gain", _set("gain", (5, 2), 4), {5: 1}),
    ("msec-first", lambda nc: (_set("mirror_side", 3, 2)(nc), _set("scan_msec", 2, -1)(nc)),
     {2: 4, 3: 1024}),
    ("mirror", _set("mirror_side", 3, 2), {3: 1024}),
    ("nan-orbit", _set("orbit_pos", (7, 1), np.nan), {7: 32 | 256}),
    ("inf-telemetry", _set("telemetry", (9, 30), np.inf), {9: 64}),
]


@pytest.mark.parametrize("name, how, bits", FLAGGED, ids=[d[0] for d in FLAGGED])
def test_damaged_scan_is_flagged_by_the_program(gac, program, tmp_path, name, how, bits):
    scene = tmp_path / gac["scene"].name
    shutil.copy(gac["scene"], scene)
    _damage(scene, how)
    product = tmp_path / "p.nc"
    r = program("process", scene, "--out", product, "--cal", gac["cal"], "-q", check=False)
    assert r.returncode == 0, r.stderr
    assert f"{len(bits)} of " in r.stderr and "scans flagged" in r.stderr
    with netCDF4.Dataset(product) as nc:
        quality = nc.variables["scan_quality"][...]
    expected = np.zeros(quality.shape, np.int32)
    for scan, q in bits.items():
        expected[scan] = q
    assert np.array_equal(quality, expected)
    r = program("process", scene, "--out", tmp_path / "s.nc", "--cal", gac["cal"], "-q", "--strict",
                check=False)
    assert r.returncode == 10
    assert not (tmp_path / "s.nc").exists()


def test_unreadable_scenes(tmp_path):
    text = tmp_path / "text.nc"
    text.write_text("not netCDF\n")
    with pytest.raises(quorvane.SceneError, match="not a readable netCDF file"):
        quorvane.open_scene(text)
    with pytest.raises(quorvane.SceneError, match="cannot open: No such file or directory"):
        quorvane.open_scene(tmp_path / "missing.nc")


def test_a_dataset_changed_after_opening_is_checked_again(gac):
    with quorvane.open_scene(gac["scene"]) as ds:
        ds = ds.load()
    ds["gain"][4, 0] = -1
    with pytest.raises(quorvane.SceneError, match="scan 4: gain code -1 of band 1"):
        quorvane.process(ds, cal=gac["cal"])


# ------------------------------------------------ damage past the header
# A scene whose header and checks pass but a later block of stored data is
# unreadable: each reader must raise SceneError naming the file and what it
# could not read, with netCDF4's exception as the cause.

MID_SCANS = 100     # four chunks of 32 scans: chunk 1 (scans 32..63) is mid-file
CHUNK_SCANS = 32


@pytest.fixture(scope="module")
def mid(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("mid")
    program("synth", "--out", d, "--type", "GAC", "--scans", MID_SCANS, "-q")
    scene = d / GAC_SCENE
    with netCDF4.Dataset(scene) as nc:
        assert nc["counts"].chunking()[0] == CHUNK_SCANS
    # The same scene as another writer might store it: "gain" compressed too.
    packed = d / "packed" / GAC_SCENE
    packed.parent.mkdir()
    _copy_compressing(scene, packed, "gain")
    return {"scene": scene, "packed": packed, "cal": d / "legacy_cal.hdf"}


def _copy_compressing(src, dst, name):
    with netCDF4.Dataset(src) as a, netCDF4.Dataset(dst, "w") as b:
        b.setncatts({k: a.getncattr(k) for k in a.ncattrs()})
        for dim in a.dimensions.values():
            b.createDimension(dim.name, len(dim))
        for v in a.variables.values():
            v.set_auto_maskandscale(False)
            f, chunks = v.filters(), v.chunking()
            out = b.createVariable(v.name, v.dtype, v.dimensions,
                                   zlib=f["zlib"] or v.name == name, shuffle=f["shuffle"],
                                   complevel=f["complevel"] or 1,
                                   chunksizes=None if chunks == "contiguous" else chunks)
            out.set_auto_maskandscale(False)
            out.setncatts({k: v.getncattr(k) for k in v.ncattrs()})
            out[...] = v[...]


def _cut(keep_length):
    """The file lost from the middle of counts chunk 1 on: cut short, or
    (keep_length) its length kept, as a preallocated copy that stopped
    leaves it, the rest zeros."""
    def how(path):
        size = path.stat().st_size
        at, length = stored_chunk(path, "counts", CHUNK_SCANS)
        with open(path, "r+b") as f:
            f.truncate(at + length // 2)
            if keep_length:
                f.truncate(size)
    return how


# name, which scene, damage, start of the message after "scene <path>: "
MID_DAMAGE = [
    ("counts-chunk-garbage", "scene", lambda p: garble_chunk(p, "counts", CHUNK_SCANS),
     f"scan {CHUNK_SCANS}: counts unreadable: NetCDF: HDF error"),
    ("zero-filled-tail", "scene", _cut(True),
     f"scan {CHUNK_SCANS}: counts unreadable: NetCDF: HDF error"),
    ("gain-chunk-garbage", "packed", lambda p: garble_chunk(p, "gain", 0),
     'variable "gain" unreadable: NetCDF: HDF error'),
    # HDF5 refuses to open a file shorter than it records.
    ("cut-short", "scene", _cut(False), "not a readable netCDF file: "),
]


def _satpy_load(scene, cal):
    from satpy import Scene
    Scene(reader="quorvane_l1a", filenames=[str(scene)],
          reader_kwargs={"cal": str(cal)}).load(["band1"])


def _process_opened(scene, cal):
    with quorvane.open_scene(scene) as ds:
        quorvane.process(ds, cal=cal)


def _read_counts(scene, cal):
    with quorvane.open_scene(scene) as ds:
        quorvane.read_counts(ds, 0, MID_SCANS)


READERS = [
    ("process", lambda scene, cal: quorvane.process(scene, cal=cal)),
    ("process-open-scene", _process_opened),
    ("read-counts", _read_counts),
    ("satpy", _satpy_load),
]


@pytest.mark.parametrize("reader", [r[1] for r in READERS], ids=[r[0] for r in READERS])
@pytest.mark.parametrize("name, which, how, message", MID_DAMAGE, ids=[d[0] for d in MID_DAMAGE])
def test_scene_damaged_past_its_header_raises_scene_error(mid, tmp_path, name, which, how,
                                                          message, reader):
    if reader is _satpy_load:
        pytest.importorskip("satpy")
    scene = tmp_path / GAC_SCENE
    shutil.copy(mid[which], scene)
    how(scene)
    with pytest.raises(quorvane.SceneError) as e:
        reader(str(scene), str(mid["cal"]))
    assert str(e.value).startswith(f"scene {scene}: {message}"), str(e.value)
    assert isinstance(e.value.__cause__, (RuntimeError, OSError)), repr(e.value.__cause__)


class _FailingCounts:
    """counts of a Dataset whose reads raise error: all of them, or
    (block_only) reads of more than one scan."""

    shape = (MID_SCANS, 8, 4)

    def __init__(self, error, block_only=False):
        self.error, self.block_only, self.key = error, block_only, None

    def __getitem__(self, key):
        self.key = key
        return self

    @property
    def values(self):
        if self.block_only and not isinstance(self.key, slice):
            return np.zeros((8, 4), np.int16)
        raise self.error


# error the read raises, whether only block reads fail, what read_counts raises, its message
READ_FAILURES = [
    (RuntimeError("NetCDF: HDF error"), False, quorvane.SceneError,
     "scene s.nc: scan 64: counts unreadable: NetCDF: HDF error"),
    (OSError(2, "No such file or directory"), False, quorvane.SceneError,
     "scene s.nc: scan 64: counts unreadable: [Errno 2] No such file or directory"),
    (RuntimeError("NetCDF: HDF error"), True, quorvane.SceneError,
     "scene s.nc: scans 64..99: counts unreadable: NetCDF: HDF error"),
    # Not what a damaged file raises: let through as it is.
    (MemoryError(), False, MemoryError, ""),
    (KeyboardInterrupt(), False, KeyboardInterrupt, ""),
    (NotImplementedError("vectorized indexing"), False, NotImplementedError, "vectorized indexing"),
    (RecursionError(), False, RecursionError, ""),
    (TypeError("bad index"), False, TypeError, "bad index"),
]


@pytest.mark.parametrize("error, block_only, raised, message", READ_FAILURES)
def test_read_counts_turns_only_read_failures_into_scene_error(error, block_only, raised,
                                                               message):
    ds = types.SimpleNamespace(variables={"counts": _FailingCounts(error, block_only)},
                               encoding={"source": "s.nc"})
    with pytest.raises(raised) as e:
        quorvane.read_counts(ds, 64, MID_SCANS)
    assert str(e.value) == message
    if raised is quorvane.SceneError:
        assert e.value.__cause__ is error
    else:
        assert e.value is error
