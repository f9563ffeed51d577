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

Datasets carry no coordinates of their own: Satpy makes their swath
(SwathDefinition) of the datasets latitude and longitude named in their
`coordinates`, so that Satpy's CF writer writes them as the swath and
its satpy_cf_nc reader reads them back as one.  The scan coordinate
(each scan's time) and the pixel coordinate stay in the file.
"""

import datetime
import json

import netCDF4
import xarray as xr
from satpy import CHUNK_SIZE
from satpy.readers.satpy_cf_nc import SatpyCFFileHandler

FILE_TYPE = "quorvane Level-1B product"
_DIMS = {"scan": "y", "pixel": "x"}
# Variables that are the swath (Satpy's coordinates of the others) and the
# dimension coordinates, which are no datasets.
_SWATH = ("longitude", "latitude")
_DIMENSION_COORDINATES = ("scan", "pixel")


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
            # Each variable's swath and ancillary variables, as named in the file.
            self._links = {}
            for name, var in nc.variables.items():
                names = var.ncattrs()
                coords = var.getncattr("coordinates").split() if "coordinates" in names else []
                ancillary = (var.getncattr("ancillary_variables").split()
                             if "ancillary_variables" in names else [])
                self._links[name] = ([c for c in _SWATH if c in coords and c != name], ancillary)
            # The per-scan quality flag belongs to every band, whether or not
            # the product lists it.
            if "scan_quality" in nc.variables:
                for name, var in nc.variables.items():
                    if "band_number" in var.ncattrs() and "scan_quality" not in self._links[name][1]:
                        self._links[name][1].append("scan_quality")
            self._scans = nc.dimensions["scan"].size
        self._times = (_time(attrs["time_coverage_start"]), _time(attrs["time_coverage_end"]))

    @property
    def start_time(self):
        return self._times[0]

    @property
    def end_time(self):
        return self._times[1]

    def available_datasets(self, configured_datasets=None):
        for available, ds_info in super().available_datasets(configured_datasets):
            name = ds_info.get("nc_store_name", ds_info.get("name"))
            if name in _DIMENSION_COORDINATES:
                continue
            if name in self._links:
                ds_info = dict(ds_info)
                coords, ancillary = self._links[name]
                if coords:
                    ds_info["coordinates"] = coords
                if ancillary:
                    ds_info["ancillary_variables"] = ancillary
            yield available, ds_info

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
        # Only the swath is a coordinate, and Satpy attaches it as the area.
        data = data.drop_vars(list(data.coords))
        data.encoding.pop("coordinates", None)
        data.attrs.update(attrs)
        if orbital is not None:
            data.attrs["orbital_parameters"] = orbital
        coords, ancillary = self._links.get(name, ([], []))
        if ancillary:
            data.attrs["ancillary_variables"] = list(ancillary)
        # One detector line a scan: the whole granule is EWA's one "scan".
        data.attrs["rows_per_scan"] = self._scans
        data = data.rename({k: v for k, v in _DIMS.items() if k in data.dims})
        return data.chunk({d: CHUNK_SIZE for d in data.dims})
