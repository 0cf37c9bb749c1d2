// Lines that gRPC and the MQTT library write to logs of their own, routed into the structured
// log with the field "component" ("grpc", "mqtt") at a fitting level. The AMQP library has no
// log of its own: it reports everything through return values, which its client logs.
#pragma once

#include <string_view>

#include "logger/logger.h"

namespace logger {

// The level of a line of the MQTT library's trace: its severe lines are errors, its errors
// warnings (its caller hears of them too), and "Error 22 waiting for condition variable" debug:
// the library's own timed wait refused a deadline it computed, an ordinary start's noise that
// it retries by itself.
Level MqttLineLevel(bool severe, std::string_view message);

// Installs the hooks; call once the default logger is set up. Idempotent.
void RouteLibraryLogs();

// Readies the MQTT library; whatever makes an MQTT client calls it first. From the first call
// on, the library records only its errors (its per-call trace is of no use here), and its
// process-wide state, with its two threads, stays up until the process ends. Idempotent.
void PrepareMqttLibrary();

}  // namespace logger
