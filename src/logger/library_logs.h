// Lines that gRPC writes to a log of its own, routed into the structured log with the field
// "component" ("grpc") at a fitting level. The MQTT client routes libmosquitto's lines itself;
// the AMQP library has no log of its own: it reports everything through return values, which
// its client logs. The Paho part below is for the programs that still use Paho (the scale
// benchmark's raw publisher): built only where Paho is installed, in a file of its own
// (paho/paho_logs.cpp) that the driver never pulls in.
#pragma once

#include <string_view>

#include "logger/logger.h"

namespace logger {

// The level of a line of Paho's trace: its severe lines are errors, its errors
// warnings (its caller hears of them too), and "Error 22 waiting for condition variable" debug:
// the library's own timed wait refused a deadline it computed, an ordinary start's noise that
// it retries by itself.
Level MqttLineLevel(bool severe, std::string_view message);

// Installs the hooks; call once the default logger is set up. Idempotent.
void RouteLibraryLogs();

// Readies Paho; whatever makes a Paho client calls it first. From the first call on, Paho
// records only its errors (its per-call trace is of no use here), routed into the log with the
// component "mqtt", and its process-wide state, with its two threads, stays up until the
// process ends. Idempotent.
void PrepareMqttLibrary();

}  // namespace logger
