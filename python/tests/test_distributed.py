"""quorvane.distributed.process_scenes on a local cluster of single-threaded
worker processes: products equal the in-process ones, a bad scene fails
alone, and the workers survive it."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xarray as xr

import quorvane
from quorvane import distributed as qd

from conftest import garble_chunk

distributed = pytest.importorskip("distributed")

GOOD = 5
GARBLED_SCAN = 32   # the second chunk of counts


@pytest.fixture(scope="module")
def scenes(program, tmp_path_factory):
    """Seven scenes a minute apart in one directory: five short ones; one
    cut to half its length, as an interrupted transfer leaves it; one whose
    header opens but whose second block of counts is garbage."""
    d = tmp_path_factory.mktemp("archive")
    paths = []
    for i in range(GOOD + 2):
        one = d / f"synth{i}"
        scans = 80 if i == GOOD + 1 else 24
        program("synth", "--out", one, "--scans", scans, "--time", f"10:0{i}:00", "-q")
        (scene,) = one.glob("*.L1A_LAC.nc")
        paths.append(scene.rename(d / scene.name))
    with open(paths[GOOD], "r+b") as f:
        f.truncate(os.path.getsize(paths[GOOD]) // 2)
    garble_chunk(paths[GOOD + 1], "counts", GARBLED_SCAN)
    return {"paths": paths, "cal": d / "synth0" / "legacy_cal.hdf",
            "caltable": d / "synth0" / "caltable.hdf", "station": d / "synth0" / "station.txt"}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, processes=True, threads_per_worker=1,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        yield c


def _products(out):
    return sorted(p.name for p in out.iterdir())


def test_bad_scene_fails_alone(client, scenes, program, tmp_path):
    pids = client.run(os.getpid)
    out = tmp_path / "products"
    seen = []
    results = qd.process_scenes(client, scenes["paths"], out, cal=scenes["cal"],
                                station=scenes["station"], flag_dist=4,
                                progress=lambda *a: seen.append(a))
    assert len(results) == GOOD + 2
    assert sorted(s[0] for s in seen) == list(range(1, GOOD + 3))
    assert {(s[2], s[3] if isinstance(s[3], str) else type(s[3])) for s in seen} == \
        {(str(p), r if isinstance(r, str) else type(r)) for p, r in zip(scenes["paths"], results)}
    for bad, scene in zip(results[GOOD:], scenes["paths"][GOOD:]):
        assert isinstance(bad, quorvane.SceneError) and bad.status == 3, repr(bad)
        assert str(bad).startswith(f"scene {scene}: "), bad
        # The program's message for the scene.
        r = program("process", scene, "--out", tmp_path / "p.nc", "--cal", scenes["cal"], "-q",
                    check=False)
        assert r.returncode == 3 and r.stderr.strip() == f"quorvane: {bad}"
    assert str(results[-1]).startswith(f"scene {scenes['paths'][-1]}: scan {GARBLED_SCAN}: ")
    report = qd.summary(results, scenes["paths"])
    assert report.splitlines()[0] == f"{GOOD} of {GOOD + 2} scenes done"
    assert f"{scenes['paths'][-1]}: status 3: {results[-1]}" in report
    for scene, product in zip(scenes["paths"][:GOOD], results[:GOOD]):
        assert product == str(out / (scene.name[:-3] + ".L1B.nc"))
        ref = quorvane.process(scene, cal=scenes["cal"], station=scenes["station"], flag_dist=4)
        with xr.open_dataset(product, decode_cf=False) as got:
            assert set(got.data_vars) == set(ref.data_vars)
            for name in ref.data_vars:
                np.testing.assert_array_equal(got[name].values, ref[name].values, err_msg=name)
            assert got.attrs["station_name"] == ref.attrs["station_name"]
            assert got.attrs["stray_light_flag_distance"] == 4
    # Only the five products: no temporary file, nothing for the bad scenes.
    assert _products(out) == sorted(s.name[:-3] + ".L1B.nc" for s in scenes["paths"][:GOOD])
    assert client.run(os.getpid) == pids     # no worker was lost or restarted


def test_bad_calibration_table_fails_every_scene_and_no_worker(client, scenes, tmp_path):
    """A table read_caltable would refuse by ending the process is refused
    by the package's check instead: each scene gets the error, the workers
    live on and then process scenes again."""
    pids = client.run(os.getpid)
    out = tmp_path / "products"
    results = qd.process_scenes(client, scenes["paths"][:4], out, caltable=scenes["cal"])
    assert all(isinstance(r, quorvane.CalibrationTableError) for r in results), results
    assert all(r.status == 4 and str(scenes["cal"]) in str(r) for r in results)
    assert not out.exists() or _products(out) == []
    assert client.run(os.getpid) == pids
    with distributed.get_task_stream(client) as tasks:
        again = qd.process_scenes(client, scenes["paths"][:3], out, caltable=scenes["caltable"])
    assert all(isinstance(r, str) for r in again), again
    assert len(tasks.data) == 3


@pytest.mark.parametrize("threads, workers, text", [
    (2, 1, "workers with several threads: .* \\(2 threads\\)"),
    (1, 2, "workers sharing a process"),
])
def test_unsuitable_workers_are_refused(scenes, tmp_path, threads, workers, text):
    with distributed.LocalCluster(n_workers=workers, processes=False, threads_per_worker=threads,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        with pytest.raises(ValueError, match=text):
            qd.process_scenes(c, scenes["paths"][:2], tmp_path / "out", cal=scenes["cal"])
    assert not (tmp_path / "out").exists()


def test_clashing_products_are_refused_before_any_work(client, scenes, tmp_path):
    twin = tmp_path / "twin"
    twin.mkdir()
    copy = shutil.copy(scenes["paths"][0], twin)
    with pytest.raises(ValueError, match="would both write"):
        qd.process_scenes(client, [scenes["paths"][0], copy], tmp_path / "out", cal=scenes["cal"])
    # A product named like another input scene would replace it.
    victim = twin / (scenes["paths"][1].name[:-3] + ".L1B.nc")
    shutil.copy(scenes["paths"][1], victim)
    with pytest.raises(ValueError, match="would replace the scene"):
        qd.process_scenes(client, [twin / scenes["paths"][1].name, victim], twin,
                          cal=scenes["cal"])
    assert not (tmp_path / "out").exists()


def test_bad_options_are_refused_before_any_work(client, scenes, tmp_path):
    with pytest.raises(quorvane.OptionError, match="--flag-dist") as e:
        qd.process_scenes(client, scenes["paths"][:2], tmp_path / "out", cal=scenes["cal"],
                          flag_dist=5000)
    assert e.value.status == 2
    assert not (tmp_path / "out").exists()


_KILLED = textwrap.dedent("""
    import os, signal, sys
    import quorvane
    scene, cal, out = sys.argv[1:4]
    def progress(done, total):
        if done == total - 2:
            os.kill(os.getpid(), signal.SIGKILL)
    quorvane.process(scene, cal=cal, out=out, progress=progress)
""")


@pytest.mark.parametrize("next_run", ["retried", pytest.param("another-scene", marks=pytest.mark.xfail(
    strict=True, reason="the core removes the stale temporaries of the product it writes only"))])
def test_a_killed_worker_leaves_no_temporary(client, scenes, tmp_path, next_run):
    out = tmp_path / "products"
    out.mkdir()
    scene = scenes["paths"][0]
    product = out / qd.product_name(scene)
    r = subprocess.run([sys.executable, "-c", _KILLED, str(scene), str(scenes["cal"]),
                        str(product)], capture_output=True, text=True, timeout=120)
    assert r.returncode == -signal.SIGKILL, r.stderr
    left = [p.name for p in out.iterdir()]
    assert left and product.name not in left       # the killed run's temporary
    again = scenes["paths"][0] if next_run == "retried" else scenes["paths"][1]
    (result,) = qd.process_scenes(client, [again], out, cal=scenes["cal"])
    assert isinstance(result, str), result
    assert _products(out) == [qd.product_name(again)]


@pytest.mark.parametrize("kind, name, status", [
    ("cal", "missing.hdf", 4), ("cal", "caltable.hdf", 4), ("caltable", "legacy_cal.hdf", 4),
    ("station", "missing.txt", 5)])
def test_a_bad_shared_file_fails_every_scene_before_any_work(client, scenes, program, tmp_path,
                                                             kind, name, status):
    bad = tmp_path / name
    if name != "missing.hdf" and name != "missing.txt":
        shutil.copy(scenes["cal"].parent / name, bad)
    kw = {"cal": scenes["cal"], kind: bad} if kind == "station" else {kind: bad}
    flag = {"cal": "--cal", "caltable": "--caltable", "station": "--station"}
    args = ["process", scenes["paths"][0], "--out", tmp_path / "p.nc", "-q"]
    for k, v in kw.items():
        args += [flag[k], v]
    r = program(*args, check=False)
    assert r.returncode == status
    with distributed.get_task_stream(client) as tasks:
        results = qd.process_scenes(client, scenes["paths"][:3], tmp_path / "out", **kw)
    assert [(type(x), x.status, f"quorvane: {x}") for x in results] == \
        [(type(results[0]), status, r.stderr.strip().splitlines()[-1])] * 3
    assert not (tmp_path / "out").exists()
    assert tasks.data == []         # nothing was sent to the workers
