# Viewing geometry in double precision (sensor frame, scan-path coefficients,
# exact line-of-sight intersection) for the navigation tests and the synthetic
# scene.  Never installed.
add_library(quorvane_scan_geometry STATIC ${CMAKE_CURRENT_LIST_DIR}/scan_geometry.cpp)
target_include_directories(quorvane_scan_geometry PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(quorvane_scan_geometry PRIVATE -Wfloat-conversion)
target_link_libraries(quorvane_scan_geometry PRIVATE quorvane_warnings quorvane_sanitizers)
set_target_properties(quorvane_scan_geometry PROPERTIES POSITION_INDEPENDENT_CODE ON)
