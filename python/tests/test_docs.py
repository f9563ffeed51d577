"""Every Python example of docs/python.md, run in order as a user would."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import quorvane

from conftest import ROOT

DOC = ROOT / "docs" / "python.md"
# What each example must print (in order of the page), so that an example
# whose except clause never runs, or that prints nothing, fails.
EXPECT = [
    ["400 Synthetic Ground Station"],
    ["2025-06-21T13:33:44", "pixels flagged for stray light"],
    ["refused: -E- get_cal_qrv.cpp", "calibration table 5"],
    ["'scan': 400", "(8, 1285) int16"],
    ["legacy calibration: calibration file scenes/missing.hdf: cannot open",
     "scene: scene scenes/station.txt: not a readable netCDF file"],
    ["["],
    ["dtype float64 where float32 is required"],
]


def examples():
    return re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S)


def test_every_example_is_expected():
    assert len(examples()) == len(EXPECT)


@pytest.fixture(scope="module")
def workdir(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("docs")
    program("synth", "--out", d / "scenes", "-q")
    return d


@pytest.mark.parametrize("index", range(len(EXPECT)))
def test_example_runs(workdir, index):
    script = workdir / f"example{index}.py"
    script.write_text(examples()[index])
    # The package under test, wherever the examples run from.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(quorvane.__file__).parents[1]))
    r = subprocess.run([sys.executable, script.name], cwd=workdir, capture_output=True,
                       text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    for text in EXPECT[index]:
        assert text in r.stdout, (text, r.stdout)
