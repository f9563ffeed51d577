"""Exceptions of the quorvane package.

A failing library status becomes a QuorvaneError (or the subclass of its
family) carrying the status and the header's meaning of it.
"""


class QuorvaneError(Exception):
    """A libquorvane call or a processing step failed.

    status   the library's status, or None for failures found by the package
    meaning  the header's meaning of the status (empty when status is None)
    function the library function that returned it, or None
    """

    def __init__(self, message, status=None, meaning="", function=None):
        super().__init__(message)
        self.status = status
        self.meaning = meaning
        self.function = function


class LegacyCalibrationError(QuorvaneError):
    """calibrate_l1a and the legacy calibration file readers."""


class CalibrationTableError(QuorvaneError):
    """The time-dependent path: a bad or conflicting calibration table, l1b_rad."""


class StrayLightError(QuorvaneError):
    """stray_light_corr, stray_light_lac, stray_light_gac; a scan lost by the window."""


class StationError(QuorvaneError):
    """GetStationInfo (its failures are positive statuses)."""


class SceneError(QuorvaneError):
    """A Level-1A scene that is missing, not a scene, or malformed."""


class BusyError(QuorvaneError):
    """A second scene was started on a service while one is in progress."""


_LEGACY = {
    -1: "file or attribute access (missing file, directory, not HDF4, truncated file or a "
        "damaged HDF4 block structure)",
    -2: "read or malformed file (an object missing, of another type or shape, a TDI_list entry "
        "outside 1..4, an unreadable Time field)",
    -3: "no time entry covers the scan",
    -4: "out of memory",
    -5: "invalid argument (nothing written)",
}

_STRAY = {
    -1: "npix outside the variant's range or gain_index outside 0..3 (nothing changed)",
    -2: "no scene of the chosen variant has been started (initial was never 1)",
}

_STATION = {
    2: "out of memory",
    6: "path NULL and $HRPT_STATION_IDENTIFICATION_FILE unset",
    7: "stat() failed",
    8: "length 0 or less (also FIFOs and devices, which are never opened)",
    9: "open failed",
    10: "fewer bytes read than the length (e.g. a directory)",
}

# function -> (exception class, {status: meaning}, which statuses fail)
STATUS = {
    "calibrate_l1a": (LegacyCalibrationError, _LEGACY, "negative"),
    "get_cal": (LegacyCalibrationError, _LEGACY, "negative"),
    "get_ref_time": (LegacyCalibrationError,
                     {-1: "a reference attribute is missing or unreadable"}, "negative"),
    "get_tindex": (LegacyCalibrationError,
                   {-2: "\"Time\" missing or one of its fields unreadable",
                    -3: "no entry covers the scan", -4: "out of memory"}, "negative"),
    "read_parm_data": (LegacyCalibrationError,
                       {-2: "a failed attach or read, a record outside the vdatas, a data set of "
                            "another type or shape, or a TDI_list entry outside 1..4"},
                       "negative"),
    "l1b_rad": (CalibrationTableError,
                {-5: "invalid argument: no table loaded, a gain code outside 0..3, side other "
                     "than 0 or 1, or a NULL array the call needs (nothing written)"},
                "negative"),
    "stray_light_corr": (StrayLightError, _STRAY, "negative"),
    "stray_light_lac": (StrayLightError, _STRAY, "negative"),
    "stray_light_gac": (StrayLightError, _STRAY, "negative"),
    "GetStationInfo": (StationError, _STATION, "nonzero"),
}


def meaning(function, status):
    entry = STATUS.get(function)
    if entry is None:
        return ""
    return entry[1].get(status, f"undocumented status {status}")


def check_status(function, status):
    """Raises the family's exception when status is a failure of function."""
    entry = STATUS.get(function)
    if entry is None:
        return status
    cls, table, rule = entry
    failed = status < 0 if rule == "negative" else status != 0
    if failed:
        text = table.get(status, f"undocumented status {status}")
        raise cls(f"{function} returned {status}: {text}", status=status, meaning=text,
                  function=function)
    return status
