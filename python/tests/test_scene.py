"""quorvane.open_scene: the scene as it is in the file, refused as the program refuses it."""

import shutil

import netCDF4
import numpy as np
import pytest

import quorvane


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
    ("gain", _set("gain", (5, 2), 4), "scan 5: gain code 4 of band 3 outside 0..3"),
    ("msec-first", lambda nc: (_set("mirror_side", 3, 2)(nc), _set("scan_msec", 2, -1)(nc)),
     "scan 2: scan_msec -1 outside 0..86399999"),
    ("mirror", _set("mirror_side", 3, 2), "scan 3: mirror_side 2 is not 0 or 1"),
    ("nan-orbit", _set("orbit_pos", (7, 1), np.nan),
     "scan 7: non-finite navigation, dark-restore or telemetry value"),
    ("inf-telemetry", _set("telemetry", (9, 30), np.inf),
     "scan 9: non-finite navigation, dark-restore or telemetry value"),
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
