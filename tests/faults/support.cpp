#include "faults/support.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <cstdint>
#include <stdexcept>

namespace faults {

using namespace std::chrono_literals;

namespace {

// Uses the error_code forms because threads and descriptors can vanish while they are being
// listed. An error ends the count instead of throwing, and a folder that cannot be opened gives 0.
int CountEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

// Listing the descriptors opens one itself, which is counted too. That happens in each snapshot,
// so comparing two of them is not affected.
Resources Snapshot() { return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")}; }

std::vector<std::string> OpenFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a descriptor closed in the meantime adds an empty entry
    // instead of ending the loop.
    std::error_code lec;
    out.push_back(std::filesystem::read_symlink(it->path(), lec).string());
  }
  return out;
}

Collector::Collector(int port, const std::string& filter)
    : cli_(port, filter, {"od-faults-collector", false, 60}, [this](testing_mq::Received r) {
        std::lock_guard lk(mu_);
        if (seen_.insert(r.payload).second) order_.push_back(r.payload);
        ++arrivals_;
        cv_.notify_all();
      }) {}

Collector::~Collector() = default;

std::size_t Collector::Count() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::vector<std::string> Collector::FirstArrivals() {
  std::lock_guard lk(mu_);
  return order_;
}

bool Collector::Has(const std::string& payload) {
  std::lock_guard lk(mu_);
  return seen_.count(payload) > 0;
}

bool Collector::WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return seen_.size() >= n; });
}

// Counts arrivals, not distinct payloads, so a redelivered message is enough. With 5 arrivals on
// entry it returns true at the sixth.
bool Collector::WaitNew(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const auto before = arrivals_;
  return cv_.wait_for(lk, timeout, [&] { return arrivals_ > before; });
}

AmqpCollector::AmqpCollector(int port, const std::string& queue, const std::string& bindingKey)
    : port_(port), queue_(queue), bindingKey_(bindingKey) {
  thread_ = std::thread([this] { run(); });
  if (!WaitConnects(1, 30s)) throw std::runtime_error("amqp collector: no session");
}

AmqpCollector::~AmqpCollector() {
  {
    // The flag is set under the lock so that run cannot check it, miss the notification and then
    // sleep on. A session in progress does not wait on cv_; it sees the flag at its next poll.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Each round builds a new connection, because one that failed is not used again. After a failure
// it pauses 100 ms, so a broker that is down is not hammered, and stop_ cuts the pause short.
void AmqpCollector::run() {
  while (true) {
    {
      std::unique_lock lk(mu_);
      if (stop_) return;
    }
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    timeval tv{1, 0};
    if (sock != nullptr && amqp_socket_open_noblock(sock, "127.0.0.1", port_, &tv) == 0) {
      amqp_set_rpc_timeout(conn, &tv);
      // Only a session ended by stop_ is closed in due form; after an error there may be no peer
      // left to answer, so the connection is just destroyed.
      if (session(conn)) amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, 100ms, [this] { return stop_; })) return;
  }
}

// One connection's life; true when it ended because of stop_.
bool AmqpCollector::session(amqp_connection_state_t conn) {
  auto ok = [&](amqp_rpc_reply_t r) { return r.reply_type == AMQP_RESPONSE_NORMAL; };
  if (!ok(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"))) {
    return false;
  }
  amqp_channel_open(conn, 1);
  if (!ok(amqp_get_rpc_reply(conn))) return false;
  const amqp_bytes_t queue = amqp_cstring_bytes(queue_.c_str());
  // Durable, not exclusive and not auto-deleted, so the queue outlives both this connection and a
  // broker restart. Declaring it again with the same arguments in the next session changes
  // nothing.
  amqp_queue_declare(conn, 1, queue, 0, 1, 0, 0, amqp_empty_table);
  if (!ok(amqp_get_rpc_reply(conn))) return false;
  amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes("amq.topic"),
                  amqp_cstring_bytes(bindingKey_.c_str()), amqp_empty_table);
  if (!ok(amqp_get_rpc_reply(conn))) return false;
  // Acknowledged once recorded. With automatic acknowledgement the broker counts a message as
  // delivered once it hands it to this connection, so one on its way when the broker is killed
  // is gone (at most once); acknowledged, it comes again after the restart.
  amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (!ok(amqp_get_rpc_reply(conn))) return false;
  {
    std::lock_guard lk(mu_);
    // Raised only once the broker has confirmed the consumer, so WaitConnects reports sessions
    // that can receive and not mere TCP connections.
    ++connects_;
  }
  cv_.notify_all();
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return true;
    }
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    // A tenth of a second, so that an idle session still looks at stop_ about ten times a second.
    timeval wait{0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &wait, 0);
    // A timeout only means that nothing arrived; other failures end the session and let run
    // connect afresh.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      continue;
    }
    if (!ok(r)) return false;
    std::string body(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
    // Body and tag are copied out first, because destroying the envelope frees the memory they
    // come from.
    const std::uint64_t tag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    {
      std::lock_guard lk(mu_);
      seen_.insert(std::move(body));
    }
    cv_.notify_all();
    // If the connection breaks before this acknowledgement gets through, the message is delivered
    // again, and the set absorbs the repeat.
    if (amqp_basic_ack(conn, 1, tag, 0) != AMQP_STATUS_OK) return false;
  }
}

std::size_t AmqpCollector::Count() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool AmqpCollector::Has(const std::string& payload) {
  std::lock_guard lk(mu_);
  return seen_.count(payload) > 0;
}

// Looks only for the wanted payloads and ignores extra ones; an empty list is satisfied at once.
bool AmqpCollector::WaitAll(const std::vector<std::string>& want,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& w : want) {
      if (seen_.count(w) == 0) return false;
    }
    return true;
  });
}

// Counts sessions since construction. The constructor has already waited for the first, so a
// caller that wants to see one reconnect after it asks for 2.
bool AmqpCollector::WaitConnects(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return connects_ >= n; });
}

}  // namespace faults
