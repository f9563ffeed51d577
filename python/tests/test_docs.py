"""Every Python example of docs/python.md, run in order as a user would."""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest

import quorvane

from conftest import ROOT

DOC = ROOT / "docs" / "python.md"
# What each example must print (in order of the page), so that an example
# whose except clause never runs, or that prints nothing, fails.
EXPECT = [
    ["400 Synthetic Ground Station"],
    ["2025-06-21T13:33:32", "pixels flagged for stray light"],
    ["refused: -E- get_cal_qrv.cpp", "calibration table 5"],
    ["'scan': 400", "(8, 1285) int16"],
    ["legacy calibration: 4 calibration file scenes/missing.hdf: cannot open",
     "scene: 3 scene scenes/station.txt: not a readable netCDF file",
     "option: 2 --flag-dist must be 0..1000"],
    ["["],
    ["dtype float64 where float32 is required"],
    ["0.865\N{NO-BREAK SPACE}µm\N{NO-BREAK SPACE}(0.845-0.885\N{NO-BREAK SPACE}µm) quorvane "
     "2025-06-21 13:33:32.274000 2025-06-21 13:34:38.774000",
     "'band6_20250621_133332.png', 'band8_20250621_133332.tif'"],
    ["['false_color', 'ocean_color', 'true_color']", "true_color {'bands': 3, "],
    ["done: /", "Q2025172100200.L1A_LAC.L1B.nc"],
    ["3 of 3 scenes done"],
    ["'scan': 72", "dask.array", "mean band 8 radiance off stray light: "],
]


def examples():
    return re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S)


def test_every_example_is_expected():
    assert len(examples()) == len(EXPECT)


@pytest.fixture(scope="module")
def workdir(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("docs")
    program("synth", "--out", d / "scenes", "-q")
    for i in range(3):
        program("synth", "--out", d / "archive", "--scans", "24", "--time", f"10:0{i}:00", "-q")
    return d


def shell_lines(marker):
    """The command lines of the page's sh block that contains marker."""
    (block,) = [b for b in re.findall(r"```sh\n(.*?)```", DOC.read_text(), re.S) if marker in b]
    return [shlex.split(line) for line in block.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def cluster(workdir):
    """The page's commands that start a scheduler and workers, run in the
    examples' directory for the examples that connect to them (the dask
    commands in the background, as on a cluster)."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorvane.__file__).parents[1]))
    procs = []
    for cmd in shell_lines("dask scheduler"):
        if cmd[0] != "dask":
            subprocess.run(cmd, cwd=workdir, env=env, check=True)
            continue
        procs.append(subprocess.Popen(cmd, cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True))
    try:
        from distributed import Client
        deadline = time.monotonic() + 60
        while not (workdir / "cluster" / "scheduler.json").exists():
            assert time.monotonic() < deadline and all(p.poll() is None for p in procs)
            time.sleep(0.2)
        with Client(scheduler_file=str(workdir / "cluster" / "scheduler.json"), timeout=60) as c:
            c.wait_for_workers(4, timeout=60)
        yield
    finally:
        for p in procs[::-1]:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in procs[::-1]:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.mark.parametrize("index", range(len(EXPECT)))
def test_example_runs(workdir, index, request):
    script = workdir / f"example{index}.py"
    script.write_text(examples()[index])
    if "scheduler_file=" in examples()[index]:
        request.getfixturevalue("cluster")
    # The package under test, wherever the examples run from.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorvane.__file__).parents[1]))
    r = subprocess.run([sys.executable, script.name], cwd=workdir, capture_output=True,
                       text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    for text in EXPECT[index]:
        assert text in r.stdout, (text, r.stdout)
