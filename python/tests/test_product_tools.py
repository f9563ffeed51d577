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
import shlex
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
pyresample = pytest.importorskip("pyresample")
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


# --------------------------------------------------------------------------
# Products of several synthetic passes in the tools of the field, with the
# program of the build tree: Satpy's CF round trip and EWA, grouping by pass,
# NCO and xarray joining granules, both netCDF engines, GDAL across 180
# degrees, the discovery metadata.

SITE = ("# site attributes\n"
        "institution = Universit\u00e4t Beispiel, Fernerkundung\n"
        "creator_name = Ops team\ncreator_email = ops@example.org\n"
        "publisher_name = Data centre\nlicense = CC-BY-4.0\nproject = Quorvane trials\n"
        "naming_authority = org.example\n")


def _pass(program, d, name, *synth):
    """synth's scene in d with `synth` options, processed to d/name."""
    d.mkdir(parents=True, exist_ok=True)
    program("synth", "--out", d, "-q", *synth)
    (scene,) = d.glob("*.L1A_*.nc")
    program("process", scene, "--out", d / name, "--cal", d / "legacy_cal.hdf", "-q")
    return d / name


@pytest.fixture(scope="module")
def granules(program, tmp_path_factory):
    """Two consecutive granules of one pass, 5 s each, and a pass two days later."""
    d = tmp_path_factory.mktemp("granules")
    a = _pass(program, d / "a", "Q2025172100000.L1B.nc", "--scans", "30", "--time", "10:00:00")
    b = _pass(program, d / "b", "Q2025172100005.L1B.nc", "--scans", "30", "--time", "10:00:05")
    c = _pass(program, d / "c", "Q2025174100000.L1B.nc", "--scans", "30", "--time", "10:00:00",
              "--date", "2025-06-23")
    return a, b, c


@pytest.fixture(scope="module")
def across(program, tmp_path_factory):
    """A swath across 180 degrees."""
    return _pass(program, tmp_path_factory.mktemp("across"), "Q2025172133332.L1B.nc",
                 "--lat", "5", "--lon", "178", "--scans", "300")


@pytest.mark.parametrize("reader, kind", [("quorvane_l1b", "LAC"), ("quorvane_l1b", "GAC"),
                                          ("quorvane_l1a", "LAC")])
def test_satpy_cf_round_trip_of_the_swath(reader, kind, granules, gac, program, tmp_path):
    """Saved un-resampled with Satpy's CF writer and read back with
    satpy_cf_nc: the same radiances on the same swath, corners and all."""
    from satpy import Scene
    product = granules[0]
    if kind == "GAC":
        product = tmp_path / "gac.nc"
        program("process", gac["scene"], "--out", product, "--cal", gac["cal"], "-q")
    if reader == "quorvane_l1b":
        scn = Scene(reader=reader, filenames=[str(product)])
        band = "radiance_band6"
    else:
        (scene,) = product.parent.glob("*.L1A_LAC.nc")
        scn = Scene(reader=reader, filenames=[str(scene)],
                    reader_kwargs={"cal": str(product.parent / "legacy_cal.hdf")})
        band = "band6"
    scn.load([band])
    swath = scn[band].attrs["area"]
    for pretty in (False, True):
        out = tmp_path / f"pretty{pretty}"
        scn.save_datasets(writer="cf", datasets=[band], base_dir=str(out), pretty=pretty,
                          filename="{platform_name}-{sensor}-{start_time:%Y%m%d%H%M%S}-"
                                   "{end_time:%Y%m%d%H%M%S}.nc")
        back = Scene(reader="satpy_cf_nc", filenames=[str(p) for p in out.glob("*.nc")])
        back.load([band])
        got = back[band]
        np.testing.assert_array_equal(got.values, scn[band].values)
        area = got.attrs["area"]
        assert isinstance(area, pyresample.geometry.SwathDefinition), (pretty, area)
        np.testing.assert_array_equal(area.lats.values, swath.lats.values)
        np.testing.assert_array_equal(area.lons.values, swath.lons.values)



@pytest.mark.parametrize("reader", ["quorvane_l1b", "quorvane_l1a"])
def test_satpy_ewa_resampling_and_ancillary_variables(reader, granules):
    """EWA finds rows_per_scan; the stray-light flag comes with each band,
    loaded with it, and scan_quality too where the product has it."""
    from satpy import Scene
    product = granules[0]
    if reader == "quorvane_l1b":
        scn = Scene(reader=reader, filenames=[str(product)])
        band = "radiance_band2"
    else:
        (scene,) = product.parent.glob("*.L1A_LAC.nc")
        scn = Scene(reader=reader, filenames=[str(scene)],
                    reader_kwargs={"cal": str(product.parent / "legacy_cal.hdf")})
        band = "band2"
    scn.load([band])
    ancillary = {a.attrs["name"]: a for a in scn[band].attrs["ancillary_variables"]}
    with xr.open_dataset(product) as ds:
        want = {"stray_light_flag"} | ({"scan_quality"} if "scan_quality" in ds else set())
        assert set(ancillary) == want
        np.testing.assert_array_equal(ancillary["stray_light_flag"].values, ds.stray_light_flag.values)
    swath = scn[band].attrs["area"]
    lons, lats = swath.lons.values, swath.lats.values
    area = pyresample.create_area_def(
        "ewa", {"proj": "laea", "lat_0": float(np.nanmean(lats)), "lon_0": float(np.nanmean(lons)),
                "ellps": "WGS84"}, resolution=2000, units="m").freeze((lons, lats))
    new = scn.resample(area, resampler="ewa")
    values = new[band].values
    # EWA fills most cells nearest-neighbour resampling fills (which also
    # reaches a radius beyond the swath's edges)
    nearest = scn.resample(area, resampler="nearest")[band].values
    assert np.isfinite(nearest).sum() > 1000
    assert np.isfinite(values).sum() >= 0.6 * np.isfinite(nearest).sum()
    assert np.nanmin(values) >= np.nanmin(scn[band].values) - 1e-3
    assert np.nanmax(values) <= np.nanmax(scn[band].values) + 1e-3


def test_satpy_reader_loads_scan_quality_of_a_product_that_has_it(granules, tmp_path):
    """A product with the per-scan quality flag: each band lists it as an
    ancillary variable, and Satpy loads it with the band."""
    import netCDF4
    from satpy import Scene
    product = tmp_path / granules[0].name
    shutil.copy(granules[0], product)
    with netCDF4.Dataset(product, "a") as nc:
        if "scan_quality" not in nc.variables:
            q = nc.createVariable("scan_quality", "u1", ("scan",))
            q[:] = np.arange(nc.dimensions["scan"].size) % 2
            q.standard_name = "status_flag"
    scn = Scene(reader="quorvane_l1b", filenames=[str(product)])
    scn.load(["radiance_band3"])
    ancillary = {a.attrs["name"]: a for a in scn["radiance_band3"].attrs["ancillary_variables"]}
    assert set(ancillary) == {"stray_light_flag", "scan_quality"}
    assert ancillary["scan_quality"].dims == ("y",)
    with xr.open_dataset(product) as ds:
        np.testing.assert_array_equal(ancillary["scan_quality"].values, ds.scan_quality.values)


def test_products_group_by_pass(granules):
    """group_files and MultiScene keep the two passes apart and the two
    granules of one together; one Scene of all three is refused, one of the
    two granules joins them in time order."""
    from satpy import MultiScene, Scene
    from satpy.readers import group_files
    a, b, c = (str(p) for p in granules)
    groups = group_files([c, b, a], reader="quorvane_l1b")
    assert sorted(sorted(g["quorvane_l1b"]) for g in groups) == [sorted([a, b]), [c]]
    mscn = MultiScene.from_files([c, b, a], reader="quorvane_l1b")
    assert len(list(mscn.scenes)) == 2
    with pytest.raises(ValueError, match="are different passes; one Scene holds one pass"):
        Scene(reader="quorvane_l1b", filenames=[a, b, c])
    scn = Scene(reader="quorvane_l1b", filenames=[b, a])
    scn.load(["radiance_band5"])
    with xr.open_dataset(a) as da_, xr.open_dataset(b) as db_:
        np.testing.assert_array_equal(scn["radiance_band5"].values,
                                      np.vstack([da_.radiance_band5.values, db_.radiance_band5.values]))
    assert scn["radiance_band5"].attrs["start_time"].isoformat() == "2025-06-21T10:00:00"


def test_granules_join_with_ncrcat_and_open_mfdataset(granules, tmp_path):
    """ncrcat as written, and xarray.open_mfdataset with its defaults given
    the files out of order: one swath in time order, no scan repeated."""
    a, b, _ = granules
    joined = tmp_path / "joined.nc"
    r = subprocess.run(["ncrcat", "-O", str(a), str(b), str(joined)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with xr.open_dataset(a) as da_, xr.open_dataset(b) as db_:
        want = np.vstack([da_.radiance_band1.values, db_.radiance_band1.values])
        want_time = np.concatenate([da_.scan.values, db_.scan.values])
    with xr.open_dataset(joined) as j:
        np.testing.assert_array_equal(j.radiance_band1.values, want)
        np.testing.assert_array_equal(j.scan.values, want_time)
    with xr.open_mfdataset([str(b), str(a)]) as m:
        assert m.sizes["scan"] == 60
        assert m.indexes["scan"].is_monotonic_increasing and m.indexes["scan"].is_unique
        np.testing.assert_array_equal(m.radiance_band1.values, want)
        assert str(m.scan.values[0])[:19] == "2025-06-21T10:00:00"


def _same(a, b):
    if isinstance(a, (np.ndarray, np.generic)) or isinstance(b, (np.ndarray, np.generic)):
        return np.asarray(a).dtype == np.asarray(b).dtype and \
            np.array_equal(np.asarray(a), np.asarray(b), equal_nan=np.asarray(a).dtype.kind == "f")
    return type(a) is type(b) and a == b


def test_both_engines_read_every_attribute_alike(program, granules, tmp_path):
    """Text that is not ASCII (wavelengths, a UTF-8 station name and site
    metadata) is a UTF-8 string attribute: netcdf4 and h5netcdf read every
    attribute of the file to the same value and type."""
    pytest.importorskip("h5netcdf")
    d = granules[0].parent
    (tmp_path / "site.txt").write_text(SITE, encoding="utf-8")
    (tmp_path / "station.txt").write_text(
        "code: ZRH1\nstation name: Z\u00fcrich Dach\nstation latitude: 47.4\n"
        "station longitude: 8.5\ndata center: ETH\n", encoding="utf-8")
    product = tmp_path / "p.nc"
    (scene,) = d.glob("*.L1A_LAC.nc")
    program("process", scene, "--out", product, "--cal", d / "legacy_cal.hdf", "--station",
            tmp_path / "station.txt", "--metadata", tmp_path / "site.txt", "-q")
    with xr.open_dataset(product, engine="netcdf4", decode_cf=False) as n, \
            xr.open_dataset(product, engine="h5netcdf", decode_cf=False) as h:
        assert n.attrs["station_name"] == "Z\u00fcrich Dach"
        assert n.attrs["institution"] == "Universit\u00e4t Beispiel, Fernerkundung"
        assert "\u00b5m" in n.radiance_band1.attrs["wavelength"]
        for name in [None, *n.variables]:
            an = n.attrs if name is None else n[name].attrs
            ah = h.attrs if name is None else h[name].attrs
            assert list(an) == list(ah), name
            for k in an:
                assert _same(an[k], ah[k]), (name, k, an[k], ah[k])


def test_discovery_metadata_history_and_site_attributes(program, granules, tmp_path):
    d = granules[0].parent
    (scene,) = d.glob("*.L1A_LAC.nc")
    (tmp_path / "site.txt").write_text(SITE, encoding="utf-8")
    product = tmp_path / "p.nc"
    program("process", scene, "--out", product, "--cal", d / "legacy_cal.hdf",
            "--metadata", tmp_path / "site.txt", "-q")
    import netCDF4
    with netCDF4.Dataset(scene) as s:
        scene_history = s.getncattr("history")
    with xr.open_dataset(product) as ds:
        g = ds.attrs
        for k in ("summary", "keywords", "id", "naming_authority", "license",
                  "standard_name_vocabulary", "institution", "creator_name", "creator_email",
                  "publisher_name", "project", "geospatial_bounds", "geospatial_bounds_crs",
                  "time_coverage_duration", "time_coverage_resolution", "cdm_data_type",
                  "product_version"):
            assert isinstance(g.get(k), str) and g[k], k
        assert g["id"] == scene.name[:-3] + ".L1B"
        assert g["cdm_data_type"] == "Swath"
        assert g["time_coverage_duration"] == "PT4.833S"     # 30 scans, 6 a second
        assert g["time_coverage_resolution"] == "PT0.167S"
        assert g["geospatial_bounds_crs"] == "EPSG:4326"
        assert g["geospatial_bounds"].startswith("POLYGON ((")
        # the scene's history, then this step's line
        lines = g["history"].split("\n")
        assert lines[:-1] == scene_history.rstrip("\n").split("\n")
        assert "--metadata" in lines[-1] and lines[-1].endswith(")")
        for name, var in ds.variables.items():
            assert var.attrs.get("coverage_content_type") in (
                "physicalMeasurement", "coordinate", "auxiliaryInformation",
                "qualityInformation"), name


@pytest.mark.parametrize("content, message", [
    ("institution: X\n", "line 1: not of the form key = value"),
    ("creator = X\n", 'line 1: unknown key "creator"'),
    ("project = a\nproject = b\n", "line 2: key project given twice"),
])
def test_bad_metadata_file_is_refused_before_any_work(program, granules, tmp_path, content, message):
    d = granules[0].parent
    (scene,) = d.glob("*.L1A_LAC.nc")
    site = tmp_path / "site.txt"
    site.write_text(content)
    r = program("process", scene, "--out", tmp_path / "p.nc", "--cal", d / "legacy_cal.hdf",
                "--metadata", site, check=False)
    assert r.returncode == 12
    assert f"metadata file {site}: {message}" in r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["site.txt"]


def _inside(lat, lon, rings):
    """Even-odd rule over the polygons' rings, in the lon/lat plane."""
    inside = np.zeros(lat.shape, bool)
    for ring in rings:
        y, x = ring[:, 0], ring[:, 1]
        for k in range(len(ring) - 1):
            crosses = ((y[k] > lat) != (y[k + 1] > lat)) & \
                (lon < (x[k + 1] - x[k]) * (lat - y[k]) / (y[k + 1] - y[k] + 1e-300) + x[k])
            inside ^= crosses
    return inside


def _rings(wkt):
    body = wkt.split("(", 1)[1]
    return [np.array([[float(v) for v in p.split()] for p in r.strip("() ").split(",")])
            for r in body.split(")), ((") if r.strip("() ")] if wkt.startswith("MULTI") else \
        [np.array([[float(v) for v in p.split()] for p in body.strip("() ").split(",")])]


def test_swath_across_180_degrees(across, tmp_path):
    """lon_min > lon_max, a geospatial_bounds in two parts split at 180
    degrees that hold the swath, and the documented gdalwarp command
    making a map of the swath's own width."""
    with xr.open_dataset(across) as ds:
        g = ds.attrs
        lat, lon = ds.latitude.values, ds.longitude.values
        east = np.where(lon < 0, lon + 360, lon)
        assert g["geospatial_lon_min"] > g["geospatial_lon_max"]
        assert g["geospatial_lon_min"] == pytest.approx(float(east.min()))
        assert g["geospatial_lon_max"] == pytest.approx(float(east.max()) - 360)
        assert g["geospatial_bounds"].startswith("MULTIPOLYGON (((")
        rings = _rings(g["geospatial_bounds"])
        assert len(rings) == 2
        for r in rings:
            assert (np.abs(r[:, 1]) <= 180).all() and (r[0] == r[-1]).all()
        inner_lat, inner_lon = lat[5:-5:7, 30:-30:17], lon[5:-5:7, 30:-30:17]
        assert _inside(inner_lat, inner_lon, rings).mean() > 0.99
    doc = (ROOT / "docs" / "processing-program.md").read_text()
    (command,) = [line.strip() for line in doc.splitlines()
                  if line.strip().startswith("gdalwarp") and "lon_wrap" in line]
    tif = tmp_path / "across.tif"
    args = shlex.split(command.replace("PRODUCT.nc", str(across)).replace("BAND6.tif", str(tif)))
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    info = json.loads(subprocess.run(["gdalinfo", "-json", str(tif)], capture_output=True,
                                     text=True, check=True).stdout)
    west, res = info["geoTransform"][0], info["geoTransform"][1]
    width = info["size"][0] * res
    assert west == pytest.approx(float(east.min()), abs=0.2)
    assert width == pytest.approx(float(east.max() - east.min()), abs=0.5)


def test_station_line_goes_to_standard_error_unless_quiet(program, granules, tmp_path):
    d = granules[0].parent
    (scene,) = d.glob("*.L1A_LAC.nc")
    station = d / "station.txt"
    line = f"Station information derived from {station}\n"
    loud = program("process", scene, "--out", tmp_path / "p.nc", "--cal", d / "legacy_cal.hdf",
                   "--station", station)
    assert "Station information" not in loud.stdout and line in loud.stderr
    quiet = program("process", scene, "--out", tmp_path / "q.nc", "--cal", d / "legacy_cal.hdf",
                    "--station", station, "-q")
    assert quiet.stdout == "" and "Station information" not in quiet.stderr
    (tmp_path / "bad.txt").write_text("no station here\n")
    refused = program("process", scene, "--out", tmp_path / "r.nc", "--cal", d / "legacy_cal.hdf",
                      "--station", tmp_path / "bad.txt", check=False)
    assert refused.returncode == 5 and refused.stdout == ""
    assert f"Station information derived from {tmp_path / 'bad.txt'}" in refused.stderr
