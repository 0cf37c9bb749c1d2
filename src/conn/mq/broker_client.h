// Construction of the process's one broker client from the `mq` configuration section.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "conn/mq/config.h"
#include "conn/mq/mq.h"
#include "conn/mq/outbox.h"
#include "utils/error.h"

namespace mq {

// The client and its clean-up operation (call it once at shutdown; nothing is published after).
using BrokerClientAndCleanup = std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>;

// Chooses the client by cfg.Type compared in upper case ("MQTT" or "RABBIT"); any other type
// fails with "未知mq类型". Connects before returning; a failed first connection is returned.
utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> NewBrokerClient(
    const mq::Config& cfg);

// The outbox settings of the `mq.store` section; an unknown whenFull is an error.
utils::Result<OutboxOptions> OutboxSettings(const StoreConfig& cfg);

// The two clients, each connected before returning, with an outbox in memory only.
utils::Result<BrokerClientAndCleanup> NewMQTTClient(const mq::MQTTConfig& cfg);
utils::Result<BrokerClientAndCleanup> NewRabbitClient(const mq::RabbitMQConfig& cfg);

}  // namespace mq
