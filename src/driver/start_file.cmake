# The start configuration from a file instead of the platform (--start, start.file).
od_library(od_start_file ${CMAKE_CURRENT_SOURCE_DIR}/start_file.cpp)
target_link_libraries(od_start_file PUBLIC od_frame_contracts od_config od_logger od_json od_utils
                                           fmt::fmt Threads::Threads)
