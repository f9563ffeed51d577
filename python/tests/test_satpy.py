"""The Satpy reader quorvane_l1a: found by Satpy with no configuration, its
datasets are the library's product, and a user's load/resample/save works."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import netCDF4
import numpy as np
import pytest

import quorvane
from quorvane import bands

from conftest import LAC_SCENE

satpy = pytest.importorskip("satpy")
pyresample = pytest.importorskip("pyresample")

BANDS = [f"band{b}" for b in range(1, 9)]
ANGLES = ["solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle",
          "sensor_azimuth_angle"]
EVERYTHING = BANDS + ["latitude", "longitude"] + ANGLES + ["stray_light_flag"]


@pytest.fixture(scope="module")
def named(program, tmp_path_factory):
    """A short full-resolution scene that names its platform and instrument,
    with a roll that puts one edge of the scan off the Earth."""
    d = tmp_path_factory.mktemp("satpy")
    program("synth", "--out", d, "--scans", "48", "--roll", "8", "-q")
    with netCDF4.Dataset(d / LAC_SCENE, "a") as nc:
        # synth's own names give way to the ones a reader falls back on
        nc.delncattr("platform_name")
        nc.delncattr("sensor")
        nc.platform = "Testsat-2"
        nc.instrument = "QRV-8"
    return {"dir": d, "scene": d / LAC_SCENE, "cal": d / "legacy_cal.hdf",
            "caltable": d / "caltable.hdf"}


def _extent_area(lons, lats):
    """A Lambert azimuthal equal-area area over the swath, as a user builds it."""
    area = pyresample.create_area_def(
        "over_scene", {"proj": "laea", "lat_0": float(np.nanmean(lats)),
                       "lon_0": float(np.nanmean(lons)), "ellps": "WGS84"},
        resolution=3000, units="m")
    return area.freeze((lons, lats))


def test_user_code_loads_resamples_and_saves(named, tmp_path):
    from satpy import Scene
    scn = Scene(reader="quorvane_l1a", filenames=[str(named["scene"])],
                reader_kwargs={"cal": str(named["cal"])})
    assert set(EVERYTHING) <= set(scn.available_dataset_names())
    scn.load(EVERYTHING)

    ref = quorvane.process(named["scene"], cal=named["cal"])
    lat, lon = (ref[v].values for v in ("latitude", "longitude"))
    off = lat == 999.0
    assert off.any() and not off.all()      # the roll puts an edge off the Earth
    for b, name in enumerate(BANDS, 1):
        a = scn[name]
        assert a.dims == ("y", "x")
        np.testing.assert_array_equal(a.values, ref[f"radiance_band{b}"].values)
        assert a.attrs["wavelength"].central == bands.wavelength(b)[1]
        assert [a.attrs["wavelength"].min, a.attrs["wavelength"].max] == \
            [bands.wavelength(b)[0], bands.wavelength(b)[2]]
        assert a.attrs["units"] == "mW cm-2 um-1 sr-1"
        assert a.attrs["calibration"] == "radiance"
    for name in ["latitude", "longitude"] + ANGLES:
        v = ref[name].values
        np.testing.assert_array_equal(scn[name].values, np.where(v == 999.0, np.nan, v))
    np.testing.assert_array_equal(scn["stray_light_flag"].values, ref.stray_light_flag.values)
    assert scn["stray_light_flag"].values.any()
    for name in EVERYTHING:
        a = scn[name].attrs
        assert (a["platform_name"], a["sensor"]) == ("Testsat-2", "qrv-8"), name
        assert a["start_time"].isoformat() == "2025-06-21T13:33:32.274000"
        assert (a["end_time"] - a["start_time"]).total_seconds() == pytest.approx(47 / 6, abs=1e-3)
    swath = scn["band8"].attrs["area"]
    assert isinstance(swath, pyresample.geometry.SwathDefinition)
    np.testing.assert_array_equal(swath.lats.values, np.where(off, np.nan, lat))
    # Satpy picks a band by wavelength, from the band table.
    assert scn[0.866].attrs["name"] == "band8"

    area = _extent_area(swath.lons.values, swath.lats.values)
    new = scn.resample(area, resampler="nearest", radius_of_influence=5000)
    assert new["band8"].shape == area.shape
    resampled = new["band8"].values
    # Nearest neighbours: every filled cell holds one of the swath's radiances.
    filled = resampled[np.isfinite(resampled)]
    assert filled.size > 2000
    assert np.isin(filled, scn["band8"].values).all()
    new.save_datasets(writer="simple_image", datasets=["band8"], base_dir=str(tmp_path),
                      filename="{name}_{start_time:%Y%m%d_%H%M%S}.png")
    new.save_datasets(writer="geotiff", datasets=BANDS + ANGLES, base_dir=str(tmp_path),
                      filename="{platform_name}_{name}_{start_time:%Y%m%d_%H%M%S}.tif",
                      enhance=False, dtype=np.float32)
    assert (tmp_path / "band8_20250621_133332.png").stat().st_size > 1000
    tif = tmp_path / "Testsat-2_band8_20250621_133332.tif"
    info = json.loads(subprocess.run(["gdalinfo", "-json", "-stats", str(tif)],
                                     capture_output=True, text=True, check=True).stdout)
    assert info["size"] == [area.shape[1], area.shape[0]]
    assert "Lambert Azimuthal Equal Area" in info["coordinateSystem"]["wkt"]
    stats = info["bands"][0]     # gdalinfo prints 3 decimals
    assert stats["minimum"] == pytest.approx(float(np.nanmin(new["band8"].values)), abs=1e-3)
    assert stats["maximum"] == pytest.approx(float(np.nanmax(new["band8"].values)), abs=1e-3)
    assert len(list(tmp_path.glob("*.tif"))) == len(BANDS + ANGLES)


@pytest.mark.parametrize("which", ["demo", "gac"])
def test_caltable_path_and_unnamed_platform(which, demo, request, tmp_path):
    """The time-dependent path through reader_kwargs, on both scan types; a
    scene that names no platform gives no platform_name (not an empty one).
    One table for both: the library loads one table per process."""
    from satpy import Scene
    caltable = demo["caltable"]
    # synth names its platform and sensor: a copy without them
    source = request.getfixturevalue(which)["scene"]
    scene = tmp_path / source.name
    shutil.copy(source, scene)
    with netCDF4.Dataset(scene, "a") as nc:
        nc.delncattr("platform_name")
        nc.delncattr("sensor")
    scn = Scene(reader="quorvane_l1a", filenames=[str(scene)],
                reader_kwargs={"caltable": str(caltable), "flag_dist": 5})
    scn.load(["band2", "latitude", "stray_light_flag"])
    ref = quorvane.process(scene, caltable=caltable, flag_dist=5)
    np.testing.assert_array_equal(scn["band2"].values, ref.radiance_band2.values)
    np.testing.assert_array_equal(scn["latitude"].values, ref.latitude.values)
    np.testing.assert_array_equal(scn["stray_light_flag"].values, ref.stray_light_flag.values)
    assert scn["band2"].attrs["calibration_type"] == "calibration table"
    assert "platform_name" not in scn["band2"].attrs
    assert scn["band2"].attrs["sensor"] == "quorvane"


def test_consecutive_scenes_load_as_one_swath(program, tmp_path):
    """Two scenes of a pass in one Scene: each processed in this process in
    turn, as if alone, and joined along the track in time order."""
    from satpy import Scene
    paths = []
    for t in ("10:01:00", "10:00:00"):
        program("synth", "--out", tmp_path / t, "--scans", "30", "--time", t, "-q")
        (scene,) = (tmp_path / t).glob("*.L1A_LAC.nc")
        paths.append(scene)
    cal = tmp_path / "10:00:00" / "legacy_cal.hdf"
    scn = Scene(reader="quorvane_l1a", filenames=[str(p) for p in paths],
                reader_kwargs={"cal": str(cal)})
    scn.load(["band5", "stray_light_flag"])
    refs = [quorvane.process(p, cal=cal) for p in paths[::-1]]
    np.testing.assert_array_equal(scn["band5"].values,
                                  np.vstack([r.radiance_band5.values for r in refs]))
    assert scn["band5"].attrs["area"].shape == (60, 1285)
    assert scn["band5"].attrs["start_time"].isoformat() == "2025-06-21T10:00:00"
    assert scn["band5"].attrs["end_time"].isoformat() == "2025-06-21T10:01:04.833000"


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "exactly one of reader_kwargs 'cal'"),
    ({"cal": "a.hdf", "caltable": "b.hdf"}, ValueError, "exactly one of reader_kwargs 'cal'"),
    ({"cal": "a.hdf", "flag_distance": 3}, TypeError, "unknown reader_kwargs: flag_distance"),
])
def test_reader_kwargs_are_checked(demo, kwargs, error, text):
    from satpy import Scene
    with pytest.raises(error, match=text):
        Scene(reader="quorvane_l1a", filenames=[str(demo["scene"])], reader_kwargs=kwargs)


def test_bad_calibration_file_raises_the_package_error(demo):
    """Satpy lets the package's error through (it skips readers that fail
    to load, not datasets that fail to calibrate)."""
    from satpy import Scene
    scn = Scene(reader="quorvane_l1a", filenames=[str(demo["scene"])],
                reader_kwargs={"cal": str(demo["dir"] / "missing.hdf")})
    with pytest.raises(quorvane.LegacyCalibrationError, match="missing.hdf: cannot open"):
        scn.load(["band1"])


def test_installed_package_is_found_by_satpy(tmp_path):
    """cmake --install puts a dist-info with the satpy.readers,
    satpy.composites and satpy.enhancements entry points beside the
    package; Satpy then finds the installed reader definition, composites
    and enhancements."""
    from test_install import BUILD, _cache
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("no build tree")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / _cache("QUORVANE_PYTHON_INSTALL_DIR")
    code = ("from satpy.readers import configs_for_reader, available_readers; "
            "from satpy.composites.config_loader import load_compositor_configs_for_sensor; "
            "from satpy.writers import Enhancer; "
            "print(list(configs_for_reader('quorvane_l1a'))[0][-1]); "
            "print('quorvane_l1a' in available_readers()); "
            "print(','.join(sorted(c['name'] for c in "
            "load_compositor_configs_for_sensor('quorvane')[0]))); "
            "print(list(Enhancer().get_sensor_enhancement_config('quorvane'))[-1])")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/",
                       env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site)})
    assert r.returncode == 0, r.stderr
    config, listed, composites, enhancements = r.stdout.split()
    etc = site / "quorvane_satpy" / "etc"
    assert pathlib.Path(config).resolve() == (etc / "readers" / "quorvane_l1a.yaml").resolve()
    assert listed == "True"
    # the package's own and the generic ones of sensor_name visir/quorvane
    assert {"true_color", "true_color_raw", "ocean_color", "false_color", "airmass"} <= \
        set(composites.split(","))
    assert pathlib.Path(enhancements).resolve() == (etc / "enhancements" / "quorvane.yaml").resolve()


def test_other_readers_work_when_the_library_cannot_load(tmp_path):
    """Satpy imports every satpy.readers entry point's module to find its
    readers: that must not load libquorvane, or a broken install of it
    would break every Satpy reader."""
    code = ("from satpy.readers import configs_for_reader; "
            "print(list(configs_for_reader('satpy_cf_nc'))[0][-1]); "
            "print(list(configs_for_reader('quorvane_l1a'))[0][-1])")
    env = dict(os.environ, QUORVANE_LIBRARY=str(tmp_path / "missing.so"))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    cf, ours = r.stdout.split()
    assert cf.endswith("satpy_cf_nc.yaml") and ours.endswith("quorvane_l1a.yaml")
    # The reader itself needs the library: Satpy skips it as a reader with a
    # missing dependency and logs why.
    code = ("import logging; logging.basicConfig(level=logging.WARNING); "
            "logging.getLogger('satpy.readers').setLevel(logging.DEBUG); "
            "from satpy import Scene; "
            f"Scene(reader='quorvane_l1a', filenames=['{tmp_path}/Q2025172133332.L1A_LAC.nc'], "
            "reader_kwargs={'cal': 'x'})")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       cwd=tmp_path)
    assert r.returncode != 0 and "No supported files found" in r.stderr
    assert "QUORVANE_LIBRARY" in r.stderr


def test_station_line_goes_to_standard_error(named, capfd):
    """The library prints where it read the station from on standard
    output; through the reader it goes to standard error, standard output
    staying the user's."""
    from satpy import Scene
    station = named["dir"] / "station.txt"
    scn = Scene(reader="quorvane_l1a", filenames=[str(named["scene"])],
                reader_kwargs={"cal": str(named["cal"]), "station": str(station)})
    capfd.readouterr()
    scn.load(["band1"])
    out, err = capfd.readouterr()
    assert "Station information" not in out
    assert f"Station information derived from {station}\n" in err
