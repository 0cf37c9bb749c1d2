#include "platform/http_listener.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/socket.h"

namespace platform {

HttpListener::HttpListener(TaskQueueFactory tasks) {
  // Replaces the library's SO_REUSEPORT: a second process on the port must fail, not share it.
  server_.set_socket_options([](socket_t sock) {
    platform::SetExclusiveAddress(static_cast<platform::SocketHandle>(sock));
  });
  // Called by the accept loop once it runs; from then on stop() ends it.
  server_.new_task_queue = [this, tasks = std::move(tasks)] {
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    cv_.notify_all();
    return tasks();
  };
}

HttpListener::~HttpListener() { Stop(); }

utils::Result<int> HttpListener::Bind(const std::string& host, int port) {
  errno = 0;
  const int bound =
      port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    bound_ = bound;
    return bound;
  }
  const int err = errno;
  return utils::Error(err != 0 ? std::strerror(err) : "bind failed");
}

utils::Status HttpListener::Serve(std::function<void()> onEnded) {
  port_ = bound_;
  try {
    thread_ = std::thread([this, onEnded = std::move(onEnded)] {
      if (!server_.listen_after_bind() && onEnded) onEnded();
      {
        std::lock_guard lk(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    port_ = 0;
    return utils::Error(e.what());
  }
  return {};
}

void HttpListener::Stop() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ || ended_; });
  }
  server_.stop();
  thread_.join();
  port_ = 0;
}

}  // namespace platform
