// Mosquitto of the test's own on a loopback port: started, stopped, killed, frozen and started
// again on the same port, so a test can stage a broker outage.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace testing_support {

// A TLS listener of a test broker: its certificate and key, and the authority that signs
// client certificates (PEM files the broker's user can read).
struct BrokerTLS {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool requireClientCert = false;
};

struct MosquittoOptions {
  // With a user, anonymous clients are refused.
  std::string user;
  std::string password;
  // Sessions and queued messages are kept on disk (written on Stop and Save), so a persistent
  // subscriber's session survives a restart.
  bool persistent = false;
  int autosaveSeconds = 0;     // with persistent: also written every so many seconds
  int maxQueuedMessages = 0;   // per session; 0 keeps the broker's default
  bool queueQos0 = false;      // QoS 0 messages are queued for offline persistent sessions too
  std::vector<BrokerTLS> tls;  // TLS listeners beside the plain one, ports in tlsPort(i)

  // Saves every second, so a subscriber's session survives a kill soon after it subscribed.
  static MosquittoOptions Persistent() {
    MosquittoOptions o;
    o.persistent = true;
    o.autosaveSeconds = 1;
    o.maxQueuedMessages = 100000;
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
  // Starts it; throws with the broker's log when it does not listen within seconds.
  explicit Mosquitto(MosquittoOptions opts = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  int tlsPort(std::size_t i) const { return tlsPorts_.at(i); }
  // Starts it again on the same ports after Stop or Kill; returns once it listens.
  void Start();
  // SIGTERM: a clean end, which writes a persistent broker's state to disk.
  void Stop();
  // SIGKILL, as a crash would: what it had received but not written is gone.
  void Kill();
  // SIGSTOP and SIGCONT: a broker that hangs with its connections open, what a silently dead
  // network path looks like to its clients.
  void Freeze();
  void Thaw();
  // Writes the sessions and queued messages to disk now (SIGUSR1), and waits for it.
  void Save();
  std::string Log() const;

 private:
  TempDir dir_{"od-mosquitto"};
  int port_ = 0;
  std::vector<int> tlsPorts_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testing_support
