# Point writing and driver log records.
od_library(od_points ${CMAKE_CURRENT_SOURCE_DIR}/points.cpp ${CMAKE_CURRENT_SOURCE_DIR}/logs.cpp
           ${CMAKE_CURRENT_SOURCE_DIR}/point_stats.cpp)
target_link_libraries(od_points PUBLIC od_frame_contracts od_mq od_convert od_numberx od_json od_logger
                                       od_utils fmt::fmt)
