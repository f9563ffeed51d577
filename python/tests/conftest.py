import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "quorvane.h"
# The demo scene of `quorvane synth` (default date and time).
LAC_SCENE = "Q2025172133332.L1A_LAC.nc"
GAC_SCENE = "Q2025172133332.L1A_GAC.nc"


def program_path():
    p = os.environ.get("QUORVANE_PROGRAM") or str(ROOT / "build" / "tools" / "quorvane" / "quorvane")
    return p if os.access(p, os.X_OK) else None


@pytest.fixture(scope="session")
def program():
    p = program_path()
    if p is None:
        pytest.skip("the quorvane program is not built")

    def run(*args, check=True):
        r = subprocess.run([p, *map(str, args)], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"quorvane {' '.join(map(str, args))}: {r.returncode}\n{r.stderr}")
        return r
    return run


@pytest.fixture(scope="session")
def demo(program, tmp_path_factory):
    """The demo's synthetic set (400 full-resolution scans) and its files."""
    d = tmp_path_factory.mktemp("demo")
    program("synth", "--out", d, "-q")
    return {"dir": d, "scene": d / LAC_SCENE, "cal": d / "legacy_cal.hdf",
            "caltable": d / "caltable.hdf", "station": d / "station.txt"}


@pytest.fixture(scope="session")
def gac(program, tmp_path_factory):
    d = tmp_path_factory.mktemp("gac")
    program("synth", "--out", d, "--type", "GAC", "--scans", "36", "-q")
    return {"dir": d, "scene": d / GAC_SCENE, "cal": d / "legacy_cal.hdf"}
