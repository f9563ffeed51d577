"""cmake --install puts the package where Debian's python3 finds it, with the
installed library, and the installed tree still works when moved."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import ROOT

BUILD = pathlib.Path(os.environ.get("QUORVANE_BUILD_DIR") or ROOT / "build")


def _cache(name):
    text = (BUILD / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:[A-Z]+=(.*)$", text, re.M).group(1)


@pytest.fixture(scope="module")
def pydir():
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("no build tree")
    return _cache("QUORVANE_PYTHON_INSTALL_DIR")


def test_install_dir_is_on_debians_python_path(pydir):
    path = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                          capture_output=True, text=True, env={}).stdout.split()
    for prefix in ("/usr", "/usr/local"):
        assert os.path.join(prefix, pydir) in path, prefix


def _import_from(site, env_extra=None):
    code = ("import quorvane, quorvane._library as L; "
            "print(L.path); print(quorvane.lowlevel.cal2jday(2000, 1, 1)); "
            "print(L.ffi.string(L.core().quorvane_l1b_version()).decode()); print(L._core[1])")
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), **(env_extra or {})}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          cwd="/")


def test_installed_package_loads_the_installed_library(pydir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    r = _import_from(prefix / pydir)
    assert r.returncode == 0, r.stderr
    lib, jday, version, core = r.stdout.split()
    assert pathlib.Path(lib).resolve().is_relative_to(prefix.resolve())
    assert jday == "2451545"
    # The processing core beside it, of the package's version.
    assert pathlib.Path(core).resolve().is_relative_to(prefix.resolve())
    assert pathlib.Path(core).name == "libquorvane_l1b.so.0"
    assert version == _cache("CMAKE_PROJECT_VERSION")
    moved = tmp_path / "moved"
    prefix.rename(moved)
    r = _import_from(moved / pydir)
    assert r.returncode == 0, r.stderr
    for path in (r.stdout.split()[0], r.stdout.split()[3]):
        assert pathlib.Path(path).resolve().is_relative_to(moved.resolve())
    # An explicit library wins, and a wrong one is an error naming it, not a fallback.
    for env in ("QUORVANE_LIBRARY", "QUORVANE_L1B_LIBRARY"):
        r = _import_from(moved / pydir, {env: str(tmp_path / "nothing.so")})
        assert r.returncode != 0 and "nothing.so" in r.stderr and f"${env}" in r.stderr, env


def test_build_tree_package_uses_the_build_library():
    r = _import_from(BUILD / "python")
    assert r.returncode == 0, r.stderr
    for path in (r.stdout.split()[0], r.stdout.split()[3]):
        assert pathlib.Path(path).resolve().is_relative_to(BUILD.resolve())
