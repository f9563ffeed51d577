"""The binding against include/quorvane.h, and its argument checks."""

import inspect
import os
import re
from pathlib import Path

import numpy as np
import pytest

import quorvane
from quorvane import _cdef, _cparse, lowlevel
from conftest import HEADER


@pytest.fixture(scope="module")
def header():
    return _cparse.parse(HEADER.read_text())


def test_cdef_declares_the_header_exactly(header):
    assert _cparse.parse(_cdef.CDEF) == header
    # Every exported name of the header is among what the parser found.
    exported = re.findall(r"^QUORVANE_API\s+[\w\s\*]*?\b(\w+)\s*[(\[;]",
                          HEADER.read_text(), re.M)
    functions, variables, _ = header
    assert sorted(exported) == sorted(list(functions) + list(variables))


def test_core_cdef_declares_the_core_header_exactly():
    # The processing core's declarations, which quorvane.process and
    # open_scene call, are quorvane_l1b.h's own too.
    from quorvane import _cdef_l1b
    core_header = HEADER.parent / "quorvane_l1b.h"
    parsed = _cparse.parse(core_header.read_text())
    assert _cparse.parse(_cdef_l1b.CDEF) == parsed
    exported = re.findall(r"^QUORVANE_L1B_API\s+[\w\s\*]*?\b(\w+)\s*[(\[;]",
                          core_header.read_text(), re.M)
    assert exported and sorted(exported) == sorted(parsed[0])
    for name in parsed[0]:
        assert getattr(quorvane._library.core(), name) is not None, name


def test_every_header_function_is_bound_with_its_arguments(header):
    functions, variables, _ = header
    for name, fn in functions.items():
        # A pointer argument whose extent the binding does not know (a new
        # or changed function) fails here until the binding states it.
        assert lowlevel.unclassified(fn) == [], name
        if name == "quorvane_check_caltable" and not lowlevel.HAVE_CHECK_CALTABLE:
            continue
        wrapper = getattr(lowlevel, name)
        assert list(inspect.signature(wrapper).parameters) == [p for p, _ in fn.params], name
        # The symbol resolves in the loaded library.
        assert getattr(quorvane._library.lib, name) is not None
    for name in variables:
        lowlevel.variable(name)


def test_binding_was_reviewed_against_every_header_function(header):
    functions = header[0]
    assert sorted(lowlevel._REVIEWED) == sorted(functions)
    for name, fn in functions.items():
        assert lowlevel.declaration_digest(fn) == lowlevel._REVIEWED[name], (
            f"{lowlevel.declaration_text(fn)} is new or changed: review its status, extent and "
            f"service entries in quorvane/lowlevel.py, then set _REVIEWED[{name!r}] to "
            f"{lowlevel.declaration_digest(fn)!r}")


def test_parser_sees_a_changed_declaration():
    # The comparison above is only as good as the parser: a changed type,
    # order or name must give a different record.
    base = _cparse.parse("int f(const short *a, float b[8]);")[0]["f"]
    for text in ("int f(short *a, float b[8]);", "int f(const short *a, float b[9]);",
                 "int f(float b[8], const short *a);", "int f(const short *x, float b[8]);",
                 "short f(const short *a, float b[8]);"):
        assert _cparse.parse(text)[0]["f"] != base, text


def test_version_matches_the_header_and_the_library():
    # The macros sit in the header the build generates beside the library.
    build = Path(os.environ.get("QUORVANE_BUILD_DIR") or HEADER.parents[1] / "build")
    text = (build / "include" / "quorvane_version.h").read_text()
    parts = [int(text.split(f"#define QUORVANE_VERSION_{k} ")[1].split()[0])
             for k in ("MAJOR", "MINOR", "PATCH")]
    assert quorvane.__version__ == ".".join(map(str, parts))
    assert lowlevel.ffi.string(lowlevel.lib.quorvane_version()).decode() == quorvane.__version__


f32, i16, i32 = np.float32, np.int16, np.int32


def _scan(npix, dtype):
    return np.zeros((8, npix), dtype)


@pytest.mark.parametrize("bad, what", [
    (np.zeros(8, np.float64), "dtype"),
    (np.zeros(9, f32), "shape"),
    (np.zeros((2, 8), f32)[0], None),       # contiguous row: accepted
    (np.zeros(16, f32)[::2], "contiguous"),
    ([0.0] * 8, "numpy array"),
])
def test_dark_rest_stat_output_checks(bad, what):
    samples = np.full((3, 8), 17, i16)
    sdev = np.zeros(8, f32)
    if what is None:
        lowlevel.dark_rest_stat(samples, 3, bad, sdev)
        assert bad[0] == 17
        return
    with pytest.raises(ValueError, match=what):
        lowlevel.dark_rest_stat(samples, 3, bad, sdev)


def test_readonly_output_is_refused_before_the_call():
    rads = np.full((8, 1285), 2.5, f32)
    rads.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        lowlevel.out_band_corr(rads, 1285, 1.0)
    assert (rads == 2.5).all()


def test_array_extents_follow_the_count_arguments():
    samples = np.full((4, 8), 30, i16)
    mean, sdev = np.zeros(8, f32), np.zeros(8, f32)
    with pytest.raises(ValueError, match=r"\(5, 8\)"):
        lowlevel.dark_rest_stat(samples, 5, mean, sdev)   # would read past the array
    lowlevel.dark_rest_stat(np.zeros((0, 8), i16), -2, mean, sdev)   # negative count: no record
    assert (mean == 0).all()
    with pytest.raises(ValueError, match=r"\(7,\)"):
        lowlevel.geonav_(np.zeros(3, f32), np.zeros(9, f32), np.zeros(6, f32), np.zeros(3, f32),
                         1, 1, 7, *[np.zeros(6, f32)] * 6)


def test_a_bad_array_stops_the_call_before_the_library():
    # calibrate_l1a clamps tdi in place first thing: an untouched tdi shows
    # the library was never called.
    tdi = np.full(8, 300, i16)
    args = dict(cal_path="none.hdf", syear=2025, sday=172, smsec=0, eday=172, msec=0,
                dtype="LAC", nsta=1, ninc=1, npix=4, dark_rest=np.zeros(8, f32),
                gain=np.zeros(8, i16), tdi=tdi, fp_code=np.zeros(8, i16),
                inst_tel=np.zeros(32, f32), side=0, l1a_data=_scan(4, i16),
                l1b_data=_scan(4, f32), ovr=None)
    for name, bad in (("l1b_data", _scan(5, f32)), ("l1a_data", _scan(4, np.int32)),
                      ("inst_tel", np.zeros(14, f32)), ("gain", np.zeros(8, i16)[::-1]),
                      ("dark_rest", np.zeros(8, np.dtype(">f4")))):
        with pytest.raises(ValueError, match=name):
            lowlevel.calibrate_l1a(**{**args, name: bad})
        assert (tdi == 300).all(), name


def test_negative_status_raises_the_family_error():
    initial = np.array([1], i32)
    line_out = np.zeros(1, i32)
    with pytest.raises(quorvane.StrayLightError) as e:
        lowlevel.stray_light_lac(initial, 10, 1285, 0, 4, 0.1, 0.9, np.zeros((8, 4, 5), f32),
                                 _scan(1285, f32), line_out, np.zeros(1285, i32))
    # The meaning is the library's own text of the status.
    assert e.value.status == -1 and e.value.meaning
    assert e.value.meaning == lowlevel.quorvane_status_text("stray_light_lac", -1)
    assert str(e.value) == f"stray_light_lac returned -1: {e.value.meaning}"
    assert isinstance(e.value, quorvane.QuorvaneError)


def test_legacy_missing_file_status(tmp_path):
    args = dict(cal_path=str(tmp_path / "missing.hdf"), syear=2025, sday=172, smsec=1000,
                eday=172, msec=1000, dtype="LAC", nsta=1, ninc=1, npix=4,
                dark_rest=np.zeros(8, f32), gain=np.zeros(8, i16), tdi=np.zeros(8, i16),
                fp_code=np.zeros(8, i16), inst_tel=np.zeros(32, f32), side=0,
                l1a_data=_scan(4, i16), l1b_data=_scan(4, f32), ovr=None)
    with pytest.raises(quorvane.LegacyCalibrationError) as e:
        lowlevel.calibrate_l1a(**args)
    assert e.value.status == -1 and e.value.function == "calibrate_l1a"
    args["gain"] = np.full(8, 4, i16)
    with pytest.raises(quorvane.LegacyCalibrationError) as e:
        lowlevel.calibrate_l1a(**args)
    assert e.value.status == -5


def test_nested_tables_are_released_once():
    t = lowlevel.alloc4d_float(3, 2, 4, 5)
    t[2][1][3][4] = 7.5
    assert t[2][1][3][4] == 7.5
    lowlevel.free_nested(t)
    with pytest.raises(ValueError, match="already released"):
        lowlevel.free_nested(t)
    with pytest.raises(ValueError):
        lowlevel.free_nested(lowlevel.new_station_info())
    lowlevel.free_nested(lowlevel.alloc3d_long(0, 4, 4))     # empty: one block


def test_station_failure_is_an_error(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    info = lowlevel.new_station_info()
    with pytest.raises(quorvane.StationError) as e:
        lowlevel.GetStationInfo(str(empty), info)
    assert e.value.status == 8


def test_station_record_round_trip(tmp_path):
    f = tmp_path / "station.txt"
    f.write_text("code: QX12\nstation name: Far Hill\ndata center: DC-7\n"
                 "station latitude: 61.25\nstation longitude: -149.875\n")
    info = lowlevel.new_station_info()
    lowlevel.GetStationInfo(str(f), info)
    try:
        assert quorvane._library.ffi.string(info.code) == b"QX12"
        assert quorvane._library.ffi.string(info.station_name) == b"Far Hill"
        assert info.station_longitude == np.float32(-149.875)
    finally:
        lowlevel.free_station_info(info)
    assert info.station_name == quorvane._library.ffi.NULL
