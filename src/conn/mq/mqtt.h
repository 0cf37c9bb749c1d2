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
  // Messages handed to the broker and not yet confirmed, at most (the outbox's window, which
  // this replaces). The library walks its list of them for every message sent and confirmed,
  // so the cost per message grows with it: 100 costs the least (bench/mqtt) and still carries
  // 100 messages per round trip, 100,000 a second at 1 ms.
  std::size_t inFlight = 100;
  // Memory only by default; NewBrokerClient sets it from `mq.store`. memoryMessages comes from
  // BufferSize, window from inFlight.
  OutboxOptions outbox;
  // Time of the reconnect pauses and of the outbox when it names none (null: the steady
  // clock); the connection's own time-outs run on real time.
  std::shared_ptr<utils::Clock> clock;
};

utils::Result<BrokerClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts);

}  // namespace mq
