"""Python interface of libquorvane.

quorvane.lowlevel   one-to-one binding of every function of quorvane.h
quorvane.process    a Level-1A scene to the Level-1B product, through the
                    processing core (libquorvane_l1b), opened lazily
quorvane.open_scene a Level-1A scene as an xarray.Dataset, read through the core
quorvane.read_counts scans' counts of such a Dataset, a damaged block a SceneError
"""

from ._version import __version__  # written by the build from the project's one version

from .errors import (BandTableError, BusyError, CalibrationTableError, CancelledError,
                     FlaggedSceneError, LegacyCalibrationError, LibraryError, NoUsableScanError,
                     OptionError, OutputError, QuorvaneError, SceneError, StationError,
                     StrayLightError)
from . import lowlevel
from .lowlevel import check_caltable
from .scene import open_scene, read_counts
from ._process import process

__all__ = ["process", "open_scene", "read_counts", "check_caltable", "lowlevel",
           "QuorvaneError", "OptionError", "SceneError", "LegacyCalibrationError",
           "CalibrationTableError", "StationError", "OutputError", "LibraryError",
           "StrayLightError", "BandTableError", "NoUsableScanError", "FlaggedSceneError",
           "CancelledError", "BusyError"]
