// Test helpers for real brokers: the ports of those started by scripts/test, independent
// subscribers written directly against Paho and rabbitmq-c, and private brokers that a test
// can kill and restart on the same port. Shared by the broker suites and the fault tests.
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

// Subscribes with QoS 1, so a message published with QoS 1 would arrive with QoS 1.
class MqttSubscriber final : public Subscriber {
 public:
  MqttSubscriber(int port, const std::string& filter);
  ~MqttSubscriber() override;
  std::optional<Received> Next(std::chrono::milliseconds timeout) override;
  void Publish(const std::string& topic, const std::string& payload);

 private:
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

// Mosquitto on a fixed loopback port of the test's own. With a user it refuses anonymous
// clients; persistent saves sessions every second, so a subscriber's session survives a kill.
// A TLS listener of a test broker: its certificate and key, and the authority that signs
// client certificates (PEM files the broker's user can read).
struct BrokerTLS {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool requireClientCert = false;
};

struct MosquittoOptions {
  std::string user;
  std::string password;
  bool persistent = false;
  std::vector<BrokerTLS> tls;  // TLS listeners beside the plain one, ports in tlsPort(i)

  static MosquittoOptions Persistent() {
    MosquittoOptions o;
    o.persistent = true;
    return o;
  }
  static MosquittoOptions WithUser(std::string user, std::string password) {
    MosquittoOptions o;
    o.user = std::move(user);
    o.password = std::move(password);
    return o;
  }
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions opts = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;
  int port() const { return port_; }
  int tlsPort(std::size_t i) const { return tlsPorts_.at(i); }
  // Starts it again on the same port after Kill; returns once it listens.
  void Start();
  void Kill();  // SIGKILL, as a crash would
  // SIGSTOP and SIGCONT: a broker that hangs with its connections open.
  void Freeze();
  void Thaw();

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::vector<int> tlsPorts_;
  int pid_ = -1;
};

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
  std::filesystem::path dir_;
  std::string node_;
  int port_ = 0;
  int distPort_ = 0;
  int tlsPort_ = 0;
  int pid_ = -1;
};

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

// A free loopback port (nothing listens on it when this returns).
int FreePort();
// Something accepts connections on the loopback port.
bool PortOpen(int port);

// Sets the default logger to write JSON records at debug level to a fresh file.
std::filesystem::path LogToTempFile();
std::string ReadFile(const std::filesystem::path& p);

}  // namespace testing_mq
