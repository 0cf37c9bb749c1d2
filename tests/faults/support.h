// Helpers of the fault tests: process resources, a broker that can be killed and restarted on
// the same port, and a subscriber that rides through the outage.
#pragma once

#include <mqtt/async_client.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace faults {

// Threads and open descriptors of this process (/proc/self).
struct Resources {
  int threads = 0;
  int fds = 0;
};
Resources Snapshot();
// What each open descriptor refers to, for telling which one was left open.
std::vector<std::string> OpenFiles();

int FreePort();
bool PortOpen(int port);

// A Mosquitto on a fixed loopback port that saves its sessions every second, so a subscriber's
// persistent session survives a kill.
class Mosquitto {
 public:
  Mosquitto();
  ~Mosquitto();
  int port() const { return port_; }
  void Start();
  void Kill();  // SIGKILL, as a crash would

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Persistent-session QoS 1 subscriber that reconnects by itself; collects distinct payloads.
class Collector {
 public:
  Collector(int port, const std::string& filter);
  ~Collector();
  std::size_t Count();
  bool Has(const std::string& payload);
  // Waits until n distinct payloads arrived.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout);
  // Waits for the first payload that arrives after the call.
  bool WaitNew(std::chrono::milliseconds timeout);

 private:
  mqtt::async_client cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace faults
