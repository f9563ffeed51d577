"""Largest relative error of each float variable of a lossy product
against the lossless one: |lossy - exact| / |exact| over the values where
the exact one is finite and not zero.
    python3 bench/product_error.py LOSSLESS.nc LOSSY.nc
One line per variable: name, recorded bits, largest relative error."""
import sys

import netCDF4
import numpy as np


def main(exact_path, lossy_path):
    with netCDF4.Dataset(exact_path) as exact, netCDF4.Dataset(lossy_path) as lossy:
        for name, var in exact.variables.items():
            if var.dtype != np.float32:
                continue
            lv = lossy.variables[name]
            lv.set_auto_mask(False)
            var.set_auto_mask(False)
            a = np.asarray(var[...], dtype=np.float64)
            b = np.asarray(lv[...], dtype=np.float64)
            ok = np.isfinite(a) & (a != 0)
            if hasattr(var, "_FillValue"):
                ok &= a != float(var._FillValue)
            worst = float(np.max(np.abs(b[ok] - a[ok]) / np.abs(a[ok]))) if ok.any() else 0.0
            bits = getattr(lv, "_QuantizeBitRoundNumberOfSignificantBits", 0)
            print(f"{name:24s} {bits:3d} {worst:.3e}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
