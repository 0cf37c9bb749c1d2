// The MQTT 3.1.1 client over libmosquitto. Publish hands the message to the outbox and returns;
// the outbox keeps it until the broker confirms it (QoS 1: its PUBACK; QoS 0: written to the
// socket) and sends it again, in order, after a lost connection. A subscriber may therefore
// see a message twice after a reconnection. One thread of the client's own drives the
// connection: it connects, reads and writes, and connects again after a loss.
#pragma once

#include <chrono>
#include <memory>

#include "conn/mq/broker_client.h"
#include "conn/mq/config.h"

namespace mq {

// Tuning that is not part of the configuration file; tests shorten the intervals.
struct MQTTOptions {
  // Longest wait for a subscribe or unsubscribe outcome.
  std::chrono::milliseconds requestWait{30000};
  std::chrono::seconds minRetry{1};
  std::chrono::seconds maxRetry{kDefaultReconnectMaxSeconds};
  // A first connection that fails for a reason waiting may cure (no broker, a time-out) ends
  // the start instead of being tried again in the background. Refused credentials and TLS
  // failures always do.
  bool requireAtStart = false;
  // Memory only by default; NewBrokerClient sets it from `mq.store`. memoryMessages comes from
  // BufferSize; outbox.window (default 1,000) is also the library's in-flight window.
  OutboxOptions outbox;
  // Time of the reconnect pauses and of the outbox when it names none (null: the steady
  // clock); the connection's own time-outs run on real time.
  std::shared_ptr<utils::Clock> clock;
};

utils::Result<BrokerClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts);

}  // namespace mq
