// Helpers of the fault tests: process resources and subscribers that ride through a broker
// outage. The brokers themselves (killed and restarted on the same port) are the shared
// testing_mq::Mosquitto and testing_mq::RabbitMQ.
#pragma once

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/mq/brokers.h"

namespace faults {

// Threads and open descriptors of this process (/proc/self).
struct Resources {
  int threads = 0;
  int fds = 0;
};
Resources Snapshot();
// What each open descriptor refers to, for telling which one was left open.
std::vector<std::string> OpenFiles();

// Persistent-session QoS 1 subscriber that reconnects by itself; collects distinct payloads.
class Collector {
 public:
  Collector(int port, const std::string& filter);
  ~Collector();
  std::size_t Count();
  bool Has(const std::string& payload);
  // Distinct payloads in the order of their first arrival.
  std::vector<std::string> FirstArrivals();
  // Waits until n distinct payloads arrived.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout);
  // Waits for the first payload that arrives after the call.
  bool WaitNew(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::vector<std::string> order_;
  std::uint64_t arrivals_ = 0;
  testing_mq::MqttTestClient cli_;  // last: its thread is gone before the records
};

// Collects distinct payloads from a durable queue bound to amq.topic, so messages routed
// while it reconnects wait for it; reconnects by itself after the broker comes back.
class AmqpCollector {
 public:
  AmqpCollector(int port, const std::string& queue, const std::string& bindingKey);
  ~AmqpCollector();
  std::size_t Count();
  bool Has(const std::string& payload);
  // Waits until every payload in want arrived; false on timeout.
  bool WaitAll(const std::vector<std::string>& want, std::chrono::milliseconds timeout);
  // Sessions so far that reached consuming; waits until there were n.
  bool WaitConnects(int n, std::chrono::milliseconds timeout);

 private:
  void run();
  bool session(amqp_connection_state_t conn);

  const int port_;
  const std::string queue_;
  const std::string bindingKey_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  int connects_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace faults
