// One HTTP listener on a thread of its own, shared by the status page and the profiling
// server: routes go on Routes(), then Bind and Serve; Stop ends serving and joins the thread.
//
// Slow clients cannot starve it: a whole request (line, headers, body) must arrive within
// Limits::request of the connection waiting for it, not only without an idle gap; at most
// Limits::connections are served at once, each on a thread of its own; and while a connection
// waits for a thread, the served connection that has waited longest for its request is closed,
// so that a quick request (the health check) is answered before anything slow.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/error.h"

namespace platform {

class HttpListener {
 public:
  struct Limits {
    std::size_t connections = 128;
    std::chrono::milliseconds request{2000};
    std::chrono::milliseconds write{2000};  // for each write of an answer
  };

  explicit HttpListener(Limits limits);
  HttpListener() : HttpListener(Limits{}) {}
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  httplib::Server& Routes();
  // Binds host:port, or any free port when port is 0; a second process on the port fails
  // instead of sharing it. The bound port, or why it failed.
  utils::Result<int> Bind(const std::string& host, int port);
  // Serves on a thread of its own; onEnded runs there when serving ends other than by Stop.
  utils::Status Serve(std::function<void()> onEnded);
  bool Serving() const { return thread_.joinable(); }
  // The port being served; 0 when not serving.
  int Port() const { return port_; }
  // Ends serving and joins the thread. Idempotent.
  void Stop();

  struct Connections;  // the served connections, shared with the server and its threads

 private:
  std::shared_ptr<Connections> conns_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // the accept loop has begun: stop() now takes effect
  bool ended_ = false;
  int bound_ = 0;
  std::atomic<int> port_{0};
};

}  // namespace platform
