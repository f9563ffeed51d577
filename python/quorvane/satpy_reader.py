"""Satpy file handler of the reader `quorvane_l1a` (quorvane_satpy/etc/readers/quorvane_l1a.yaml).

A Level-1A scene becomes Satpy datasets through quorvane.process: the
processing core calibrates, corrects stray light and out-of-band response
and navigates, exactly as the program does, into a product file read
lazily; this module only names the product's variables as Satpy datasets.

    Scene(reader="quorvane_l1a", filenames=[scene], reader_kwargs={"cal": path})

reader_kwargs: cal (legacy calibration file) or caltable (calibration
table), exactly one; station; the process options edge_frac, bright_frac,
flag_dist, band6_factor (and the other options of quorvane.process).
"""

import datetime

import dask.array as da
import numpy as np
import xarray as xr
from satpy import CHUNK_SIZE
from satpy.readers.file_handlers import BaseFileHandler

from . import bands
from ._process import OPTIONS, process
from .scene import open_scene

GEO_NAMES = ("latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle",
             "sensor_zenith_angle", "sensor_azimuth_angle")
# Dataset name -> product variable.
_VARIABLES = {**{f"band{b}": f"radiance_band{b}" for b in range(1, 9)},
              **{name: name for name in GEO_NAMES}, "stray_light_flag": "stray_light_flag",
              # per scan; in products that flag scans
              "scan_quality": "scan_quality"}
# Scene attributes that name the platform and the instrument, first hit wins.
_PLATFORM_ATTRS = ("platform_name", "platform")
_SENSOR_ATTRS = ("sensor", "instrument")


def _scene_time(year, day, msec):
    return (datetime.datetime(year, 1, 1) + datetime.timedelta(days=day - 1, milliseconds=msec))


def _first_text(attrs, keys):
    for k in keys:
        v = attrs.get(k)
        if isinstance(v, str) and v.strip():
            return v.strip()
    return None


class L1AFileHandler(BaseFileHandler):
    """One Level-1A scene, processed on the first dataset asked for."""

    def __init__(self, filename, filename_info, filetype_info, cal=None, caltable=None,
                 station=None, **options):
        super().__init__(filename, filename_info, filetype_info)
        if (cal is None) == (caltable is None):
            raise ValueError("reader quorvane_l1a: give exactly one of reader_kwargs 'cal' "
                             "(legacy calibration file) and 'caltable' (calibration table)")
        unknown = set(options) - (set(OPTIONS) - {"out", "progress"})
        if unknown:
            raise TypeError(f"reader quorvane_l1a: unknown reader_kwargs: "
                            f"{', '.join(sorted(unknown))}")
        self._process_args = dict(cal=cal, caltable=caltable, station=station, **options)
        with open_scene(filename) as scene:
            attrs = dict(scene.attrs)
            self._shape = (scene.sizes["scan"], scene.sizes["pixel"])
        self._start = _scene_time(int(attrs["start_year"]), int(attrs["start_day"]),
                                  int(attrs["start_msec"]))
        self._end = _scene_time(int(attrs["end_year"]), int(attrs["end_day"]),
                                int(attrs["end_msec"]))
        self._platform = _first_text(attrs, _PLATFORM_ATTRS)
        sensor = _first_text(attrs, _SENSOR_ATTRS)
        self._sensor = sensor.lower() if sensor else filetype_info.get("sensor", "quorvane")
        self._product = None

    @property
    def start_time(self):
        return self._start

    @property
    def end_time(self):
        return self._end

    @property
    def sensor_names(self):
        return {self._sensor}

    def available_datasets(self, configured_datasets=None):
        for is_avail, ds_info in configured_datasets or []:
            file_type = ds_info.get("file_type")
            if isinstance(file_type, str):
                file_type = [file_type]
            if is_avail is not None or self.filetype_info["file_type"] not in (file_type or []):
                yield is_avail, ds_info
                continue
            band = ds_info.get("band_number")
            if band is not None:
                ds_info = dict(ds_info, wavelength=bands.wavelength(band))
            yield ds_info["name"] in _VARIABLES, ds_info

    def _processed(self):
        if self._product is None:
            self._product = process(self.filename, **self._process_args)
        return self._product

    def get_dataset(self, dataset_id, ds_info):
        name = dataset_id["name"]
        if name not in _VARIABLES or _VARIABLES[name] not in self._processed().variables:
            return None
        var = self._product[_VARIABLES[name]]
        # Read whole here, from the product file: dask tasks reading it
        # lazily hung Satpy's CF writer, both waiting on xarray's netCDF locks.
        values = var.values
        fill = var.attrs.get("_FillValue")
        if fill is not None:
            values = np.where(values == fill, np.float32(np.nan), values)
        data = da.from_array(values, chunks=(min(CHUNK_SIZE, values.shape[0]),) + values.shape[1:])
        attrs = {k: v for k, v in var.attrs.items()
                 if k not in ("_FillValue", "coordinates", "valid_min", "valid_max", "comment",
                              # the product's text forms, which Satpy wants as a dict and a list
                              "orbital_parameters", "ancillary_variables")}
        attrs.update(ds_info)
        attrs.update(start_time=self._start, end_time=self._end, sensor=self._sensor,
                     calibration_type=self._product.attrs["calibration_type"],
                     # one detector line a scan: the whole scene is EWA's one "scan"
                     rows_per_scan=var.shape[0])
        ancillary = var.attrs.get("ancillary_variables", "").split()
        if "band_number" in var.attrs and "scan_quality" in self._product.variables \
                and "scan_quality" not in ancillary:
            ancillary.append("scan_quality")
        ancillary = [a for a in ancillary if a in self._product.variables]
        if ancillary:
            attrs["ancillary_variables"] = ancillary
        if self._platform:
            attrs["platform_name"] = self._platform
        return xr.DataArray(data, dims=("y", "x")[:var.ndim], attrs=attrs, name=name)
