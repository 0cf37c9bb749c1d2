#include "conn/mq/broker_client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"

namespace mq {

utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> NewBrokerClient(
    const mq::Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type != "MQTT" && type != "RABBIT") return utils::Error("未知mq类型");
  auto outbox = OutboxSettings(cfg.Store);
  if (!outbox) return outbox.error();
  const std::chrono::seconds maxRetry(cfg.ReconnectMaxSeconds == 0 ? kDefaultReconnectMaxSeconds
                                                                   : cfg.ReconnectMaxSeconds);
  if (type == "MQTT") {
    MQTTOptions opts;
    opts.outbox = *outbox;
    opts.maxRetry = maxRetry;
    opts.requireAtStart = cfg.RequireAtStart;
    return NewMQTTClient(cfg.MQTT, opts);
  }
  RabbitOptions opts;
  opts.outbox = *outbox;
  opts.maxRetry = maxRetry;
  opts.requireAtStart = cfg.RequireAtStart;
  return NewRabbitClient(cfg.Rabbit, opts);
}

utils::Result<OutboxOptions> OutboxSettings(const StoreConfig& cfg) {
  OutboxOptions o;
  o.storePath = cfg.Path;
  o.maxBytes = static_cast<std::uint64_t>(cfg.MaxMB == 0 ? kDefaultStoreMaxMB : cfg.MaxMB) << 20;
  o.commitAfter = std::chrono::milliseconds(cfg.CommitAfterMs == 0 ? kDefaultStoreCommitAfterMs
                                                                   : cfg.CommitAfterMs);
  std::string when = cfg.WhenFull;
  std::transform(when.begin(), when.end(), when.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (when == "dropoldest" || when.empty()) {
    o.whenFull = WhenFull::DropOldest;
  } else if (when == "dropnewest") {
    o.whenFull = WhenFull::DropNewest;
  } else {
    return utils::Error(fmt::format(
        "mq.store.whenFull must be dropOldest or dropNewest, not \"{}\"", cfg.WhenFull));
  }
  return o;
}

}  // namespace mq
