"""The package keeps no scene reader and no product writer of its own: the
processing core reads scenes and writes products, so no source of
python/quorvane reads a netCDF file's variables or writes netCDF data or
attributes."""

import re

import pytest

from conftest import ROOT

PACKAGE = ROOT / "python" / "quorvane"

# What reading or writing a netCDF file by hand looks like.
FORBIDDEN = [
    r"\bimport\s+netCDF4\b", r"\bfrom\s+netCDF4\b", r"\bimport\s+h5py\b", r"\bh5netcdf\b",
    r"\bnetCDF4\.Dataset\b", r"\bcreateVariable\b", r"\bcreateDimension\b", r"\bsetncatt",
    r"\bto_netcdf\b", r"\bset_auto_maskandscale\b", r"\.ncattrs\(", r"\bgetncattr\b",
    # A scene variable read through xarray (the core's open_scene is the reader).
    r"\bopen_dataset\([^)]*L1A", r"\bvariables\[\s*[\"'](counts|gain|scan_msec|telemetry)",
]


def _sources():
    return sorted(p for p in PACKAGE.glob("*.py") if not p.name.startswith("_cdef"))


def test_the_package_has_sources():
    names = {p.name for p in _sources()}
    assert {"__init__.py", "_process.py", "scene.py", "distributed.py"} <= names
    assert "product.py" not in names


@pytest.mark.parametrize("pattern", FORBIDDEN)
def test_no_netcdf_reads_or_writes(pattern):
    hits = [f"{p.name}:{n}: {line.strip()}" for p in _sources()
            for n, line in enumerate(p.read_text().splitlines(), 1)
            if re.search(pattern, line) and not line.lstrip().startswith("#")]
    assert hits == []


def test_the_patterns_find_what_they_look_for():
    # The scan above would find the removed writer's lines.
    written = ['    import netCDF4', '    with netCDF4.Dataset(tmp, "w") as nc:',
               '        v = nc.createVariable(name, var.dtype, dims)',
               '        v.setncatts(attrs)', '        ds.to_netcdf(path)']
    for line in written:
        assert any(re.search(p, line) for p in FORBIDDEN), line
