// One HTTP listener on a thread of its own, shared by the status page and the profiling
// server: routes go on Routes(), then Bind and Serve; Stop ends serving and joins the thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/error.h"

namespace platform {

class HttpListener {
 public:
  // Makes the queue the connections' tasks run on, once the accept loop begins.
  using TaskQueueFactory = std::function<httplib::TaskQueue*()>;

  explicit HttpListener(TaskQueueFactory tasks);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  httplib::Server& Routes() { return server_; }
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

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // the accept loop has begun: stop() now takes effect
  bool ended_ = false;
  int bound_ = 0;
  std::atomic<int> port_{0};
};

}  // namespace platform
