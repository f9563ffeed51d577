"""Python interface of libquorvane.

quorvane.lowlevel   one-to-one binding of every function of quorvane.h
quorvane.process    a Level-1A scene to the Level-1B product, in memory
quorvane.open_scene a Level-1A scene as an xarray.Dataset
quorvane.read_counts scans' counts of such a Dataset, a damaged block a SceneError
"""

from ._version import __version__  # written by the build from the project's one version

from .errors import (BusyError, CalibrationTableError, LegacyCalibrationError, QuorvaneError,
                     SceneError, StationError, StrayLightError)
from . import lowlevel, product
from .lowlevel import check_caltable
from .scene import open_scene, read_counts
from ._process import process

__all__ = ["process", "open_scene", "read_counts", "check_caltable", "lowlevel", "product",
           "QuorvaneError", "LegacyCalibrationError", "CalibrationTableError", "StrayLightError",
           "StationError", "SceneError", "BusyError"]
