#include "platform/http_listener.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <vector>

#include "platform/socket.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Every connection being served, and whether it waits for (part of) a request: only those may
// be closed to make room, never one whose answer is being made.
struct HttpListener::Connections {
  struct Entry {
    socket_t sock;
    bool waiting = true;
    Clock::time_point since;
  };

  explicit Connections(Limits l) : limits(l) {}

  std::list<Entry>::iterator Add(socket_t sock) {
    std::lock_guard lk(mu);
    if (closing) ShutdownSocket(static_cast<SocketHandle>(sock));
    return entries.insert(entries.end(), Entry{sock, true, Clock::now()});
  }
  bool Closing() {
    std::lock_guard lk(mu);
    return closing;
  }
  void Waiting(std::list<Entry>::iterator e, bool waiting) {
    std::lock_guard lk(mu);
    e->waiting = waiting;
    e->since = Clock::now();
  }
  // Removed before its socket is closed, so that Evict never reaches a closed or reused one.
  void Remove(std::list<Entry>::iterator e) {
    std::lock_guard lk(mu);
    entries.erase(e);
  }
  // Ends the wait of the connection that has waited longest for its request.
  void Evict() {
    std::lock_guard lk(mu);
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->waiting && (oldest == entries.end() || it->since < oldest->since)) oldest = it;
    }
    if (oldest == entries.end()) return;
    oldest->waiting = false;  // closed once
    ShutdownSocket(static_cast<SocketHandle>(oldest->sock));
  }

  // The listener stops: every wait for a request ends now, and so does every later one.
  void CloseAll() {
    std::lock_guard lk(mu);
    closing = true;
    for (auto& e : entries) {
      if (e.waiting) ShutdownSocket(static_cast<SocketHandle>(e.sock));
    }
  }

  const Limits limits;
  std::mutex mu;
  std::list<Entry> entries;
  bool closing = false;
};

namespace {

// Reads end at the deadline of the whole request, however the bytes trickle in.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::chrono::milliseconds writeLimit)
      : sock_(sock), writeLimit_(writeLimit) {}
  void SetDeadline(Clock::time_point t) { deadline_ = t; }

  bool is_readable() const override {
    return WaitSocket(static_cast<SocketHandle>(sock_), false, MsUntil(deadline_));
  }
  bool is_writable() const override {
    return WaitSocket(static_cast<SocketHandle>(sock_), true,
                      static_cast<int>(writeLimit_.count()));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    return httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  const socket_t sock_;
  const std::chrono::milliseconds writeLimit_;
  Clock::time_point deadline_ = Clock::now();
};

// The library's server with its connections served under our limits.
class Server final : public httplib::Server {
 public:
  explicit Server(std::shared_ptr<HttpListener::Connections> conns) : conns_(std::move(conns)) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    auto entry = conns_->Add(sock);
    DeadlineStream strm(sock, conns_->limits.write);
    bool closed = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !closed; --left) {
      conns_->Waiting(entry, true);
      if (conns_->Closing()) break;
      strm.SetDeadline(Clock::now() + conns_->limits.request);
      // Called once the request is read: from here on the connection is being answered.
      const bool ok = process_request(strm, left == 1, closed,
                                      [&](httplib::Request&) { conns_->Waiting(entry, false); });
      if (!ok) break;
    }
    conns_->Remove(entry);
    ShutdownSocket(static_cast<SocketHandle>(sock));
    httplib::detail::close_socket(sock);
    return true;
  }

  std::shared_ptr<HttpListener::Connections> conns_;
};

// A thread per connection up to the limit, started as connections need them and kept until
// shutdown, which joins them all. While a connection waits for a thread, the served connection
// that has waited longest for its request is closed, so the queue never waits on slow clients.
class Pool final : public httplib::TaskQueue {
  // Newer httplib versions answer whether the task was taken.
  using EnqueueResult =
      decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>{}));

 public:
  explicit Pool(std::shared_ptr<HttpListener::Connections> conns) : conns_(std::move(conns)) {}
  ~Pool() override { shutdown(); }

  EnqueueResult enqueue(std::function<void()> fn) override {
    bool full = false;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_) {
        if (threads_.size() < conns_->limits.connections) {
          threads_.emplace_back([this] { run(); });
        } else {
          full = true;
        }
      }
    }
    cv_.notify_one();
    if (full) conns_->Evict();
    if constexpr (!std::is_void_v<EnqueueResult>) return EnqueueResult(true);
  }

  // Runs what is queued, then joins every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      const bool backlog = jobs_.size() > idle_ && threads_.size() >= conns_->limits.connections;
      lk.unlock();
      if (backlog) conns_->Evict();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<HttpListener::Connections> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

HttpListener::HttpListener(Limits limits)
    : conns_(std::make_shared<Connections>(limits)), server_(std::make_unique<Server>(conns_)) {
  // Replaces the library's SO_REUSEPORT: a second process on the port must fail, not share it.
  server_->set_socket_options([](socket_t sock) {
    platform::SetExclusiveAddress(static_cast<platform::SocketHandle>(sock));
  });
  // Called by the accept loop once it runs; from then on stop() ends it.
  server_->new_task_queue = [this] {
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    cv_.notify_all();
    return new Pool(conns_);
  };
}

HttpListener::~HttpListener() { Stop(); }

httplib::Server& HttpListener::Routes() { return *server_; }

utils::Result<int> HttpListener::Bind(const std::string& host, int port) {
  errno = 0;
  const int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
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
      if (!server_->listen_after_bind() && onEnded) onEnded();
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
  server_->stop();
  conns_->CloseAll();  // the threads joined next wait for no client
  thread_.join();
  port_ = 0;
}

}  // namespace platform
