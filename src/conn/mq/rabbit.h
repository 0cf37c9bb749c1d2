// The AMQP 0-9-1 client over rabbitmq-c. One connection, used under one lock; a background
// thread reads the socket (deliveries, confirms, heartbeats, broker closes) and reconnects
// after a loss. Publish hands the message to the outbox and returns; the outbox's thread
// publishes on a channel in confirm mode and a message leaves the outbox on the broker's ack.
#pragma once

#include <chrono>
#include <memory>

#include "conn/mq/broker_client.h"
#include "conn/mq/config.h"

namespace mq {

// Tuning that is not part of the configuration file; tests shorten the intervals.
struct RabbitOptions {
  std::chrono::seconds heartbeat{10};
  std::chrono::seconds timeout{30};  // connect, handshake and each broker round trip
  std::chrono::seconds minRetry{1};
  std::chrono::seconds maxRetry{kDefaultReconnectMaxSeconds};
  // As MQTTOptions::requireAtStart.
  bool requireAtStart = false;
  // A write to the broker that cannot be handed to the socket within this (the broker stopped
  // reading: resource alarm, frozen peer) fails, and the connection is replaced.
  std::chrono::milliseconds sendTimeout{30000};
  // Memory only by default; NewBrokerClient sets it from `mq.store`.
  OutboxOptions outbox;
  // Time of the heartbeat check, the reconnect pauses and the write limit, and of the outbox
  // when it names none (null: the steady clock).
  std::shared_ptr<utils::Clock> clock;
};

utils::Result<BrokerClientAndCleanup> NewRabbitClient(const RabbitMQConfig& cfg,
                                                      const RabbitOptions& opts);

}  // namespace mq
