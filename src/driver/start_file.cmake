# What the frame does with a start configuration, from the start stream or from a file.
od_library(od_start_apply ${CMAKE_CURRENT_SOURCE_DIR}/start_apply.cpp)
target_link_libraries(od_start_apply PUBLIC od_frame_contracts od_logger od_json od_utils fmt::fmt)

# The start configuration from a file instead of the platform (--start, start.file).
od_library(od_start_file ${CMAKE_CURRENT_SOURCE_DIR}/start_file.cpp)
target_link_libraries(od_start_file PUBLIC od_start_apply od_frame_contracts od_config od_logger od_json od_utils
                                           fmt::fmt Threads::Threads)
