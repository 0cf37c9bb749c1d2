// The message-queue client interface. Messages are addressed by topic parts, which MQTT
// joins with "/" and AMQP with ".". Publish is safe from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace mq {

class MQ;

// Context keys read by the AMQP client; the values are std::string. When the context holds no
// value under a key, the configured exchange or queue is used; a value of another type is an
// error.
inline const utils::ContextKey kExchangeKey{"exchange"};
inline const utils::ContextKey kQueueKey{"queue"};

// What the outbox holds now, and its running totals.
struct OutboxStats {
  std::uint64_t messages = 0;  // held: waiting, in flight and on disk only
  std::uint64_t bytes = 0;
  std::uint64_t memoryMessages = 0;  // of those, with their payload in memory
  std::uint64_t memoryBytes = 0;
  std::uint64_t diskMessages = 0;  // in the disk store (written, not yet confirmed)
  std::uint64_t diskBytes = 0;
  std::uint64_t pending = 0;  // handed to the client, confirmation outstanding
  double oldestAgeSeconds = 0;
  // Messages are in flight and the broker has confirmed none for this long (a frozen or
  // blocked broker); 0 when nothing is in flight.
  double unconfirmedSeconds = 0;
  std::uint64_t accepted = 0;   // since start
  std::uint64_t confirmed = 0;  // since start
  std::uint64_t dropped = 0;    // since start: whenFull, or refused by the client
  std::uint64_t resent = 0;     // offered again after a failure or a lost connection
};

// Running totals of a client, for metrics.
struct Stats {
  std::uint64_t published = 0;  // confirmed by the broker
  std::uint64_t buffered = 0;   // accepted into the outbox
  std::uint64_t dropped = 0;    // dropped by the outbox
  OutboxStats outbox = {};
};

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

// The cause Publish fails with when the outbox is full and mq.store.whenFull is dropNewest: the
// drop is counted and logged once per episode by the outbox, so callers need not say it again.
inline constexpr const char* kDroppedWhenFull = "outbox full: message dropped";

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
  virtual mq::Stats GetStats() const { return {}; }
  // What joins the topic parts: '/' on MQTT, '.' on AMQP.
  virtual char TopicSeparator() const { return '/'; }
  // Blocks until what was published before the call is in the disk store or confirmed by the
  // broker (publishing itself does not wait for the disk), or the timeout passes; true when it
  // is. True at once without a disk store.
  virtual bool Flush(std::chrono::milliseconds timeout) {
    (void)timeout;
    return true;
  }
  // The time by which the client's clean-up must be done: its waits on the broker (the
  // disconnect's) are cut to what is left then. Called before the clean-up by a stop that has
  // a time limit; without it the waits keep their own limits. A time of the steady clock: the
  // waits on the broker are real.
  virtual void CloseBy(utils::TimePoint deadline) { (void)deadline; }
};

}  // namespace mq
