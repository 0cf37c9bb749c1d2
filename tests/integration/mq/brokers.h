// Test helpers for real brokers: the ports of those started by scripts/test, independent
// subscribers written directly against Paho and rabbitmq-c, a private RabbitMQ that a test can
// kill and restart on the same port (Mosquitto's is in tests/support), and the settings of a
// client of either. Shared by the broker suites and the fault tests.
#pragma once

#include <amqp.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conn/mq/config.h"
#include "logger/library_logs.h"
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

// A member declared before a test's own Paho client, so that Paho records only its errors and
// keeps its process-wide state up from before that client is made.
struct PahoPrepared {
  PahoPrepared() { logger::PrepareMqttLibrary(); }
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::optional<Received> Next(std::chrono::milliseconds timeout) = 0;
};

// Subscribes with QoS 1, so a message published with QoS 1 would arrive with QoS 1.
class MqttSubscriber final : public Subscriber {
 public:
  MqttSubscriber(int port, const std::string& filter);
  ~MqttSubscriber() override;
  std::optional<Received> Next(std::chrono::milliseconds timeout) override;
  void Publish(const std::string& topic, const std::string& payload);

 private:
  PahoPrepared pahoPrepared_;
  mqtt::async_client cli_;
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
