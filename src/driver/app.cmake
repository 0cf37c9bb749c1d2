# The application object and its lifecycle; the profiling server.
od_library(od_app ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp)
target_link_libraries(od_app PUBLIC od_frame_contracts od_mq od_config od_logger od_library_logs
                                    od_points od_status od_platform od_utils fmt::fmt
                                    Threads::Threads)

od_library(od_pprof ${CMAKE_CURRENT_SOURCE_DIR}/pprof.cpp)
target_link_libraries(od_pprof PUBLIC od_logger fmt::fmt Threads::Threads)
if(TARGET od_http_listener)
  target_link_libraries(od_pprof PRIVATE od_http_listener)
endif()
