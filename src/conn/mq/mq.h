// The message-queue client interface. Messages are addressed by topic parts, which MQTT
// joins with "/" and AMQP with ".". Publish is safe from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace mq {

class MQ;

// Connection callbacks; called on the client's own task, never while the caller holds a lock
// of the client.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual utils::Status Connect(MQ& mq) = 0;
  virtual utils::Status Lost(MQ& mq) = 0;
};

// Topic (or routing key), that text split by splitN, payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual utils::Status Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                                int splitN, Handler handler) = 0;
  virtual utils::Status Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                                std::string_view payload) = 0;
  virtual utils::Status UnSubscription(const utils::Context& ctx,
                                       const std::vector<std::string>& topic) = 0;
};

}  // namespace mq
