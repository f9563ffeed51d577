# FindHDF4
# --------
# Finds the HDF4 library built without its embedded netCDF interface
# (Debian's libhdf4-alt-dev: libmfhdfalt, libdfalt, headers in include/hdf).
#
# Imported targets:  HDF4::mfhdf (SD interface, links HDF4::df), HDF4::df
# Variables:         HDF4_FOUND, HDF4_INCLUDE_DIR, HDF4_MFHDF_LIBRARY, HDF4_DF_LIBRARY

find_path(HDF4_INCLUDE_DIR mfhdf.h PATH_SUFFIXES hdf)
find_library(HDF4_MFHDF_LIBRARY NAMES mfhdfalt mfhdf)
find_library(HDF4_DF_LIBRARY NAMES dfalt df)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF4
  REQUIRED_VARS HDF4_MFHDF_LIBRARY HDF4_DF_LIBRARY HDF4_INCLUDE_DIR)

if(HDF4_FOUND)
  if(NOT TARGET HDF4::df)
    add_library(HDF4::df UNKNOWN IMPORTED)
    set_target_properties(HDF4::df PROPERTIES
      IMPORTED_LOCATION "${HDF4_DF_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${HDF4_INCLUDE_DIR}")
  endif()
  if(NOT TARGET HDF4::mfhdf)
    add_library(HDF4::mfhdf UNKNOWN IMPORTED)
    set_target_properties(HDF4::mfhdf PROPERTIES
      IMPORTED_LOCATION "${HDF4_MFHDF_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${HDF4_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES HDF4::df)
  endif()
endif()
mark_as_advanced(HDF4_INCLUDE_DIR HDF4_MFHDF_LIBRARY HDF4_DF_LIBRARY)
