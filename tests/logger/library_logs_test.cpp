#include "logger/library_logs.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/log_capture.h"

namespace {

// gRPC's own lines arrive as records of the structured log, at their level, marked as gRPC's.
TEST(LibraryLogs, GrpcLinesBecomeRecordsAtTheirLevel) {
  logger::RouteLibraryLogs();
  logger::RouteLibraryLogs();  // a second call changes nothing
  gpr_log_verbosity_init();    // what gRPC's start-up does before anything logs
  testing_support::LogCapture logs;
  gpr_log("chttp2_transport.cc", 7, GPR_LOG_SEVERITY_ERROR, "transport %s", "closed");
  gpr_log("x.cc", 8, GPR_LOG_SEVERITY_INFO, "%s", "informed");
  const auto records = logs.Records();
  // Lines under gRPC's own threshold (errors unless GRPC_VERBOSITY says otherwise) never come.
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "transport closed");
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["component"], "grpc");
  EXPECT_EQ(records[0]["source"], "chttp2_transport.cc:7");
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i]["level"], "INFO");
}

#ifdef OD_WITH_PAHO
// Paho's trace: its severe lines are errors, its errors warnings; the failed timed wait it
// retries by itself at some starts ("Error 22 ...") is no warning of ours.
TEST(LibraryLogs, MqttLinesTakeTheirLevel) {
  const struct {
    bool severe;
    const char* line;
    logger::Level want;
  } cases[] = {
      {true, "Socket error 104 in connect", logger::Level::Error},
      {false, "Connect failed, more to try", logger::Level::Warn},
      {false, "Error 22 waiting for condition variable", logger::Level::Debug},
      {true, "Error 22 waiting for condition variable", logger::Level::Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::MqttLineLevel(c.severe, c.line), c.want) << c.line;
  }
}
#endif

}  // namespace
