"""quorvane.open_scene: the scene as it is in the file, read and refused by the
processing core as the program refuses it; a damaged scan flagged by the
program and the package alike."""

import shutil

import netCDF4
import numpy as np
import pytest

import quorvane

from conftest import GAC_SCENE, copy_scene, garble_chunk, stored_chunk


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
        for k in ("data_type", "first_pixel", "pixel_step", "start_year", "start_day",
                  "start_msec", "end_year", "end_day", "end_msec", "platform_name", "sensor",
                  "title"):
            assert ds.attrs[k] == nc.getncattr(k), k
        assert ds.attrs["data_type"] == "GAC"
        # Slices, steps and single scans of the counts read through the core.
        counts = nc["counts"][...]
        for key in (np.s_[3], np.s_[5:9], np.s_[30:2:-3], np.s_[::7, 2, 100:], np.s_[40:],
                    np.s_[4:4]):
            assert np.array_equal(ds["counts"][key].values, counts[key]), key
        assert np.array_equal(quorvane.read_counts(ds, 2, 6), counts[2:6])
    with pytest.raises(ValueError, match="after close"):
        ds["counts"][0].values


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
    # The package: the same flags, and --strict's refusal with the program's message.
    with quorvane.process(scene, cal=gac["cal"]) as ds:
        assert np.array_equal(ds["scan_quality"].values, quality)
    with pytest.raises(quorvane.FlaggedSceneError) as e:
        quorvane.process(scene, cal=gac["cal"], strict=True, out=tmp_path / "s.nc")
    assert e.value.status == 10 and f"quorvane: {e.value}" == r.stderr.strip().splitlines()[-1]
    assert not (tmp_path / "s.nc").exists()


@pytest.mark.parametrize("name", ["text.nc", "missing.nc", "dir.nc"])
def test_unreadable_scenes_as_by_the_program(gac, program, tmp_path, name):
    scene = tmp_path / name
    if name == "text.nc":
        scene.write_text("not netCDF\n")
    elif name == "dir.nc":
        scene.mkdir()
    r = program("process", scene, "--out", tmp_path / "p.nc", "--cal", gac["cal"], "-q",
                check=False)
    assert r.returncode in (2, 3) and r.stderr.startswith(f"quorvane: scene {scene}: ")
    with pytest.raises(quorvane.QuorvaneError) as e:
        quorvane.open_scene(scene)
    assert e.value.status == r.returncode
    assert f"quorvane: {e.value}" == r.stderr.strip().splitlines()[0]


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
    copy_scene(scene, packed, deflate=("gain",))
    return {"scene": scene, "packed": packed, "cal": d / "legacy_cal.hdf"}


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
     'variable "gain" unreadable'),
    # HDF5 refuses to open a file shorter than it records.
    ("cut-short", "scene", _cut(False), ""),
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
@pytest.mark.parametrize("name, which, how, message", MID_DAMAGE,
                         ids=[d[0] for d in MID_DAMAGE])
def test_scene_damaged_past_its_header_raises_scene_error(mid, program, tmp_path, name, which,
                                                          how, message, reader):
    if reader is _satpy_load:
        pytest.importorskip("satpy")
    scene = tmp_path / GAC_SCENE
    shutil.copy(mid[which], scene)
    how(scene)
    with pytest.raises(quorvane.SceneError) as e:
        reader(str(scene), str(mid["cal"]))
    assert str(e.value).startswith(f"scene {scene}: {message}"), str(e.value)
    assert e.value.status == 3
    r = program("process", scene, "--out", tmp_path / "p.nc", "--cal", mid["cal"], "-q",
                check=False)
    assert r.returncode == 3 and r.stderr.strip() == f"quorvane: {e.value}"


def test_a_scene_open_elsewhere_in_the_process_is_read(gac):
    with netCDF4.Dataset(gac["scene"]):
        with quorvane.open_scene(gac["scene"]) as a, quorvane.open_scene(gac["scene"]) as b:
            assert np.array_equal(a["counts"][0].values, b["counts"][0].values)
        assert quorvane.process(gac["scene"], cal=gac["cal"]).sizes["scan"] == 36
