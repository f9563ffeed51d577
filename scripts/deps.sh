# Sourced by the set-up scripts: installs the Debian packages the build needs
# when any is missing.
quorvane_packages=(cmake g++ make pkg-config file
  libhdf4-alt-dev libgsl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libnetcdf-dev netcdf-bin libhdf5-dev libdeflate-dev libpng-dev parallel
  python3 python3-numpy python3-xarray python3-netcdf4 python3-cffi python3-pycparser
  python3-pytest python3-tqdm
  python3-satpy python3-pyresample python3-rasterio python3-dask python3-distributed gdal-bin
  python3-h5netcdf nco
  # valgrind: the long-run robustness test runs again under it, and leaves
  # the suite silently where it is missing.
  valgrind
  # Satpy's available_readers() imports every reader; one brings in
  # python3-ecmwflibs, which runs dpkg-architecture at import time without
  # depending on the package that has it.
  dpkg-dev)

quorvane_install_deps() {
  local extra=("$@") missing=() p
  for p in "${quorvane_packages[@]}" "${extra[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing Debian packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
