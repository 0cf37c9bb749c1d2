#include "conn/mq/client.h"

#include <algorithm>
#include <cctype>

#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"

namespace mq {

utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> NewMQ(
    const mq::Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  return utils::Error("未知mq类型");
}

}  // namespace mq
