// The whole chain as separate processes on loopback: the driver binary, the platform stand-in
// behind its HTTP interface, the brokers, and the simulation file the driver watches.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brokers.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

using testing_support::Process;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A file of the source tree (examples/, etc/).
fs::path SourceFile(const std::string& relative);

// platform-sim as a process, with its HTTP interface.
class Platform {
 public:
  // grpcPort 0 picks a free port; Restart keeps the one chosen.
  Platform(fs::path startFile, fs::path dir, int grpcPort = 0);
  void Stop();
  void Start();
  int GrpcPort() const { return grpcPort_; }
  int HttpPort() const { return httpPort_; }

  struct Answer {
    int status = 0;  // HTTP status; 0 when the request failed
    std::string body;
  };
  Answer Post(const std::string& path, const std::string& body, int timeoutS = 30);
  Answer Get(const std::string& path);
  // Waits until every stream kind has an open stream.
  bool WaitStreamsOpen(std::chrono::milliseconds timeout);

 private:
  fs::path startFile_;
  fs::path dir_;
  int grpcPort_ = 0;
  int httpPort_ = 0;
  int runs_ = 0;
  std::unique_ptr<Process> proc_;
};

// Messages received by a subscriber, collected by a thread of their own.
class Inbox {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    Json json;  // the parsed payload (null when it is not JSON)
    std::chrono::steady_clock::time_point at;
  };
  // next: one message, or nullopt after waiting a short while; called on the inbox's thread.
  explicit Inbox(std::function<std::optional<testing_mq::Received>()> next);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  std::size_t Size();
  std::vector<Message> Since(std::size_t from);
  // The first message at index `from` or later that satisfies pred, waiting for it.
  std::optional<Message> WaitFor(std::size_t from, const std::function<bool(const Message&)>& pred,
                                 std::chrono::milliseconds timeout);

 private:
  std::function<std::optional<testing_mq::Received>()> next_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::jthread thread_;
};

// A Mosquitto that keeps sessions and queued messages, QoS 0 ones too, on disk across restarts
// on the same port, so a persistent subscriber misses nothing while the broker is away.
testing_support::MosquittoOptions KeepsSessions();

// An MQTT subscriber with a persistent session (clean session off, QoS 1) that reconnects by
// itself.
class PersistentSubscriber {
 public:
  PersistentSubscriber(int port, const std::string& filter);
  ~PersistentSubscriber();
  std::optional<testing_mq::Received> Next(std::chrono::milliseconds timeout);

 private:
  testing_mq::MqttSubscriber sub_;
};

// Waits until the log another process writes satisfies pred, reading it again on each poll.
bool WaitLog(const std::function<std::string()>& read,
             const std::function<bool(const std::string& log)>& pred,
             std::chrono::milliseconds timeout);

// The JSON records of a log, in order (lines that are not JSON are skipped).
std::vector<Json> Records(const std::string& log);

// What the driver's configuration file says about the broker.
struct BrokerSetting {
  std::string type;  // "mqtt" or "rabbit"
  int port = 0;
  int qos = 0;        // mq.mqtt.qos
  int keepAlive = 5;  // mq.mqtt.keepAlive, seconds
};

// One run of the driver binary with a configuration folder of its own.
class Driver {
 public:
  // wrap: a command the driver's command line is handed to (it ends with exec "$@").
  Driver(const fs::path& dir, const std::string& project, int grpcPort, BrokerSetting broker,
         const fs::path& simFile, std::vector<std::string> env = {},
         std::vector<std::string> wrap = {});
  ~Driver();
  // SIGTERM and the exit status (nullopt when it did not end in 30 s).
  std::optional<int> Terminate();
  bool Running() { return proc_->Running(); }
  // The exit's wait status, or nullopt when it did not end within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return proc_->Wait(timeout); }
  // As a crash would (kill -9).
  void Kill() { proc_->Kill(); }
  int Pid() const { return proc_->pid(); }
  std::string Log() const { return proc_->Output(); }

 private:
  std::unique_ptr<Process> proc_;
};

}  // namespace e2e
