// Lines that gRPC and the MQTT library write to logs of their own, routed into the structured
// log with the field "component" ("grpc", "mqtt") at a fitting level. The AMQP library has no
// log of its own: it reports everything through return values, which its client logs.
#pragma once

namespace logger {

// Installs the hooks; call once the default logger is set up. Idempotent.
void RouteLibraryLogs();

}  // namespace logger
