"""The demo's Level-1B product, opened as users of Satpy, xarray and GDAL
open it, with the project installed and nothing renamed or configured:

1. Satpy (reader quorvane_l1b, found through the installed entry point):
   every radiance band with latitude and longitude, resampled to a Lambert
   azimuthal equal-area area over the product's extent, saved as PNG and
   GeoTIFF, and written again with Satpy's CF writer;
2. xarray.open_dataset: fill values, units, standard names, wavelengths,
   platform and sensor, the scan time as a coordinate, the stray-light flag
   linked, ACDD global attributes, the satellite's position;
3. gdalinfo and gdalwarp -geoloc without warnings.
"""

import csv
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xarray as xr

from conftest import ROOT
from test_install import BUILD, _cache

satpy = pytest.importorskip("satpy")
pytest.importorskip("pyresample")
pytest.importorskip("rasterio")

BANDS = [f"radiance_band{b}" for b in range(1, 9)]
ANGLES = ["solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle", "sensor_azimuth_angle"]
PRODUCT = "Q2025172133332.L1B.nc"


def _band_table():
    with open(ROOT / "share" / "quorvane" / "bands-v1.csv", newline="") as f:
        return [(float(r["centre_um"]), float(r["width_um"])) for r in csv.DictReader(f)]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The project installed under a fresh prefix, and the demo run by the
    installed program."""
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("no build tree")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    demo = tmp_path_factory.mktemp("demo")
    program = prefix / "bin" / "quorvane"
    r = subprocess.run([str(program), "demo", "--out", str(demo), "-q"], capture_output=True, text=True,
                       cwd="/")
    assert r.returncode == 0, r.stderr
    return {"prefix": prefix, "site": prefix / _cache("QUORVANE_PYTHON_INSTALL_DIR"),
            "program": program, "product": demo / PRODUCT, "demo": demo}


STEP1 = textwrap.dedent("""
    import json, sys
    import numpy as np, pyresample, xarray as xr
    from satpy import Scene
    product, out = sys.argv[1], sys.argv[2]
    bands = ["radiance_band%d" % b for b in range(1, 9)]
    scn = Scene(reader="quorvane_l1b", filenames=[product])
    scn.load(bands + ["latitude", "longitude"])
    lons, lats = scn["longitude"].values, scn["latitude"].values
    area = pyresample.create_area_def(
        "over_product", {"proj": "laea", "lat_0": float(lats.mean()), "lon_0": float(lons.mean()),
                         "ellps": "WGS84"}, resolution=2000, units="m").freeze((lons, lats))
    local = scn.resample(area, resampler="nearest")
    local.save_dataset("radiance_band6", filename=out + "/b6.png", writer="simple_image")
    local.save_dataset("radiance_band6", filename=out + "/b6.tif", writer="geotiff")
    local.save_datasets(writer="cf", filename=out + "/local_cf.nc", datasets=bands)
    scn.save_datasets(writer="cf", filename=out + "/swath_cf.nc", datasets=bands)
    r = scn["radiance_band1"]
    w = r.attrs["wavelength"]
    print(json.dumps({
        "dims": list(r.dims), "platform_name": r.attrs.get("platform_name"),
        "sensor": r.attrs.get("sensor"),
        "wavelengths": [[scn[b].attrs["wavelength"].min, scn[b].attrs["wavelength"].central,
                         scn[b].attrs["wavelength"].max] for b in bands],
        "start_time": r.attrs["start_time"].isoformat(), "end_time": r.attrs["end_time"].isoformat(),
        "orbital_parameters": r.attrs["orbital_parameters"],
        "area_shape": list(local["radiance_band1"].shape),
        "finite_resampled": float(np.isfinite(local["radiance_band6"].values).mean()),
        "swath_mean": float(np.nanmean(r.values)),
    }))
""")


@pytest.fixture(scope="module")
def satpy_run(installed, tmp_path_factory):
    """Step 1 in a fresh interpreter that sees only the installed package,
    with a library that cannot load: reading a product needs none."""
    out = tmp_path_factory.mktemp("satpy_out")
    r = subprocess.run([sys.executable, "-c", STEP1, str(installed["product"]), str(out)],
                       capture_output=True, text=True, cwd="/",
                       env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(installed["site"]),
                            "HOME": str(out), "QUORVANE_LIBRARY": str(out / "missing.so")},
                       timeout=300)  # a deadlock of reads and writes fails, not hangs
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1]), out


def test_satpy_loads_resamples_and_saves(satpy_run, installed):
    got, out = satpy_run
    assert got["dims"] == ["y", "x"]
    assert got["platform_name"] == "Quorvane-S1" and got["sensor"] == "quorvane"
    for (lo, centre, hi), (c, w) in zip(got["wavelengths"], _band_table()):
        assert (lo, centre, hi) == pytest.approx((c - w / 2, c, c + w / 2), abs=1e-6)
    assert got["start_time"] == "2025-06-21T13:33:32.274000"
    assert got["end_time"] == "2025-06-21T13:34:38.774000"
    orbit = got["orbital_parameters"]
    # The synthetic orbit is circular, 705 km above the equatorial radius:
    # over 40 N the ellipsoid is about 14 km lower.
    assert 705e3 < orbit["satellite_actual_altitude"] < 725e3
    assert 30 < orbit["satellite_actual_latitude"] < 50
    assert -60 < orbit["satellite_actual_longitude"] < -20
    assert got["area_shape"][0] > 100 and got["area_shape"][1] > 100
    assert got["finite_resampled"] > 0.3     # the swath fills a good part of its own extent
    assert (out / "b6.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    tif = json.loads(subprocess.run(["gdalinfo", "-json", str(out / "b6.tif")], capture_output=True,
                                    text=True, check=True).stdout)
    assert "Lambert Azimuthal Equal Area" in tif["coordinateSystem"]["wkt"]
    with xr.open_dataset(out / "swath_cf.nc") as cf:
        assert set(BANDS) <= set(cf.data_vars)
        assert float(cf["radiance_band1"].mean()) == pytest.approx(got["swath_mean"], rel=1e-6)
    with xr.open_dataset(out / "local_cf.nc") as cf:
        assert cf["radiance_band1"].shape == tuple(got["area_shape"])


def test_xarray_sees_cf_metadata(installed):
    table = _band_table()
    with xr.open_dataset(installed["product"]) as ds:
        for b, name in enumerate(BANDS):
            v = ds[name]
            assert np.isnan(v.encoding["_FillValue"]), name
            assert v.attrs["units"] == "mW cm-2 um-1 sr-1"
            assert v.attrs["standard_name"] == "toa_outgoing_radiance_per_unit_wavelength"
            c, w = table[b]
            assert v.attrs["central_wavelength"] == pytest.approx(c)
            assert v.attrs["wavelength"] == f"{c:.4g}\u00a0µm\u00a0({c - w / 2:.4g}-{c + w / 2:.4g}\u00a0µm)"
            assert v.attrs["platform_name"] == "Quorvane-S1" and v.attrs["sensor"] == "quorvane"
            assert v.attrs["ancillary_variables"] == "stray_light_flag"
            assert {"scan_time", "latitude", "longitude"} <= set(v.coords)
        assert ds["scan_time"].dims == ("scan",)
        assert np.issubdtype(ds["scan_time"].dtype, np.datetime64)
        assert str(ds["scan_time"].values[0])[:23] == "2025-06-21T13:33:32.274"
        for name in ANGLES:
            assert ds[name].attrs["standard_name"] == name
            assert ds[name].attrs["units"] == "degree"
        assert ds["stray_light_flag"].attrs["flag_meanings"] == "stray_light"

        g = ds.attrs
        assert g["platform"] == "Quorvane-S1" and g["instrument"] == "quorvane"
        assert g["processing_level"] == "L1B"
        assert g["date_created"].endswith("Z")
        lat, lon = ds["latitude"].values, ds["longitude"].values
        assert g["geospatial_lat_min"] == pytest.approx(np.nanmin(lat))
        assert g["geospatial_lat_max"] == pytest.approx(np.nanmax(lat))
        assert g["geospatial_lon_min"] == pytest.approx(np.nanmin(lon))
        assert g["geospatial_lon_max"] == pytest.approx(np.nanmax(lon))
        assert g["time_coverage_start"] == "2025-06-21T13:33:32.274Z"
        assert g["time_coverage_end"] == "2025-06-21T13:34:38.774Z"
        assert g["history"].split(": ", 1)[1].startswith(
            f"{installed['program']} demo --out {installed['demo']} -q")

        # The satellite's nadir point is where the centre pixel (643, looking
        # straight down with no roll) meets the ground: within a pixel.
        orbit = json.loads(ds["radiance_band1"].attrs["orbital_parameters"])
        assert set(orbit.values()) <= set(ds.data_vars)
        centre = int(np.flatnonzero(ds["pixel"].values == 643)[0])
        assert np.abs(ds["satellite_latitude"].values - lat[:, centre]).max() < 0.02
        assert np.abs(ds["satellite_longitude"].values - lon[:, centre]).max() < 0.02
        assert ds["satellite_altitude"].attrs["units"] == "m"


def _gdal(*args):
    r = subprocess.run(list(args), capture_output=True, text=True, env={**os.environ, "CPL_DEBUG": "OFF"})
    assert r.returncode == 0, r.stderr
    warnings = [line for line in (r.stdout + r.stderr).splitlines() if "Warning" in line]
    assert not warnings, "\n".join(warnings)
    return r.stdout


def test_gdal_reads_and_warps_without_warnings(installed, tmp_path):
    product = str(installed["product"])
    _gdal("gdalinfo", product)
    band = f'NETCDF:"{product}":radiance_band6'
    info = _gdal("gdalinfo", band)
    assert "Geolocation:" in info and "X_DATASET" in info
    tif = tmp_path / "b6.tif"
    _gdal("gdalwarp", "-q", "-geoloc", "-t_srs", "EPSG:4326", band, str(tif))
    warped = json.loads(_gdal("gdalinfo", "-json", "-stats", str(tif)))
    west, north = warped["geoTransform"][0], warped["geoTransform"][3]
    with xr.open_dataset(product) as ds:
        assert west == pytest.approx(float(ds["longitude"].min()), abs=0.1)
        assert north == pytest.approx(float(ds["latitude"].max()), abs=0.1)
    assert warped["bands"][0]["maximum"] > 0


@pytest.mark.parametrize("content, text", [
    ("band,centre_um,width_um\n1,0.412,0.02\n", "1 bands; the radiometer has 8"),
    ("band,centre,width\n", 'line 1: first line is not "band,centre_um,width_um"'),
    ("band,centre_um,width_um\n1,0.412,0.02\n3,0.443,0.02\n", 'line 3: band "3" where band 2 is due'),
])
def test_bad_band_table_is_refused_and_leaves_no_product(installed, tmp_path, content, text):
    bad = tmp_path / "bands.csv"
    bad.write_text(content)
    out = tmp_path / "p.nc"
    d = installed["demo"]
    r = subprocess.run([str(installed["program"]), "process", str(d / "Q2025172133332.L1A_LAC.nc"),
                        "--out", str(out), "--cal", str(d / "legacy_cal.hdf"), "--bands", str(bad), "-q"],
                       capture_output=True, text=True)
    assert r.returncode == 8
    assert f"band table {bad}: {text}" in r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bands.csv"]


def test_reader_refuses_files_that_are_not_products(installed):
    """The reader's file pattern takes any .nc name; the file handler says
    which file is not a product (the scene here) instead of xarray's error."""
    from satpy import Scene
    scene = installed["demo"] / "Q2025172133332.L1A_LAC.nc"
    with pytest.raises(ValueError, match=f"{scene}: not a quorvane Level-1B product"):
        Scene(reader="quorvane_l1b", filenames=[str(scene)])
