"""Calibration tables: a bad table is an exception, never the end of the interpreter."""

import os
import subprocess
import sys

import pytest

import quorvane
from quorvane import lowlevel

pytestmark = pytest.mark.skipif(not lowlevel.HAVE_CHECK_CALTABLE,
                                reason="libquorvane lacks quorvane_check_caltable")


def _bad_tables(demo, tmp_path):
    truncated = tmp_path / "truncated.hdf"
    truncated.write_bytes(demo["caltable"].read_bytes()[:5000])
    text = tmp_path / "text.hdf"
    text.write_text("no table\n")
    return {"missing": tmp_path / "missing.hdf", "directory": tmp_path, "text": text,
            "truncated": truncated, "legacy-file": demo["cal"]}


def _read_caltable_in_child(path):
    """What read_caltable itself does with the table, in a throw-away process."""
    code = "import sys; from quorvane._library import lib; lib.read_caltable(sys.argv[1].encode())"
    return subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                          text=True, env=dict(os.environ))


@pytest.mark.parametrize("kind", ["missing", "directory", "text", "truncated", "legacy-file"])
def test_check_gives_read_caltables_message(demo, tmp_path, kind):
    path = _bad_tables(demo, tmp_path)[kind]
    message = quorvane.check_caltable(path)
    child = _read_caltable_in_child(path)
    assert child.returncode == 1
    assert message == (child.stdout + child.stderr).strip()
    with pytest.raises(quorvane.CalibrationTableError) as e:
        lowlevel.read_caltable(str(path))
    assert message in str(e.value)
    with pytest.raises(quorvane.CalibrationTableError):
        quorvane.process(demo["scene"], caltable=path)


def test_good_table_passes_and_loads(demo):
    assert quorvane.check_caltable(demo["caltable"]) is None
    lowlevel.read_caltable(str(demo["caltable"]))
    assert lowlevel.variable("cal_rads").shape == (8, 4, 5)


def test_message_buffer_bounds(demo, tmp_path):
    import numpy as np
    missing = str(tmp_path / "missing.hdf")
    small = np.full(8, 0x55, np.uint8)
    assert lowlevel.quorvane_check_caltable(missing, small) != 0
    # Cut to 7 bytes and NUL-terminated inside the buffer.
    assert small[7] == 0
    assert bytes(small[:7]).decode() == quorvane.check_caltable(missing)[:7]
    with pytest.raises(ValueError):
        lowlevel.quorvane_check_caltable(str(demo["caltable"]), small, 9)
    assert lowlevel.quorvane_check_caltable(str(demo["caltable"])) == 0


def test_a_run_after_a_lowlevel_load_refuses_another_table(demo, tmp_path):
    lowlevel.read_caltable(str(demo["caltable"]))
    copy = tmp_path / "copy.hdf"
    copy.write_bytes(demo["caltable"].read_bytes())
    with pytest.raises(quorvane.CalibrationTableError, match="one table per process") as e:
        quorvane.process(demo["scene"], caltable=copy)
    assert e.value.status == 4
    assert quorvane.process(demo["scene"], caltable=demo["caltable"]).sizes["scan"] == 400


_LOAD_IN_A_FRESH_PROCESS = """
import sys
import numpy as np
import quorvane
from quorvane import lowlevel
truncated, table, copy, scene = sys.argv[1:]
msg = np.zeros(512, np.uint8)
assert lowlevel.quorvane_load_caltable(truncated, msg) in (1, 2, 3)
said = bytes(msg).split(b"\\0", 1)[0].decode().strip()
assert said == quorvane.check_caltable(truncated), (said, quorvane.check_caltable(truncated))
assert lowlevel.quorvane_load_caltable(table) == 0
assert lowlevel.quorvane_load_caltable(table) == 4   # loaded: nothing read again
for call in (lambda: lowlevel.quorvane_load_caltable(copy),
             lambda: quorvane.process(scene, caltable=copy)):
    try:
        call()
        raise SystemExit("another table was taken")
    except quorvane.CalibrationTableError as e:
        assert "one table per process" in str(e), e
assert quorvane.process(scene, caltable=table).sizes["scan"] == 400
print("ok")
"""


def test_load_caltable_refuses_with_a_status_and_counts_as_the_process_table(demo, tmp_path):
    truncated = _bad_tables(demo, tmp_path)["truncated"]
    copy = tmp_path / "copy.hdf"
    copy.write_bytes(demo["caltable"].read_bytes())
    r = subprocess.run([sys.executable, "-c", _LOAD_IN_A_FRESH_PROCESS, str(truncated),
                        str(demo["caltable"]), str(copy), str(demo["scene"])],
                       capture_output=True, text=True, env=dict(os.environ))
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
