// The MQTT 3.1.1 client over Eclipse Paho. Every accepted message is kept until Paho confirms
// it (QoS 0: written to the socket; QoS 1: acknowledged): publishes made while the connection is
// down, and messages whose send failed with the connection, wait in a bounded offline buffer and
// go out in order after reconnection. Publish never waits for the network.
#pragma once

#include <chrono>

#include "conn/mq/client.h"
#include "conn/mq/config.h"

namespace mq {

// Tuning that is not part of the configuration file; tests shorten the intervals.
struct MQTTOptions {
  // Longest wait for a subscribe or unsubscribe outcome.
  std::chrono::milliseconds requestWait{30000};
  std::chrono::seconds minRetry{1};
  std::chrono::seconds maxRetry{600};
};

utils::Result<ClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts);

}  // namespace mq
