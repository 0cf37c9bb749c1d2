// A loopback TCP relay in front of a broker. Cutting it looks to a client like a broker that
// went away (connections dropped, new ones refused); restoring it brings the broker back on
// the same port, while subscribers connected to the broker directly stay connected. Freezing it
// looks like a broker that stopped reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testing_mq {

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Drops every relayed connection and refuses new ones; returns once done.
  void Cut();
  // Stops relaying on the connections open now, leaving them open: to a client, a broker that
  // no longer reads. New connections are relayed. Returns once done.
  void Freeze();
  // Accepts again on the same port; returns once listening.
  void Restore();

 private:
  enum class Command { None, Cut, Freeze, Restore, Stop };
  void run();
  void listen();
  void command(Command c);
  void closeAll();

  const int target_;
  int port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> pairs_;   // client side, broker side
  std::vector<std::pair<int, int>> frozen_;  // open, not relayed
  std::atomic<int> accepted_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Command pending_ = Command::None;

  std::thread thread_;
};

}  // namespace testing_mq
