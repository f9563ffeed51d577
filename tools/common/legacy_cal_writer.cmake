# Writer of legacy calibration files for tests and sample-file tools.
add_library(quorvane_legacy_cal_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/legacy_cal_writer.cpp)
target_include_directories(quorvane_legacy_cal_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvane_legacy_cal_writer PUBLIC quorvane_hdf4_writer)
set_target_properties(quorvane_legacy_cal_writer PROPERTIES POSITION_INDEPENDENT_CODE ON)
