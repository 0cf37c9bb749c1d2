#include "logger/library_logs.h"

#include <MQTTAsync.h>
#ifdef OD_PLATFORM_LINK
#include <grpc/support/log.h>
#endif

#include <mutex>
#include <string_view>

#include "logger/logger.h"

namespace logger {

namespace {

#ifdef OD_PLATFORM_LINK
void FromGrpc(gpr_log_func_args* args) {
  Level level = Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::Info;
  const std::string_view file = args->file ? args->file : "";
  Default()
      ->WithField("component", "grpc", "source",
                  std::string(file) + ":" + std::to_string(args->line))
      .Write(level, args->message ? args->message : "");
}
#endif

void FromMqtt(enum MQTTASYNC_TRACE_LEVELS traceLevel, char* message) {
  // Only failures are asked for (below).
  const std::string_view text = message ? message : "";
  const Level level = MqttLineLevel(traceLevel >= MQTTASYNC_TRACE_SEVERE, text);
  if (Default()->Enabled(level)) Default()->WithField("component", "mqtt").Write(level, text);
}

}  // namespace

Level MqttLineLevel(bool severe, std::string_view message) {
  if (severe) return Level::Error;
  if (message.rfind("Error 22 waiting for condition variable", 0) == 0) return Level::Debug;
  return Level::Warn;
}

void RouteLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef OD_PLATFORM_LINK
    gpr_set_log_function(FromGrpc);
#endif
    PrepareMqttLibrary();
    MQTTAsync_setTraceCallback(FromMqtt);
  });
}

void PrepareMqttLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    // The library sets up its process-wide state with its first client and tears it down with
    // its last, freeing its trace buffer without the lock its threads write under: a line
    // written just then makes a fresh buffer that the next first client loses. One client that
    // never connects and lives as long as the process keeps that state up from here on. Were
    // it not made (no memory), only that race would be back.
    static MQTTAsync keeper = nullptr;
    MQTTAsync_create(&keeper, "tcp://127.0.0.1:1883", "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  });
}

}  // namespace logger
