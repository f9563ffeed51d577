"""Satpy file handler of the reader `quorvane_l1b` (etc/readers/quorvane_l1b.yaml).

    Scene(reader="quorvane_l1b", filenames=[product])

It reads files alone and imports neither quorvane nor libquorvane, so
products can be read where the library is not installed or cannot load.

The product is a CF file, so Satpy's own CF file handler reads it; this
class adds what that handler takes from Satpy's file names or dimension
names: start and end time from time_coverage_start/end, the dimensions
scan and pixel as Satpy's y and x, and the satellite position at the
middle scan as the numbers of `orbital_parameters` (the product names the
per-scan variables that hold them).
"""

import datetime
import json

import netCDF4
import xarray as xr
from satpy import CHUNK_SIZE
from satpy.readers.satpy_cf_nc import SatpyCFFileHandler

FILE_TYPE = "quorvane Level-1B product"
_DIMS = {"scan": "y", "pixel": "x"}


def _time(text):
    # time_coverage_*: YYYY-MM-DDTHH:MM:SS.sssZ
    return datetime.datetime.strptime(text.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f")


class L1BFileHandler(SatpyCFFileHandler):
    """A product of `quorvane process` as Satpy datasets."""

    def __init__(self, filename, filename_info, filetype_info, **kwargs):
        super().__init__(filename, filename_info, filetype_info, **kwargs)
        # netCDF4 rather than xarray: a Level-1A scene, the likeliest wrong
        # file, has variables xarray refuses to open.
        with netCDF4.Dataset(filename) as nc:
            attrs = {k: nc.getncattr(k) for k in nc.ncattrs()}
        if attrs.get("quorvane_file_type") != FILE_TYPE:
            raise ValueError(f"{filename}: not a quorvane Level-1B product")
        self._times = (_time(attrs["time_coverage_start"]), _time(attrs["time_coverage_end"]))

    @property
    def start_time(self):
        return self._times[0]

    @property
    def end_time(self):
        return self._times[1]

    def get_dataset(self, ds_id, ds_info):
        # Each variable is read whole here, then handed on in dask chunks.
        # Read lazily, its chunks would be read from the file while Satpy's
        # CF writer writes another netCDF file in other dask threads, and
        # this xarray's locks for the two can deadlock (seen with the CF
        # writer after a resample).  A product's variable is 4 bytes a pixel.
        with xr.open_dataset(self.filename) as nc:
            name = ds_info.get("nc_store_name", ds_id["name"])
            data = nc[ds_info.get("file_key", name)].load()
            attrs = dict(nc.attrs)
            orbital = data.attrs.get("orbital_parameters")
            if orbital is not None:
                mid = nc.sizes["scan"] // 2
                orbital = {key: float(nc[var].values[mid]) for key, var in json.loads(orbital).items()}
        if name != ds_id["name"]:
            data = data.rename(ds_id["name"])
        data.attrs.update(attrs)
        if orbital is not None:
            data.attrs["orbital_parameters"] = orbital
        data = data.rename({k: v for k, v in _DIMS.items() if k in data.dims})
        return data.chunk({d: CHUNK_SIZE for d in data.dims})
