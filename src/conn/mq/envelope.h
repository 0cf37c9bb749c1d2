// One message on its way to the broker.
#pragma once

#include <cstdint>
#include <string>

namespace mq {

// seq numbers messages in acceptance order; with a disk store it goes on rising across
// restarts.
struct Envelope {
  std::uint64_t seq = 0;
  std::string topic;     // MQTT topic or AMQP routing key
  std::string exchange;  // AMQP only
  std::string payload;
  std::int64_t acceptedMs = 0;  // wall clock, ms since the epoch

  std::size_t bytes() const { return topic.size() + exchange.size() + payload.size(); }
};

}  // namespace mq
