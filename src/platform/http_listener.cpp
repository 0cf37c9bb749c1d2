#include "platform/http_listener.h"

// Not boost/asio.hpp: Boost 1.74's coroutine header it pulls in does not compile with GCC 12.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/socket.h"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Answers on one connection before it is closed: no client keeps one connection for ever.
constexpr int kRequestsPerConnection = 100;

std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

// Runs jobs on up to `max` threads, started while jobs wait for a free one; Join runs what is
// queued, then joins them all.
class Workers {
 public:
  explicit Workers(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~Workers() { Join(); }

  void Run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > threads_.size() - busy_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {  // nobody would ever take it: run it here
          auto fn = std::move(jobs_.back());
          jobs_.pop_back();
          lk.unlock();
          fn();
          return;
        }
      }
    }
    lk.unlock();
    cv_.notify_one();
  }

  void Join() {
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
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      --busy_;
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

struct Route {
  std::string method;
  std::string path;  // without the '*' of a prefix
  bool prefix = false;
  HttpHandler handler;
};

class Conn;

}  // namespace

struct HttpListener::Impl {
  explicit Impl(Limits l) : limits(l), workers(l.workers) {}

  // The route for path and method; null with `known` set when only other methods have one.
  // A whole path is matched before any prefix, a longer prefix before a shorter one.
  const Route* Find(const std::string& method, const std::string& path, bool& known) const {
    const std::string m = method == "HEAD" ? std::string("GET") : method;
    known = false;
    for (const auto& r : routes) {
      if (r.prefix || r.path != path) continue;
      known = true;
      if (r.method == m) return &r;
    }
    if (known) return nullptr;
    const Route* found = nullptr;
    std::size_t best = 0;
    for (const auto& r : routes) {
      if (!r.prefix || !path.starts_with(r.path) || (known && r.path.size() < best)) continue;
      if (!known || r.path.size() > best) found = nullptr;
      known = true;
      best = r.path.size();
      if (found == nullptr && r.method == m) found = &r;
    }
    return found;
  }

  void Accept();
  void EvictFor(const Conn* newcomer);
  void Shut();

  const Limits limits;
  std::vector<Route> routes;
  // Before the I/O context: a connection still held by a handler it destroys leaves this list.
  std::list<Conn*> conns;  // the listener's thread only
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  bool stopping = false;  // the listener's thread only
  bool failed = false;    // serving ended other than by Stop
  Workers workers;
  std::thread thread;
  int bound = 0;
  std::atomic<int> port{0};
};

namespace {

// One client connection, on the listener's thread except for its handler's call.
class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpListener::Impl& l, tcp::socket s) : l_(l), stream_(std::move(s)) {
    self_ = l_.conns.insert(l_.conns.end(), this);
  }
  ~Conn() { l_.conns.erase(self_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Start() { readRequest(); }

  // Waiting for (the rest of) a request, and since when: only such a connection is closed to
  // make room or at the stop, never one whose answer is being made.
  bool Waiting() const { return waiting_; }
  Clock::time_point Since() const { return since_; }
  bool Closed() const { return closed_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    waiting_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void readRequest() {
    if (l_.stopping || closed_ || ++requests_ > kRequestsPerConnection) return Close();
    waiting_ = true;
    since_ = Clock::now();
    parser_.emplace();
    parser_->body_limit(l_.limits.body);
    // The whole request within the limit, however its bytes trickle in.
    stream_.expires_after(l_.limits.request);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    waiting_ = false;
    if (closed_) return;
    if (ec) {
      if (ec == http::error::body_limit) return fail(413, "request too large\n");
      if (ec == http::error::header_limit) return fail(431, "request too large\n");
      if (ec == http::error::bad_version) return fail(505, "HTTP/1.x only\n");
      // A bad request gets its answer; a client that went, or did not finish in time, none.
      if (ec.category() == make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message &&
          ec != http::error::short_read) {
        return fail(400, "bad request\n");
      }
      return Close();
    }
    const auto& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) return fail(505, "HTTP/1.x only\n");
    HttpRequest r;
    r.method = Text(req.method_string());
    const std::string target = Text(req.target());
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = req.body();
    keepAlive_ = req.keep_alive();
    head_ = r.method == "HEAD";
    version_ = req.version();
    parser_.reset();

    bool known = false;
    const Route* route = l_.Find(r.method, r.path, known);
    if (route == nullptr) {
      HttpResponse res;
      res.status = known ? 405 : 404;
      res.body = known ? "method not allowed\n" : "not found\n";
      return answer(std::move(res));
    }
    // The handler on a worker, the answer back on the listener's thread; until it is posted the
    // work guard keeps the listener's thread serving.
    l_.workers.Run([self = shared_from_this(), route, r = std::move(r),
                    work = asio::make_work_guard(l_.io)]() mutable {
      HttpResponse res;
      try {
        route->handler(r, res);
      } catch (const std::exception& e) {
        res = HttpResponse{};
        res.status = 500;
        res.body = std::string(e.what()) + "\n";
      } catch (...) {
        res = HttpResponse{};
        res.status = 500;
      }
      auto& io = self->l_.io;
      asio::post(io, [self = std::move(self), res = std::move(res)]() mutable {
        self->answer(std::move(res));
      });
    });
  }

  void fail(int status, const char* text) {
    keepAlive_ = false;
    head_ = false;
    HttpResponse res;
    res.status = status;
    res.body = text;
    answer(std::move(res));
  }

  void answer(HttpResponse r) {
    if (closed_) return;
    res_ = {};
    res_.version(version_);
    res_.result(r.status < 100 || r.status > 999 ? 500u : static_cast<unsigned>(r.status));
    res_.set(http::field::content_type, r.contentType);
    for (const auto& [name, value] : r.headers) res_.insert(name, value);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive_ && !l_.stopping && requests_ < kRequestsPerConnection);
    res_.prepare_payload();
    if (head_) res_.body().clear();  // the length stays that of the GET answer
    serializer_.emplace(res_);
    writeSome();
  }

  // Each write of the answer within the write limit.
  void writeSome() {
    stream_.expires_after(l_.limits.write);
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec || self->closed_) return self->Close();
                             if (!self->serializer_->is_done()) return self->writeSome();
                             self->serializer_.reset();
                             if (!self->res_.keep_alive()) return self->linger();
                             self->readRequest();
                           });
  }

  // After the last answer: our side ends, and what the client still sends is read and dropped
  // until it closes, so that unread bytes (the rest of a refused body) do not make the system
  // reset the connection before the client has read the answer.
  void linger() {
    if (!lingering_) {
      lingering_ = true;
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec || l_.stopping) return Close();
      waiting_ = true;  // may be closed to make room
      since_ = Clock::now();
      stream_.expires_after(l_.limits.request);
    }
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e || self->closed_) return self->Close();
                              self->linger();
                            });
  }

  HttpListener::Impl& l_;
  std::list<Conn*>::iterator self_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, 512> drain_{};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  Clock::time_point since_ = Clock::now();
  int requests_ = 0;
  unsigned version_ = 11;
  bool waiting_ = false;
  bool closed_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool lingering_ = false;
};

// Errors of accept that pass: the listener tries again shortly.
bool Transient(const beast::error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::not_socket && ec != asio::error::operation_not_supported;
}

}  // namespace

void HttpListener::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!Transient(ec)) {
        failed = true;
        return Shut();
      }
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code e) {
        if (!e && !stopping) Accept();
      });
      return;
    }
    auto conn = std::make_shared<Conn>(*this, std::move(s));
    EvictFor(conn.get());
    conn->Start();
    Accept();
  });
}

// Over the bound, the connection that has waited longest for its request makes room.
void HttpListener::Impl::EvictFor(const Conn* newcomer) {
  std::size_t open = 0;
  Conn* oldest = nullptr;
  for (Conn* c : conns) {
    if (c->Closed()) continue;
    ++open;
    if (c != newcomer && c->Waiting() && (oldest == nullptr || c->Since() < oldest->Since())) {
      oldest = c;
    }
  }
  if (open > limits.connections && oldest != nullptr) oldest->Close();
}

// Every wait for a request ends now and so does every later one; answers being made go out.
void HttpListener::Impl::Shut() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  for (Conn* c : conns) {
    if (c->Waiting()) c->Close();
  }
}

HttpListener::HttpListener(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpListener::~HttpListener() { Stop(); }

void HttpListener::Handle(const std::string& method, const std::string& path, HttpHandler handler) {
  Route r;
  r.method = method;
  r.prefix = !path.empty() && path.back() == '*';
  r.path = r.prefix ? path.substr(0, path.size() - 1) : path;
  r.handler = std::move(handler);
  impl_->routes.push_back(std::move(r));
}

utils::Result<int> HttpListener::Bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return utils::Error("port out of range");
  beast::error_code ec;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return utils::Error(ec.message());
    if (found.empty()) return utils::Error("no address for " + host);
    endpoint = found.begin()->endpoint();
  }
  auto& a = impl_->acceptor;
  if (a.is_open()) a.close(ec);
  a.open(endpoint.protocol(), ec);
  if (ec) return utils::Error(ec.message());
  // A second process on the port must fail, not share it.
  SetExclusiveAddress(static_cast<SocketHandle>(a.native_handle()));
  if (a.bind(endpoint, ec); !ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return utils::Error(ec.message());
  }
  impl_->bound = a.local_endpoint(ec).port();
  return impl_->bound;
}

utils::Status HttpListener::Serve(std::function<void()> onEnded) {
  Impl* impl = impl_.get();
  if (!impl->acceptor.is_open()) return utils::Error("not bound");
  if (impl->thread.joinable()) return utils::Error("already serving");
  impl->port = impl->bound;
  try {
    impl->thread = std::thread([impl, onEnded = std::move(onEnded)] {
      impl->Accept();
      try {
        impl->io.run();
      } catch (const std::exception&) {
        impl->failed = true;
      }
      if (impl->failed && onEnded) onEnded();
    });
  } catch (const std::system_error& e) {
    impl->port = 0;
    return utils::Error(e.what());
  }
  return {};
}

bool HttpListener::Serving() const { return impl_->thread.joinable(); }

int HttpListener::Port() const { return impl_->port; }

void HttpListener::Stop() {
  Impl* impl = impl_.get();
  if (!impl->thread.joinable()) return;
  asio::post(impl->io, [impl] { impl->Shut(); });
  impl->thread.join();
  impl->workers.Join();
  impl->port = 0;
}

}  // namespace platform
