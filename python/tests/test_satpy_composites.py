"""The package's Satpy composites (etc/composites/quorvane.yaml) and their
enhancements: offered for the scenes of both readers, built from the right
bands, and saved as images the way a user saves them."""

import logging

import numpy as np
import pytest
import xarray as xr

from conftest import GAC_SCENE

satpy = pytest.importorskip("satpy")
pyresample = pytest.importorskip("pyresample")
PIL_Image = pytest.importorskip("PIL.Image")

# name: (bands as red, green, blue; divided by cos(solar zenith angle))
COMPOSITES = {
    "true_color": ((6, 5, 2), True),
    "true_color_raw": ((6, 5, 2), False),
    "ocean_color": ((6, 5, 2), True),
    "false_color": ((8, 6, 5), True),
}
# Mean solar irradiance over the band (mW cm-2 um-1), by band centre (um):
# a radiance of r * F0 / pi, over cos(solar zenith), is reflectance r.
F0 = {0.443: 188.8, 0.555: 186.0, 0.670: 152.7, 0.865: 96.3}


@pytest.fixture(scope="module")
def files(program, tmp_path_factory):
    """A small scene whose rolled scans look past the Earth at one edge, and
    its Level-1B product."""
    d = tmp_path_factory.mktemp("composites")
    program("synth", "--out", d, "--type", "GAC", "--scans", "36", "--roll", "20", "-q")
    program("process", d / GAC_SCENE, "--out", d / "p.nc", "--cal", d / "legacy_cal.hdf", "-q")
    return {"scene": d / GAC_SCENE, "cal": d / "legacy_cal.hdf", "product": d / "p.nc"}


def _scene(reader, files):
    from satpy import Scene
    if reader == "quorvane_l1a":
        return Scene(reader=reader, filenames=[str(files["scene"])],
                     reader_kwargs={"cal": str(files["cal"])})
    return Scene(reader=reader, filenames=[str(files["product"])])


READERS = ["quorvane_l1a", "quorvane_l1b"]


@pytest.mark.parametrize("reader", READERS)
def test_composites_are_offered_and_made_of_their_bands(reader, files, caplog):
    scn = _scene(reader, files)
    with caplog.at_level(logging.WARNING):
        names = scn.available_composite_names()
    assert set(COMPOSITES) <= set(names)
    # e.g. a composite asking for a wavelength on the edge of two bands
    assert not [r.getMessage() for r in caplog.records if r.name.startswith("satpy")]
    scn.load(list(COMPOSITES))

    with xr.open_dataset(files["product"]) as ref:
        ref = ref.load()
    off = np.isnan(ref.solar_zenith_angle.values)
    assert off.any() and not off.all()          # the roll puts an edge off the Earth
    cos_sza = np.cos(np.deg2rad(ref.solar_zenith_angle.values))
    for name, (rgb, cosine) in COMPOSITES.items():
        c = scn[name]
        assert c.dims == ("bands", "y", "x") and list(c.bands.values) == ["R", "G", "B"]
        assert c.attrs["sensor"] == "quorvane"
        for channel, band in zip("RGB", rgb):
            expected = ref[f"radiance_band{band}"].values
            if cosine:
                # Off the Earth there is no Sun angle: Satpy zeroes what it cannot correct.
                expected = np.where(off, 0, expected / cos_sza)
            np.testing.assert_allclose(c.sel(bands=channel).values, expected, rtol=1e-5,
                                       err_msg=f"{name} {channel}")


def _area_over(swath):
    lons, lats = (a.values for a in (swath.lons, swath.lats))
    area = pyresample.create_area_def(
        "over_scene", {"proj": "laea", "lat_0": float(np.nanmean(lats)),
                       "lon_0": float(np.nanmean(lons)), "ellps": "WGS84"},
        resolution=5000, units="m")
    return area.freeze((lons, lats))


@pytest.mark.parametrize("reader", READERS)
def test_user_code_saves_true_color_png(reader, files, tmp_path):
    scn = _scene(reader, files)
    scn.load(["true_color"])
    area = _area_over(scn["true_color"].attrs["area"])
    lscn = scn.resample(area, resampler="nearest", radius_of_influence=10000)
    png = tmp_path / "true_color.png"
    lscn.save_dataset("true_color", filename=str(png))

    with PIL_Image.open(png) as im:
        assert im.mode == "RGBA" and im.size == (area.shape[1], area.shape[0])
        pixels = np.asarray(im)
    # Transparent exactly where the area holds no data: around the swath.
    seen = np.isfinite(lscn["true_color"].values).all(axis=0)
    assert 0.1 < seen.mean() < 0.9
    np.testing.assert_array_equal(pixels[..., 3], np.where(seen, 255, 0))
    rgb = pixels[..., :3][seen].astype(int)
    # A picture, neither blank nor burnt out: sea, land and cloud of
    # reflectance 0.03 to 0.26 sit in the middle of the scale, and only
    # the small saturated cloud cells come near its top.
    assert rgb.std(axis=0).min() > 5
    assert 60 < np.median(rgb) < 200
    assert (rgb >= 250).any(axis=1).mean() < 0.01 and (rgb <= 5).any(axis=1).mean() < 0.01
    # Clear sea, the darkest pixels in the red, is blue.
    sea = rgb[rgb[:, 0] <= np.percentile(rgb[:, 0], 5)]
    assert (sea[:, 2] > sea[:, 1]).all() and (sea[:, 1] > sea[:, 0]).all()


@pytest.mark.parametrize("name, wavelengths, full_scale", [
    ("true_color", (0.670, 0.555, 0.443), 0.5),
    ("false_color", (0.865, 0.670, 0.555), 0.5),
    ("ocean_color", (0.670, 0.555, 0.443), 0.25),
])
def test_enhancement_shows_grey_targets_grey(name, wavelengths, full_scale):
    """Grey targets, of one reflectance in every band, come out grey, dark
    to white as the reflectance rises to the top of the scale; Satpy's
    generic enhancements for these names, made for reflectances in per
    cent, would not."""
    from satpy.writers import get_enhanced_image
    reflectance = np.arange(61) / 100
    # two rows: Satpy squeezes an image of one row into a single band
    radiance = np.array([[reflectance * F0[w] / np.pi] * 2 for w in wavelengths])
    data = xr.DataArray(radiance.astype(np.float32), dims=("bands", "y", "x"),
                        coords={"bands": ["R", "G", "B"]},
                        attrs={"name": name, "standard_name": name, "sensor": "quorvane"})
    image = get_enhanced_image(data).finalize()[0].values[:3, 0, :].astype(int)
    assert np.ptp(image, axis=0).max() <= 2, image
    level = image[0]
    assert level[0] == 0 and (np.diff(level[reflectance <= full_scale]) > 0).all()
    assert (level[reflectance >= full_scale] >= 254).all()
    assert level[5] > 50   # reflectance 0.05, dark sea, stays visible
