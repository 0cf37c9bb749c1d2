// Test helpers for real brokers: the ports of those started by scripts/test, independent
// subscribers written directly against libmosquitto and rabbitmq-c, a private RabbitMQ that a test
// can kill and restart on the same port (Mosquitto's is in tests/support), and the settings of a
// client of either. Shared by the broker suites and the fault tests.
#pragma once

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conn/mq/config.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace testing_mq {

using namespace std::chrono_literals;

// The port in the environment variable, or 0 after recording a failure that says how to start
// the brokers.
int BrokerPort(const char* envName);

struct Received {
  std::string topic;  // MQTT topic or AMQP routing key
  std::string payload;
  int qos = -1;             // MQTT
  std::string contentType;  // AMQP
  int deliveryMode = -1;    // AMQP
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::optional<Received> Next(std::chrono::milliseconds timeout) = 0;
};

// An MQTT client of the tests' own, independent of the driver's: libmosquitto with its own
// network thread, which connects again by itself (every second) after a loss. It subscribes to
// filter with QoS 1 at every connection and hands each message to onMessage on that thread.
// The constructor returns once the first subscription is confirmed, and throws when it is not
// within 10 s.
class MqttTestClient {
 public:
  struct Options {
    std::string clientId;  // empty: the library makes one
    bool cleanSession = true;
    int keepAlive = 60;  // seconds, at least 5
  };
  MqttTestClient(int port, const std::string& filter, Options opts,
                 std::function<void(Received)> onMessage);
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;
  // QoS 1; returns once the broker confirmed it, throws when it does not within 10 s.
  void Publish(const std::string& topic, const std::string& payload);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Subscribes with QoS 1, so a message published with QoS 1 would arrive with QoS 1.
class MqttSubscriber final : public Subscriber {
 public:
  MqttSubscriber(int port, const std::string& filter,
                 MqttTestClient::Options opts = MqttTestClient::Options{});
  std::optional<Received> Next(std::chrono::milliseconds timeout) override;
  void Publish(const std::string& topic, const std::string& payload) {
    cli_.Publish(topic, payload);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> received_;
  MqttTestClient cli_;  // last: its thread is gone before the queue
};

// An exclusive server-named queue bound to amq.topic with the binding key.
class AmqpSubscriber final : public Subscriber {
 public:
  AmqpSubscriber(int port, const std::string& bindingKey);
  ~AmqpSubscriber() override;
  std::optional<Received> Next(std::chrono::milliseconds timeout) override;

 private:
  amqp_connection_state_t conn_ = nullptr;
};

// Declares a topic exchange whose unroutable messages go on to amq.topic (where an
// AmqpSubscriber sees them), or deletes it; throws when the broker refuses.
void DeclareExchange(int port, const std::string& name);
void DeleteExchange(int port, const std::string& name);

// The shared helpers, named here too so that the broker suites use one namespace.
using testing_support::BrokerTLS;
using testing_support::FreePort;
using testing_support::Mosquitto;
using testing_support::MosquittoOptions;
using testing_support::PortOpen;
using testing_support::ReadFile;

// RabbitMQ of the test's own (node name, ports and data folder), guest/guest, as
// scripts/lib/brokers.sh starts it. Booting takes seconds.
class RabbitMQ {
 public:
  // With tls, also an AMQPS listener on tlsPort().
  explicit RabbitMQ(std::optional<BrokerTLS> tls = std::nullopt);
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // Starts it again on the same port and data folder after Kill; returns once it listens.
  void Start();
  // SIGKILL to the node and every process it started, as a crash would.
  void Kill();
  // SIGSTOP and SIGCONT to the node and every process it started.
  void Freeze();
  void Thaw();

 private:
  testing_support::TempDir dir_{"od-rabbitmq"};
  std::string node_;
  int port_ = 0;
  int distPort_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<testing_support::Process> proc_;
};

// The settings of a client of a test broker on the loopback port: MQTT with QoS 1, AMQP as
// guest to amq.topic.
inline mq::MQTTConfig LocalMqtt(int port) {
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Qos = 1;
  cfg.ConnectTimeout = 5;  // a loaded machine (sanitizers) can take seconds to connect
  return cfg;
}
inline mq::RabbitMQConfig LocalRabbit(int port) {
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Username = "guest";
  cfg.Password = "guest";
  cfg.Exchange = "amq.topic";
  return cfg;
}

// Records named events from any thread and waits for them.
class Events {
 public:
  void Add(std::string e);
  // Waits until at least n events were recorded; false on timeout.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<std::string> All();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace testing_mq
