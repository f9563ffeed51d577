"""Exceptions of the quorvane package.

A failing status becomes a QuorvaneError (or the subclass of its family)
carrying the status and the library's meaning of it: the processing core's
statuses (quorvane.process, open_scene) with quorvane_l1b_status_text, the
statuses of libquorvane's functions (quorvane.lowlevel) with
quorvane_status_text.  The texts are the libraries'; this module only
chooses the exception class.
"""

from ._library import ffi, lib


class QuorvaneError(Exception):
    """A libquorvane or processing-core call failed.

    status   the status returned, or None for failures found by the package
    meaning  the library's meaning of the status (empty when status is None)
    function the library function that returned it, or None
    """

    def __init__(self, message, status=None, meaning="", function=None):
        super().__init__(message)
        self.status = status
        self.meaning = meaning
        self.function = function


class OptionError(QuorvaneError, ValueError):
    """An option value the processing core refuses (the program's exit status 2)."""


class SceneError(QuorvaneError):
    """A Level-1A scene that is missing, not a scene, malformed or damaged."""


class LegacyCalibrationError(QuorvaneError):
    """calibrate_l1a and the legacy calibration file readers."""


class CalibrationTableError(QuorvaneError):
    """The time-dependent path: a bad or conflicting calibration table, l1b_rad."""


class StationError(QuorvaneError):
    """GetStationInfo (its failures are positive statuses), the station file."""


class OutputError(QuorvaneError, OSError):
    """The product or the quicklook cannot be written."""


class LibraryError(QuorvaneError):
    """The library refused a scan or lost one."""


class StrayLightError(LibraryError):
    """stray_light_corr, stray_light_lac, stray_light_gac."""


class BandTableError(QuorvaneError):
    """A missing or malformed band table."""


class NoUsableScanError(QuorvaneError):
    """Every scan of the scene was flagged: no product."""


class FlaggedSceneError(QuorvaneError):
    """strict=True and at least one scan was flagged: no product."""


class CancelledError(QuorvaneError):
    """The run was cancelled (progress callback, or the cancel flag)."""


class BusyError(QuorvaneError):
    """A second scene was started while one is in progress in this process."""


# The core's statuses (the program's exit statuses) and their families.
# Status 4 is a LegacyCalibrationError or a CalibrationTableError by the
# calibration given.
_CORE_CLASS = {1: QuorvaneError, 2: OptionError, 3: SceneError, 5: StationError,
               6: OutputError, 7: LibraryError, 8: BandTableError, 9: NoUsableScanError,
               10: FlaggedSceneError, 11: BusyError, 130: CancelledError}


def core_error(status, message, legacy=True):
    """The exception of a failed quorvane_l1b_* call."""
    from ._library import core
    text = ffi.string(core().quorvane_l1b_status_text(status)).decode(errors="replace")
    if status == 4:
        cls = LegacyCalibrationError if legacy else CalibrationTableError
    else:
        cls = _CORE_CLASS.get(status, QuorvaneError)
    return cls(message or text, status=status, meaning=text, function="quorvane_l1b_process")


# function -> (exception class, which statuses fail).  Failures of
# GetStationInfo are positive; every other function fails below zero.
FAMILY = {
    "calibrate_l1a": LegacyCalibrationError, "get_cal": LegacyCalibrationError,
    "get_ref_time": LegacyCalibrationError, "get_tindex": LegacyCalibrationError,
    "read_parm_data": LegacyCalibrationError, "l1b_rad": CalibrationTableError,
    "stray_light_corr": StrayLightError, "stray_light_lac": StrayLightError,
    "stray_light_gac": StrayLightError, "GetStationInfo": StationError,
}


def meaning(function, status):
    """libquorvane's meaning of a status of one of its functions."""
    p = lib.quorvane_status_text(function.encode(), status)
    return ffi.string(p).decode(errors="replace") if p != ffi.NULL else \
        f"undocumented status {status}"


def check_status(function, status):
    """Raises the family's exception when status is a failure of function."""
    cls = FAMILY.get(function)
    if cls is None:
        return status
    failed = status != 0 if function == "GetStationInfo" else status < 0
    if failed:
        text = meaning(function, status)
        raise cls(f"{function} returned {status}: {text}", status=status, meaning=text,
                  function=function)
    return status
