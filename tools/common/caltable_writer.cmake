# Calibration-table writer for the time-dependent calibration path: test
# fixtures and sample tables.
add_library(quorvane_caltable_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/caltable_writer.cpp)
target_include_directories(quorvane_caltable_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvane_caltable_writer PUBLIC quorvane_hdf4_writer PRIVATE quorvane_warnings quorvane_sanitizers)
set_target_properties(quorvane_caltable_writer PROPERTIES POSITION_INDEPENDENT_CODE ON)
