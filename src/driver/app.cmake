# The application object and its lifecycle; the profiling server.
od_library(od_app ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp)
target_link_libraries(od_app PUBLIC od_frame_contracts od_mq od_config od_logger od_library_logs
                                    od_points od_status od_platform od_utils fmt::fmt
                                    Threads::Threads)

od_library(od_pprof ${CMAKE_CURRENT_SOURCE_DIR}/pprof.cpp)
target_link_libraries(od_pprof PUBLIC od_logger fmt::fmt Threads::Threads PRIVATE od_http_bind)
# Debian ships cpp-httplib compiled, with its feature macros in pkg-config.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(OD_CPP_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
if(TARGET PkgConfig::OD_CPP_HTTPLIB)
  target_link_libraries(od_pprof PRIVATE PkgConfig::OD_CPP_HTTPLIB)
  target_compile_definitions(od_pprof PRIVATE OD_HAVE_HTTPLIB=1)
elseif(httplib_FOUND)
  target_link_libraries(od_pprof PRIVATE httplib::httplib)
  target_compile_definitions(od_pprof PRIVATE OD_HAVE_HTTPLIB=1)
endif()
