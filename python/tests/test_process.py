"""quorvane.process against the program's product, and its guards: threads,
cancelling, memory."""

import gc
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import netCDF4
import numpy as np
import pytest
import xarray as xr

import quorvane
from quorvane import lowlevel

from conftest import GAC_SCENE, program_path

needs_check = pytest.mark.skipif(not lowlevel.HAVE_CHECK_CALTABLE,
                                 reason="libquorvane lacks quorvane_check_caltable")

OPTIONS = {"edge_frac": 0.07, "bright_frac": 0.8, "flag_dist": 5, "band6_factor": 1.05}
FLAGS = {"edge_frac": "--edge-frac", "bright_frac": "--bright-frac", "flag_dist": "--flag-dist",
         "band6_factor": "--band6-factor"}


def same_attr(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, np.floating) and np.isnan(a):  # the radiances' _FillValue
        return bool(np.isnan(b))
    return np.array_equal(a, b)


def assert_same_product(ds, path):
    """Every variable bit for bit with its type, every attribute with its type;
    history and date_created differ in their time stamp, and history names
    what made the product (the program's command line, the Python call)."""
    with xr.open_dataset(path, decode_cf=False) as ref:
        assert list(ds.data_vars) == list(ref.data_vars)
        assert dict(ds.sizes) == dict(ref.sizes)
        for name, var in ref.data_vars.items():
            got = ds[name]
            assert got.dims == var.dims and got.dtype == var.dtype, name
            assert got.values.tobytes() == var.values.tobytes(), name
            assert list(got.attrs) == list(var.attrs), name
            for k, v in var.attrs.items():
                assert same_attr(got.attrs[k], v), (name, k)
        assert list(ds.attrs) == list(ref.attrs)
        stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
        for k, v in ref.attrs.items():
            if k == "history":
                # the scene's history, then this step's line
                *before, line = ds.attrs[k].split("\n")
                *ref_before, ref_line = v.split("\n")
                assert before == ref_before
                assert stamp.match(line) and stamp.match(ref_line)
                assert line.split(" (")[-1] == ref_line.split(" (")[-1]  # the version
            elif k == "date_created":
                assert stamp.fullmatch(ds.attrs[k]) and stamp.fullmatch(v)
            else:
                assert same_attr(ds.attrs[k], v), k


@pytest.fixture(scope="module")
def short(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("short")
    program("synth", "--out", d, "--scans", "3", "--time", "13:50:00", "-q")
    return {"scene": next(d.glob("*.L1A_LAC.nc")), "cal": d / "legacy_cal.hdf"}


# name, scene set, calibration, options, station file given by (None: none)
CASES = [
    ("lac-legacy", "demo", "cal", {}, "argument"),
    ("gac-legacy-station-from-env", "gac", "cal", {}, "environment"),
    ("gac-legacy-options", "gac", "cal", OPTIONS, None),
    ("short-scene", "short", "cal", {}, None),
    pytest.param("lac-table", "demo", "caltable", {}, "argument", marks=needs_check),
    pytest.param("gac-table-options", "gac", "caltable", OPTIONS, None, marks=needs_check),
]


@pytest.mark.parametrize("name, which, kind, options, station", CASES)
def test_product_is_the_programs(request, demo, program, tmp_path, monkeypatch,
                                 name, which, kind, options, station):
    monkeypatch.delenv("HRPT_STATION_IDENTIFICATION_FILE", raising=False)
    files = request.getfixturevalue(which)
    # One table per process: every table case uses the demo's.
    cal = demo["caltable"] if kind == "caltable" else files["cal"]
    args = ["process", files["scene"], "--out", tmp_path / "p.nc", f"--{kind}", cal, "-q"]
    for k, v in options.items():
        args += [FLAGS[k], v]
    kw = {kind: str(cal), **options}
    if station == "argument":
        args += ["--station", demo["station"]]
        kw["station"] = str(demo["station"])
    elif station == "environment":      # seen by the program and by process alike
        monkeypatch.setenv("HRPT_STATION_IDENTIFICATION_FILE", str(demo["station"]))
    program(*args)
    ds = quorvane.process(str(files["scene"]), **kw)
    assert_same_product(ds, tmp_path / "p.nc")


def test_dataset_from_open_scene_and_product_at_a_path(demo, gac, program, tmp_path):
    program("process", gac["scene"], "--out", tmp_path / "p.nc", "--cal", gac["cal"], "-q")
    with quorvane.open_scene(gac["scene"]) as scene:
        ds = quorvane.process(scene, cal=gac["cal"], out=tmp_path / "again.nc")
    assert ds.attrs["scene_file"] == gac["scene"].name
    assert_same_product(ds, tmp_path / "p.nc")
    # Written where asked, with the program's layout.
    with netCDF4.Dataset(tmp_path / "p.nc") as a, netCDF4.Dataset(tmp_path / "again.nc") as b:
        for v in a.variables:
            assert a[v].chunking() == b[v].chunking(), v
            assert a[v].filters() == b[v].filters(), v
    ds.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["again.nc", "p.nc"]
    # A Dataset made otherwise names no scene file to process.
    with pytest.raises(TypeError, match="open_scene"):
        quorvane.process(xr.Dataset(), cal=gac["cal"])


def test_product_is_lazy_and_its_temporary_goes_with_it(gac, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    ds = quorvane.process(gac["scene"], cal=gac["cal"])
    (d,) = tmp_path.iterdir()
    assert [p.name for p in d.iterdir()] == [GAC_SCENE[:-3] + ".L1B.nc"]
    assert not ds["radiance_band1"].variable._in_memory
    assert ds["radiance_band1"].shape == (36, 248)
    ds.close()
    assert list(tmp_path.iterdir()) == []
    # Without close: when the Dataset is garbage collected.
    ds = quorvane.process(gac["scene"], cal=gac["cal"])
    assert len(list(tmp_path.iterdir())) == 1
    del ds
    gc.collect()
    assert list(tmp_path.iterdir()) == []


def test_product_never_replaces_a_directory(gac, tmp_path):
    (tmp_path / "d.nc").mkdir()
    with pytest.raises(quorvane.OptionError) as e:
        quorvane.process(gac["scene"], cal=gac["cal"], out=tmp_path / "d.nc")
    assert e.value.status == 2 and str(tmp_path / "d.nc") in str(e.value)
    assert (tmp_path / "d.nc").is_dir() and len(list(tmp_path.iterdir())) == 1


def test_same_scene_with_another_legacy_file_loads_that_file(gac, tmp_path):
    # calibrate_l1a reloads only when the scene keys change, not the path:
    # without a fresh load the second call would calibrate with the first
    # file's tables and report success.
    quorvane.process(gac["scene"], cal=gac["cal"])
    bad = tmp_path / "truncated.hdf"
    bad.write_bytes(gac["cal"].read_bytes()[:6000])
    with pytest.raises(quorvane.LegacyCalibrationError) as e:
        quorvane.process(gac["scene"], cal=bad)
    assert e.value.status == 4 and str(bad) in str(e.value)
    # And the good file again after the failure.
    quorvane.process(gac["scene"], cal=gac["cal"])


def test_scenes_of_one_start_time_in_one_process(demo, program, tmp_path_factory):
    # The demo's scene at full resolution, then subsampled at the same time,
    # then the first again with another (equally valid) calibration file.
    d = tmp_path_factory.mktemp("same-keys")
    program("synth", "--out", d / "gac", "--type", "GAC", "--scans", "36", "-q")
    program("synth", "--out", d / "other", "--scans", "400", "--seed", "7", "-q")
    runs = [(demo["scene"], demo["cal"]), (d / "gac" / GAC_SCENE, d / "gac" / "legacy_cal.hdf"),
            (demo["scene"], d / "other" / "legacy_cal.hdf")]
    for i, (scene, cal) in enumerate(runs):
        program("process", scene, "--out", d / f"{i}.nc", "--cal", cal, "-q")
    for i, (scene, cal) in enumerate(runs):
        ds = quorvane.process(scene, cal=cal)
        with xr.open_dataset(d / f"{i}.nc", decode_cf=False) as ref:
            for b in range(1, 9):
                assert ds[f"radiance_band{b}"].values.tobytes() == \
                    ref[f"radiance_band{b}"].values.tobytes(), (i, b)


@needs_check
def test_one_table_per_process(demo, gac, tmp_path):
    quorvane.process(gac["scene"], caltable=demo["caltable"])
    copy = tmp_path / "other.hdf"
    shutil.copy(demo["caltable"], copy)
    with pytest.raises(quorvane.CalibrationTableError, match="one table per process") as e:
        quorvane.process(gac["scene"], caltable=copy)
    assert e.value.status == 4
    lowlevel.read_caltable(str(demo["caltable"]))   # the loaded one: nothing to do


@pytest.mark.parametrize("options, error", [
    ({"flag_dist": -1}, ValueError),
    ({"flag_dist": 2.5}, ValueError),
    ({"flag_dist": True}, ValueError),
    ({"deflate": 10}, ValueError),
    ({"edge_frac": float("nan")}, ValueError),
    ({"bright_frac": -0.1}, ValueError),
    ({"band6_factor": float("inf")}, ValueError),
    ({"band6_factor": 1e39}, ValueError),
    ({"edge_fraction": 0.1}, TypeError),
])
def test_bad_options_are_refused(gac, tmp_path, options, error):
    with pytest.raises(error):
        quorvane.process(gac["scene"], cal=gac["cal"], out=tmp_path / "p.nc", **options)
    assert list(tmp_path.iterdir()) == []


def test_calibration_choice_is_required(gac):
    for kw in ({}, {"cal": gac["cal"], "caltable": gac["cal"]}):
        with pytest.raises(ValueError, match="exactly one"):
            quorvane.process(gac["scene"], **kw)


def test_station_failure(gac, tmp_path):
    with pytest.raises(quorvane.StationError) as e:
        quorvane.process(gac["scene"], cal=gac["cal"], station=tmp_path)
    assert e.value.status == 5 and str(tmp_path) in str(e.value)


def test_second_scene_while_one_is_in_progress(gac):
    started, release = threading.Event(), threading.Event()
    result = {}

    def hold(done, total):
        if done == 5:
            started.set()
            release.wait(30)

    def first():
        result["ds"] = quorvane.process(gac["scene"], cal=gac["cal"], progress=hold)

    t = threading.Thread(target=first, name="first-scene")
    t.start()
    try:
        assert started.wait(30)
        with pytest.raises(quorvane.BusyError, match="first-scene"):
            quorvane.process(gac["scene"], cal=gac["cal"])
        # The low-level entries of the services it holds are refused too.
        f32, i16, i32 = np.float32, np.int16, np.int32
        with pytest.raises(quorvane.BusyError, match="legacy calibration"):
            lowlevel.calibrate_l1a(str(gac["cal"]), 2025, 172, 0, 172, 0, "GAC", 147, 4, 248,
                                   np.zeros(8, f32), np.zeros(8, i16), np.zeros(8, i16),
                                   np.zeros(8, i16), np.zeros(32, f32), 0,
                                   np.zeros((8, 248), i16), np.zeros((8, 248), f32), None)
        with pytest.raises(quorvane.BusyError, match="subsampled"):
            lowlevel.stray_light_corr(np.array([1], i32), 36, 248, 0, "GAC", 0, 0.1, 0.9,
                                      np.zeros((8, 4, 5), f32), np.zeros((8, 248), f32),
                                      np.zeros(1, i32), np.zeros(248, i16), 3)
        # Stateless calls go on between the first scene's calls.
        assert lowlevel.cal2jday(2000, 1, 1) == 2451545
    finally:
        release.set()
        t.join(60)
    assert result["ds"].sizes["scan"] == 36
    quorvane.process(gac["scene"], cal=gac["cal"])   # free again


def _in_child(run):
    """Runs run() in a forked child (60 s at most: a hang fails); its exit code."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(60)
            code = run()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_forked_child_is_refused_at_once_while_the_parents_scene_runs(gac):
    # A child forked while a thread of the parent runs a scene (a process
    # pool started then) holds netCDF and HDF5 as that thread left them,
    # possibly inside a call: it is refused at once, saying why, instead of
    # hanging on their locks or being told to wait for a scene it has not.
    started, release = threading.Event(), threading.Event()

    def hold(done, total):
        if done == 3:
            started.set()
            release.wait(30)

    t = threading.Thread(target=lambda: quorvane.process(gac["scene"], cal=gac["cal"],
                                                         progress=hold))
    t.start()
    parent = os.getpid()

    def refused():
        codes = []
        for call in (lambda: quorvane.process(gac["scene"], cal=gac["cal"]),
                     lambda: quorvane.open_scene(gac["scene"])):
            try:
                call()
                codes.append(2)
            except quorvane.BusyError as e:
                ok = f"forked from process {parent}" in str(e) and "spawn" in str(e)
                codes.append(0 if ok else 3)
        return max(codes)
    try:
        assert started.wait(30)
        assert _in_child(refused) == 0
    finally:
        release.set()
        t.join(60)
    # Forked once no scene is in progress: the child runs its own.
    assert _in_child(lambda: 0 if quorvane.process(gac["scene"], cal=gac["cal"]).sizes["scan"] == 36
                     else 2) == 0


def test_lowlevel_window_in_progress_blocks_a_scene(gac):
    f32, i32 = np.float32, np.int32
    initial, line_out = np.array([1], i32), np.zeros(1, i32)
    knees = np.ones((8, 4, 5), f32)

    def call(line):
        return lowlevel.stray_light_gac(initial, 3, 248, line, 0, 0.1, 0.9, knees,
                                        np.zeros((8, 248), f32), line_out, np.zeros(248, i32))
    call(0)
    assert initial[0] == 0
    with pytest.raises(quorvane.BusyError, match="4 calls to go"):
        quorvane.process(gac["scene"], cal=gac["cal"])
    restart = np.array([1], i32)
    with pytest.raises(quorvane.BusyError):
        lowlevel.stray_light_gac(restart, 3, 248, 0, 0, 0.1, 0.9, knees,
                                 np.zeros((8, 248), f32), line_out, np.zeros(248, i32))
    handed = [call(line) for line in (1, 2, -1, -1)]
    assert handed == [0, 1, 1, 1]
    quorvane.process(gac["scene"], cal=gac["cal"])   # the window is drained


def test_progress(gac, capsys, monkeypatch):
    quorvane.process(gac["scene"], cal=gac["cal"])
    assert capsys.readouterr().err == ""
    quorvane.process(gac["scene"], cal=gac["cal"], progress=True)
    assert "/36 [" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)      # not installed
    quorvane.process(gac["scene"], cal=gac["cal"], progress=True)
    assert capsys.readouterr().err == ""
    seen = []
    quorvane.process(gac["scene"], cal=gac["cal"], progress=lambda d, n: seen.append((d, n)))
    assert seen == [(k, 36) for k in range(1, 37)]


def test_eight_threads_at_once(gac, tmp_path):
    # One scene runs; every other call is refused before it opens a file,
    # or runs after it: no crash, no mixed product.
    barrier = threading.Barrier(8)
    results = [None] * 8

    def one(i):
        barrier.wait()
        try:
            results[i] = quorvane.process(gac["scene"], cal=gac["cal"], out=tmp_path / f"{i}.nc")
        except quorvane.BusyError as exc:
            results[i] = exc

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    done = [i for i, r in enumerate(results) if isinstance(r, xr.Dataset)]
    busy = [r for r in results if isinstance(r, quorvane.BusyError)]
    assert done and len(done) + len(busy) == 8, results
    assert all("in progress" in str(b) for b in busy)
    first = results[done[0]]
    for i in done:
        for name in ("radiance_band1", "latitude"):
            assert results[i][name].values.tobytes() == first[name].values.tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{i}.nc" for i in done)


_INTERRUPTED = textwrap.dedent("""
    import os, signal, sys
    import quorvane
    scene, cal, out = sys.argv[1:4]
    def progress(done, total):
        if done == 10:
            os.kill(os.getpid(), signal.SIGINT)
    try:
        quorvane.process(scene, cal=cal, progress=progress, **(dict(out=out) if out else {}))
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(0)
    print("not interrupted")
""")


@pytest.mark.parametrize("to_path", [True, False], ids=["out", "temporary"])
def test_keyboard_interrupt_cancels_and_leaves_nothing(gac, tmp_path, to_path):
    out_dir, tmp = tmp_path / "out", tmp_path / "tmp"
    out_dir.mkdir()
    tmp.mkdir()
    r = subprocess.run([sys.executable, "-c", _INTERRUPTED,
                        str(gac["scene"]), str(gac["cal"]),
                        str(out_dir / "p.nc") if to_path else ""],
                       capture_output=True, text=True, timeout=120,
                       env={**os.environ, "TMPDIR": str(tmp)})
    assert r.returncode == 0 and r.stdout.strip() == "interrupted", r.stderr
    assert list(out_dir.iterdir()) == [] and list(tmp.iterdir()) == []


_PEAK = textwrap.dedent("""
    import resource, sys
    import numpy as np, xarray as xr
    import quorvane
    scene, cal, ref = sys.argv[1:4]
    # xarray and its backends loaded
    xr.open_dataset(ref, engine="netcdf4", drop_variables=["telemetry"]).close()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    ds = quorvane.process(scene, cal=cal)
    top = float(ds["radiance_band8"].max())
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(ds.sizes["scan"], (after - before) // 1024, np.isfinite(top))
""")


def test_peak_memory_does_not_grow_with_the_scene(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    program("synth", "--out", d, "--scans", 4000, "-q")
    scene = next(d.glob("*.L1A_LAC.nc"))
    r = subprocess.run([sys.executable, "-c", _PEAK, str(scene), str(d / "legacy_cal.hdf"),
                        str(scene)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    scans, added_mb, finite = r.stdout.split()
    assert scans == "4000" and finite == "True"
    assert int(added_mb) < 100, f"quorvane.process added {added_mb} MB to the peak"


_SIMD_WARNING = textwrap.dedent("""
    import sys, warnings
    import quorvane
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        quorvane.process(sys.argv[1], cal=sys.argv[2], quiet=True).close()
    print("|".join(str(w.message) for w in seen
                   if w.category is RuntimeWarning and "QUORVANE_SIMD" in str(w.message)))
""")


@pytest.mark.parametrize("value, warned", [("sse9", True), ("avx2", False), ("", False)])
def test_an_ignored_simd_form_is_said_as_the_program_says_it(gac, program, value, warned):
    env = {**os.environ, "QUORVANE_SIMD": value}
    r = subprocess.run([sys.executable, "-c", _SIMD_WARNING, str(gac["scene"]), str(gac["cal"])],
                       capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    p = subprocess.run([program_path(), "info", str(gac["scene"])], capture_output=True, text=True, env=env)
    said = [line[len("quorvane: "):] for line in p.stderr.splitlines() if "QUORVANE_SIMD" in line]
    assert r.stdout.strip() == ("|".join(said) if warned else "")
    assert bool(said) == warned
