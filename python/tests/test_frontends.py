"""The program and the package run the same core: for each input and option
of the table, `quorvane process` and quorvane.process give the same status
and the same message, and the same product bit for bit where they succeed."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import netCDF4
import numpy as np
import pytest

import quorvane

from conftest import copy_scene, garble_chunk

pytestmark = pytest.mark.usefixtures("program")


def _rename_attribute(path, old, new):
    """Renames an HDF4 attribute in place (same length): the file then has
    no attribute of the old name."""
    assert len(old) == len(new)
    data = path.read_bytes()
    assert data.count(old) == 1
    path.write_bytes(data.replace(old, new))


@pytest.fixture(scope="module")
def files(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("frontends")
    program("synth", "--out", d / "lac", "--scans", 24, "-q")
    # Another start time: the library reloads a calibration file when the
    # scene's start changes.
    program("synth", "--out", d / "gac", "--type", "GAC", "--scans", 36, "--time", "13:40:00",
            "-q")
    lac = next((d / "lac").glob("*.L1A_LAC.nc"))
    f = {"lac": lac, "gac": next((d / "gac").glob("*.L1A_GAC.nc")),
         "cal": d / "lac" / "legacy_cal.hdf", "table": d / "lac" / "caltable.hdf",
         "station": d / "lac" / "station.txt"}
    (d / "big").mkdir()
    f["big_endian"] = d / "big" / lac.name
    copy_scene(lac, f["big_endian"], "big")
    (d / "cut").mkdir()
    f["truncated"] = d / "cut" / lac.name
    shutil.copy(lac, f["truncated"])
    os.truncate(f["truncated"], lac.stat().st_size // 2)
    (d / "garbled").mkdir()
    f["garbled"] = d / "garbled" / f["gac"].name
    shutil.copy(f["gac"], f["garbled"])
    garble_chunk(f["garbled"], "counts", 0)
    (d / "damaged").mkdir()
    f["damaged"] = d / "damaged" / lac.name
    shutil.copy(lac, f["damaged"])
    with netCDF4.Dataset(f["damaged"], "r+") as nc:
        nc.setncattr("first_pixel", np.int32(400))
    (d / "flagged").mkdir()
    f["flagged"] = d / "flagged" / lac.name
    shutil.copy(lac, f["flagged"])
    with netCDF4.Dataset(f["flagged"], "r+") as nc:
        nc["mirror_side"][3] = 2
    f["single_epoch"] = d / "single_epoch.hdf"
    shutil.copy(f["table"], f["single_epoch"])
    _rename_attribute(f["single_epoch"], b"k4_epochs", b"k4_epochz")
    f["cut_cal"] = d / "cut_cal.hdf"
    f["cut_cal"].write_bytes(f["cal"].read_bytes()[:6000])
    f["cut_table"] = d / "cut_table.hdf"
    f["cut_table"].write_bytes(f["table"].read_bytes()[:4000])
    f["text"] = d / "text.hdf"
    f["text"].write_text("not HDF4\n")
    f["dir"] = d / "a_directory"
    f["dir"].mkdir()
    f["missing"] = d / "missing.hdf"
    return f


# Python keyword -> the program's option.
FLAGS = {"flag_dist": "--flag-dist", "edge_frac": "--edge-frac", "bright_frac": "--bright-frac",
         "band6_factor": "--band6-factor", "deflate": "--deflate", "threads": "--threads",
         "significant_bits": "--significant-bits",
         "station": "--station", "strict": "--strict"}

# name, scene, calibration ("cal"/"caltable", file), options, expected status
CASES = [
    ("lac", "lac", ("cal", "cal"), {}, 0),
    ("gac-subsampled", "gac", ("cal", "cal"), {"flag_dist": 5}, 0),
    ("big-endian", "big_endian", ("cal", "cal"), {}, 0),
    ("station", "lac", ("cal", "cal"), {"station": "station"}, 0),
    ("options", "gac", ("cal", "cal"),
     {"edge_frac": 0.07, "bright_frac": 0.8, "band6_factor": 1.05, "deflate": 4, "threads": 3}, 0),
    ("single-epoch-table", "lac", ("caltable", "single_epoch"), {}, 0),
    ("damaged", "damaged", ("cal", "cal"), {}, 3),
    ("flagged-scan", "flagged", ("cal", "cal"), {}, 0),
    ("flagged-scan-strict", "flagged", ("cal", "cal"), {"strict": True}, 10),
    ("truncated", "truncated", ("cal", "cal"), {}, 3),
    ("garbled-counts", "garbled", ("cal", "cal"), {}, 3),
    ("scene-missing", "missing", ("cal", "cal"), {}, 3),
    ("scene-text", "text", ("cal", "cal"), {}, 3),
    ("flag-dist-5000", "lac", ("cal", "cal"), {"flag_dist": 5000}, 2),
    ("flag-dist-negative", "lac", ("cal", "cal"), {"flag_dist": -1}, 2),
    ("deflate-10", "lac", ("cal", "cal"), {"deflate": 10}, 2),
    ("deflate-negative", "lac", ("cal", "cal"), {"deflate": -1}, 2),
    ("threads-2000", "lac", ("cal", "cal"), {"threads": 2000}, 2),
    ("significant-bits-12", "lac", ("cal", "cal"), {"significant_bits": 12}, 0),
    ("significant-bits-24", "lac", ("cal", "cal"), {"significant_bits": 24}, 2),
    ("significant-bits-negative", "lac", ("cal", "cal"), {"significant_bits": -1}, 2),
    ("edge-frac-negative", "lac", ("cal", "cal"), {"edge_frac": -0.1}, 2),
    ("bright-frac-negative", "lac", ("cal", "cal"), {"bright_frac": -0.5}, 2),
    ("edge-frac-nan", "lac", ("cal", "cal"), {"edge_frac": float("nan")}, 2),
    ("band6-factor-inf", "lac", ("cal", "cal"), {"band6_factor": float("inf")}, 2),
    ("band6-factor-too-big", "lac", ("cal", "cal"), {"band6_factor": 1e39}, 2),
    ("cal-missing", "lac", ("cal", "missing"), {}, 4),
    ("cal-directory", "lac", ("cal", "dir"), {}, 4),
    ("cal-text", "lac", ("cal", "text"), {}, 4),
    ("cal-truncated", "lac", ("cal", "cut_cal"), {}, 4),
    ("cal-is-a-table", "lac", ("cal", "table"), {}, 4),
    ("table-missing", "lac", ("caltable", "missing"), {}, 4),
    ("table-directory", "lac", ("caltable", "dir"), {}, 4),
    ("table-text", "lac", ("caltable", "text"), {}, 4),
    ("table-truncated", "lac", ("caltable", "cut_table"), {}, 4),
    ("table-is-a-legacy-file", "lac", ("caltable", "cal"), {}, 4),
    ("station-directory", "lac", ("cal", "cal"), {"station": "dir"}, 5),
    ("out-directory", "lac", ("cal", "cal"), {"out": "dir"}, 2),
]

# One calibration table per process: a case that loads one runs the
# package in a process of its own.
_FRESH = textwrap.dedent("""
    import json, sys
    import quorvane
    kw = json.loads(sys.argv[1])
    try:
        quorvane.process(**kw).close()
        print(json.dumps([0, ""]))
    except quorvane.QuorvaneError as e:
        print(json.dumps([e.status, str(e)]))
""")


def _value(files, k, v):
    return str(files[v]) if k in ("station", "out") else v


def _program_args(files, scene, kind, cal, options, out):
    args = ["process", scene, "--out", out, f"--{kind}", cal, "-q"]
    for k, v in options.items():
        if v is True:
            args.append(FLAGS[k])
        elif k != "out":
            args += [FLAGS[k], _value(files, k, v)]
    return args


def _package(files, scene, kind, cal, options, out, fresh):
    kw = {"scene": str(scene), kind: str(cal), "out": str(out)}
    kw.update({k: _value(files, k, v) for k, v in options.items()})
    if fresh:
        r = subprocess.run([sys.executable, "-c", _FRESH, json.dumps(kw)], capture_output=True,
                           text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    try:
        quorvane.process(**kw).close()
        return [0, ""]
    except quorvane.QuorvaneError as e:
        return [e.status, str(e)]


def _same_products(a, b):
    """Every variable's bytes, types and attributes; every global attribute
    but the run's time stamps and command line."""
    with netCDF4.Dataset(a) as x, netCDF4.Dataset(b) as y:
        assert list(x.variables) == list(y.variables)
        for name, v in x.variables.items():
            w = y.variables[name]
            v.set_auto_maskandscale(False)
            w.set_auto_maskandscale(False)
            assert v.dtype == w.dtype and v.dimensions == w.dimensions, name
            assert v[...].tobytes() == w[...].tobytes(), name
            assert v.ncattrs() == w.ncattrs(), name
            for k in v.ncattrs():
                assert np.array_equal(v.getncattr(k), w.getncattr(k), equal_nan=True) \
                    if not isinstance(v.getncattr(k), str) else \
                    v.getncattr(k) == w.getncattr(k), (name, k)
        assert x.ncattrs() == y.ncattrs()
        for k in x.ncattrs():
            if k not in ("history", "date_created"):
                assert np.array_equal(x.getncattr(k), y.getncattr(k)), k


@pytest.mark.parametrize("name, scene, calibration, options, status", CASES,
                         ids=[c[0] for c in CASES])
def test_program_and_package_agree(files, program, tmp_path, monkeypatch, name, scene,
                                   calibration, options, status):
    monkeypatch.delenv("HRPT_STATION_IDENTIFICATION_FILE", raising=False)
    kind, cal = calibration[0], files[calibration[1]]
    scene = files[scene] if scene in files else tmp_path / "missing.nc"
    outs = {}
    for who in ("program", "package"):
        (tmp_path / who).mkdir()
        outs[who] = files["dir"] if options.get("out") else tmp_path / who / "p.nc"
    r = program(*_program_args(files, scene, kind, cal, options, outs["program"]), check=False)
    got_status, got_message = _package(files, scene, kind, cal, options, outs["package"],
                                       fresh=kind == "caltable" and status == 0)
    assert r.returncode == status, r.stderr
    assert got_status == status, got_message
    if status == 0:
        _same_products(outs["program"], outs["package"])
    else:
        # The program's message line (a usage text may follow it, a
        # library's warning or a flagged-scan notice come before it).
        assert f"quorvane: {got_message}" in r.stderr.splitlines(), r.stderr
        for who in ("program", "package"):
            assert list((tmp_path / who).iterdir()) == [], who
