# Configuration loading: flags, environment, the YAML file and built-in defaults.
od_library(od_config ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp)
target_link_libraries(od_config PUBLIC od_mq od_logger od_platform od_utils fmt::fmt
                                PRIVATE od_tls yaml-cpp CLI11::CLI11)
