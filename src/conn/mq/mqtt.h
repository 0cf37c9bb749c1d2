// The MQTT 3.1.1 client over Eclipse Paho. Publishes made while the connection is down are
// kept in a bounded offline buffer and sent in order after reconnection.
#pragma once

#include <chrono>

#include "conn/mq/client.h"
#include "conn/mq/config.h"

namespace mq {

// Tuning that is not part of the configuration file; tests shorten the intervals.
struct MQTTOptions {
  // Longest wait of a publish for the hand-over to the network while connected; after it the
  // message stays queued and the publish counts it as buffered.
  std::chrono::milliseconds publishWait{10000};
  // Longest wait for a subscribe or unsubscribe outcome.
  std::chrono::milliseconds requestWait{30000};
  std::chrono::seconds minRetry{1};
  std::chrono::seconds maxRetry{600};
};

utils::Result<ClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts);

}  // namespace mq
