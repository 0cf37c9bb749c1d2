// The MQTT 3.1.1 client over Eclipse Paho. Publish hands the message to the outbox and returns;
// the outbox keeps it until Paho confirms it (QoS 1: the broker's PUBACK; QoS 0: written to the
// socket) and sends it again, in order, after a lost connection. A subscriber may therefore
// see a message twice after a reconnection.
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
  // BufferSize.
  OutboxOptions outbox;
  // Time of the reconnect pauses and of the outbox when it names none (null: the steady
  // clock); Paho times the rest.
  std::shared_ptr<utils::Clock> clock;
};

utils::Result<BrokerClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts);

}  // namespace mq
