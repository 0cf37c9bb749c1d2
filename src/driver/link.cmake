# The platform link: connection and health check, the seven command streams, unary reports.
od_library(od_link client.cpp streams.cpp request_pool.cpp reports.cpp grpc/metadata.cpp)
target_link_libraries(od_link PUBLIC od_protocol od_utils od_json od_logger gRPC::grpc++
                                     fmt::fmt Threads::Threads)
target_link_libraries(od_link PUBLIC od_start_apply od_config od_scheduler od_tls od_frame_contracts od_mq)
od_headers(od_link client_internal.h link_stats.h)
