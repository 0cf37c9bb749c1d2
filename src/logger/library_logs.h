// Lines that gRPC and the MQTT library write to logs of their own, routed into the structured
// log with the field "component" ("grpc", "mqtt") at a fitting level. The AMQP library has no
// log of its own: it reports everything through return values, which its client logs.
#pragma once

namespace logger {

// Installs the hooks; call once the default logger is set up. Idempotent.
void RouteLibraryLogs();

// The MQTT library otherwise records every call it makes into one process-wide ring buffer
// behind one lock, and frees that buffer without the lock when its last client goes while its
// threads still write (a leaked buffer, sometimes). Only its errors are of use: from the first
// call on, it records just those, and its process-wide state stays up until the process ends
// (its two threads with it), so that buffer is never freed under a writer. Whatever makes an
// MQTT client calls it first. Idempotent.
void PrepareMqttLibrary();

}  // namespace logger
