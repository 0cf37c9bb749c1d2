#include <MQTTAsync.h>

#include <mutex>
#include <string_view>

#include "logger/library_logs.h"
#include "logger/logger.h"

namespace logger {

namespace {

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

void PrepareMqttLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    MQTTAsync_setTraceCallback(FromMqtt);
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
