#include "conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "conn/mq/attempts.h"
#include "conn/mq/connection_stats.h"
#include "conn/mq/task_queue.h"
#include "conn/mq/tls.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"
#include "platform/socket.h"

namespace mq {
namespace {

// Upper bound of the frame size; the broker's proposal (128 KiB on RabbitMQ) is taken when
// smaller. rabbitmq-c allocates a buffer of this size per connection.
constexpr int kFrameMaxCap = 1 << 20;
constexpr amqp_channel_t kPublishChannel = 1;
constexpr amqp_channel_t kFirstConsumerChannel = 2;
// Frames read per hold of the connection lock, so a flood of deliveries cannot starve
// publishers.
constexpr int kReadBatch = 256;
// While the broker refuses the publishing channel (a missing exchange): how often it is tried
// again, and how often that is said.
constexpr auto kRouteRetry = std::chrono::seconds(1);
constexpr auto kRouteLogEvery = std::chrono::seconds(30);
// What shutting down allows a write or the closing handshake with the broker.
constexpr auto kCloseAllowance = std::chrono::milliseconds(250);

const char* const kNotConnectedText = "rabbitmq not connected: reconnecting";
const char* const kClosedText = "rabbitmq client closed";
const char* const kExchangeMissing = "context exchange not found";
const char* const kQueueMissing = "context queue not found";

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// The text of a failed reply. Nothing of the configuration (password included) goes in.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing rpc reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      return fmt::format("unexpected broker method 0x{:08x}", r.reply.id);
  }
  return "unknown rpc reply";
}

// Ends a socket write that takes too long: rabbitmq-c waits without limit for a socket the
// broker no longer reads (resource alarm, frozen peer). Shutting the socket down makes the
// library's write fail; the caller then replaces the connection.
class WriteWatchdog {
 public:
  WriteWatchdog(std::chrono::milliseconds limit, std::shared_ptr<utils::Clock> clock)
      : clock_(std::move(clock)), limit_(limit) {}
  ~WriteWatchdog() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Watches writes to fd until Disarm; fd must stay open until then.
  void Arm(int fd) {
    std::lock_guard lk(mu_);
    fd_ = fd;
    deadline_ = clock_->Now() + limit_;
    armed_ = true;
    fired_ = false;
    // A thread waiting for an earlier deadline wakes by itself and waits again.
    if (idle_) cv_.notify_all();
  }
  // True when the limit passed and the socket was shut down.
  bool Disarm() {
    std::lock_guard lk(mu_);
    armed_ = false;
    return fired_;
  }
  // Lowers the limit of the write under way and of those to come (at shutdown: a healthy
  // write takes far less, a write to a frozen broker is cut short).
  void Shorten(std::chrono::milliseconds limit) {
    std::lock_guard lk(mu_);
    limit_ = std::min(limit_, limit);
    if (armed_) deadline_ = std::min(deadline_, clock_->Now() + limit_);
    cv_.notify_all();
  }
  std::chrono::milliseconds limit() const {
    std::lock_guard lk(mu_);
    return limit_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (!armed_) {
        idle_ = true;
        cv_.wait(lk);
        idle_ = false;
        continue;
      }
      if (clock_->Now() >= deadline_) {
        platform::ShutdownSocket(fd_);
        fired_ = true;
        armed_ = false;
        continue;
      }
      clock_->WaitUntil(lk, cv_, deadline_);
    }
  }

  const std::shared_ptr<utils::Clock> clock_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  utils::ClockWaiter attached_{*clock_, mu_, cv_};
  int fd_ = -1;
  utils::TimePoint deadline_;
  bool armed_ = false;
  bool fired_ = false;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The peer closed or reset the connection, seen without reading: a write would still be
// taken by the kernel and then lost.
bool PeerClosed(int fd) { return platform::PeerClosed(fd); }

// Opens and logs in one connection; the caller owns the result. refused, when given, says
// whether waiting will not cure the failure (credentials, TLS).
utils::Result<amqp_connection_state_t> Dial(const RabbitMQConfig& cfg, const RabbitOptions& opts,
                                            bool* refused = nullptr) {
  if (refused != nullptr) *refused = false;
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return utils::Error("out of memory");
  if (auto err = OpenAMQPSocket(cfg.TLS, conn, cfg.Host, cfg.Port, opts.timeout)) {
    amqp_destroy_connection(conn);
    // The TLS texts name a verification, a handshake or a file; the rest is the network's.
    if (refused != nullptr) *refused = cfg.TLS.On() && err->Text().rfind("TLS", 0) == 0;
    return utils::Error(fmt::format("cannot connect to {}:{}: {}", cfg.Host, cfg.Port, *err));
  }
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(opts.timeout.count());  // long on Windows
  amqp_set_handshake_timeout(conn, &tv);
  amqp_set_rpc_timeout(conn, &tv);
  const std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  // Asks the broker to say when it stops reading (connection.blocked), so publishes can fail
  // at once instead of waiting on a full socket.
  amqp_table_entry_t capability{amqp_cstring_bytes("connection.blocked"), {}};
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  amqp_rpc_reply_t r = amqp_login_with_properties(
      conn, vhost.c_str(), 0, kFrameMaxCap, static_cast<int>(opts.heartbeat.count()), &properties,
      AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // RabbitMQ answers refused credentials with 403, or (older brokers, or an unknown virtual
    // host) simply drops the socket.
    const bool isRefused =
        (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
         r.reply.id == AMQP_CONNECTION_CLOSE_METHOD &&
         static_cast<const amqp_connection_close_t*>(r.reply.decoded)->reply_code == 403) ||
        (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
         r.library_error == AMQP_STATUS_CONNECTION_CLOSED);
    std::string text =
        isRefused ? fmt::format(
                        "login to {}:{} as \"{}\" refused: bad user name or password, or no access "
                        "to the virtual host \"{}\" ({})",
                        cfg.Host, cfg.Port, cfg.Username, vhost, ReplyText(r))
                  : fmt::format("login to {}:{} failed: {}", cfg.Host, cfg.Port, ReplyText(r));
    // The broker answered and said no (credentials, an unknown virtual host): waiting will
    // not cure it.
    // A TLS error at login is the broker refusing the client's certificate (TLS 1.3).
    const bool tlsRefused = cfg.TLS.On() && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                            (-r.library_error & 0xFF00) == 0x0200;
    if (refused != nullptr) {
      *refused = isRefused || tlsRefused || r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
    }
    amqp_destroy_connection(conn);
    return utils::Error(text);
  }
  return conn;
}

class RabbitClient final : public MQ, private Sink {
 public:
  RabbitClient(const RabbitMQConfig& cfg, const RabbitOptions& opts, amqp_connection_state_t conn);
  ~RabbitClient() override { Close(); }

  // Checks the exchange, opens the outbox and starts the threads.
  utils::Status Start();
  // Stops the threads and closes the connection. Idempotent.
  void Close();

  void Callback(std::shared_ptr<mq::Callback>) override {}
  char TopicSeparator() const override { return '.'; }
  utils::Status Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                        int splitN, Handler handler) override;
  utils::Status Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override;
  utils::Status UnSubscription(const utils::Context& ctx,
                               const std::vector<std::string>& topic) override;
  Stats GetStats() const override;
  bool Flush(std::chrono::milliseconds timeout) override {
    return !outbox_ || outbox_->Flush(timeout);
  }

 private:
  struct Consumer {
    std::string tag;  // also the binding key
    std::string queue;
    std::string exchange;
    int splitN = 0;
    Handler handler;
    amqp_channel_t channel = 0;  // 0: not running on this connection
  };
  struct Delivery {
    std::string routingKey;
    std::string body;
    int splitN;
    Handler handler;
  };

  bool connectedLocked() const { return conn_ != nullptr && !broken_; }
  // Opens the publishing channel in confirm mode, first making sure the exchange exists
  // (passive declare) unless it is empty.
  utils::Status openPublishChannelLocked(const std::string& exchange);
  // The publishing channel cannot be used (the broker closed it: an exchange that is not
  // there, no permission): an outage of the route. Messages are held and the channel is tried
  // again every kRouteRetry, with an error line every kRouteLogEvery.
  void routeDownLocked(const std::string& reason);
  // The broker's confirms on the publishing channel, up to tag (with multiple) or of tag.
  void settleLocked(std::uint64_t tag, bool multiple, bool ok);
  // Called by the outbox's thread.
  Result Send(const Envelope& m) override;
  // Arms the watchdog around writes to the connection; the error when it fired.
  void armLocked() { watchdog_.Arm(amqp_get_sockfd(conn_)); }
  std::optional<utils::Error> disarmLocked();
  utils::Result<amqp_channel_t> allocChannelLocked();
  void freeChannelLocked(amqp_channel_t ch) { channels_.erase(ch); }
  // Turns a failed reply on ch into an error, answering the broker's close as the protocol
  // wants and marking the connection broken when it is gone.
  utils::Error failLocked(amqp_channel_t ch, const amqp_rpc_reply_t& r);
  utils::Status rpcLocked(amqp_channel_t ch);
  utils::Status startConsumerLocked(Consumer& c);
  void markBrokenLocked(const std::string& reason);
  void channelClosedLocked(amqp_channel_t ch, const std::string& reason);
  // Reads what the socket holds; false when more is left for the next round.
  bool readLocked(std::vector<Delivery>& out);
  void handleFrameLocked(const amqp_frame_t& frame);

  void ioLoop();
  bool reconnect();  // false when stopping
  bool stopping();
  void wake();

  const RabbitMQConfig cfg_;
  const RabbitOptions opts_;
  // Time of the heartbeat check, the reconnect pauses, the write limit and the outbox.
  const std::shared_ptr<utils::Clock> clock_;

  // Serialises every use of the connection: rabbitmq-c connections are not thread-safe.
  std::mutex mu_;
  amqp_connection_state_t conn_ = nullptr;
  bool broken_ = false;             // lost; the reader thread replaces it
  std::string blocked_;             // the broker's reason while it does not read
  bool pubOpen_ = false;            // the publishing channel is open, in confirm mode
  std::string routeDown_;           // why the publishing channel cannot be opened; empty: it can
  utils::TimePoint routeCheckAt_;   // next try to open it while the route is down
  utils::TimePoint routeLoggedAt_;  // last error line about it
  std::uint64_t nextTag_ = 1;       // delivery tag of the next publish on that channel
  std::map<std::uint64_t, std::uint64_t> unconfirmed_;  // delivery tag -> outbox seq
  std::set<amqp_channel_t> channels_;  // in use or closing, consumers' channels only
  std::list<Consumer> consumers_;
  utils::TimePoint lastRecv_;

  std::atomic<bool> closed_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  utils::ClockWaiter stopWaits_{*clock_, stopMu_, stopCv_};
  bool stop_ = false;
  bool closeDone_ = false;  // under stopMu_
  platform::Waker wake_;

  TaskQueue deliveries_{"rabbitmq delivery"};
  std::unique_ptr<Outbox> outbox_;
  WriteWatchdog watchdog_;
  std::thread io_;
};

RabbitClient::RabbitClient(const RabbitMQConfig& cfg, const RabbitOptions& opts,
                           amqp_connection_state_t conn)
    : cfg_(cfg),
      opts_(opts),
      clock_(utils::OrSteady(opts.clock)),
      conn_(conn),
      lastRecv_(clock_->Now()),
      watchdog_(opts.sendTimeout, clock_) {}

utils::Status RabbitClient::Start() {
  if (auto err = wake_.Open()) return err;
  watchdog_.Start();
  bool connected = false;
  {
    std::lock_guard lk(mu_);
    // Without a connection (none at start) the reader thread makes one.
    if (conn_ != nullptr) {
      armLocked();
      auto err = openPublishChannelLocked(cfg_.Exchange);
      if (auto timedOut = disarmLocked()) err = timedOut;
      if (err) return err;
      connected = true;
    }
  }
  OutboxOptions outboxOptions = opts_.outbox;
  if (!outboxOptions.clock) outboxOptions.clock = clock_;
  auto outbox = Outbox::Open(std::move(outboxOptions), *this);
  if (!outbox) return outbox.error();
  outbox_ = std::move(*outbox);
  if (connected) outbox_->Resume();
  io_ = std::thread([this] { ioLoop(); });
  return {};
}

void RabbitClient::Close() {
  {
    std::lock_guard lk(stopMu_);
    if (closeDone_) return;
    closeDone_ = true;
    stop_ = true;
  }
  closed_.store(true);
  // A write to a broker that stopped reading must not hold the shutdown up.
  watchdog_.Shorten(kCloseAllowance);
  // Unconfirmed messages stay in the store for the next start.
  if (outbox_) outbox_->Stop();
  stopCv_.notify_all();
  wake();
  if (io_.joinable()) io_.join();
  watchdog_.Stop();
  {
    std::lock_guard lk(mu_);
    if (connectedLocked()) {
      timeval tv{};
      tv.tv_usec = static_cast<decltype(tv.tv_usec)>(kCloseAllowance.count() * 1000);
      amqp_set_rpc_timeout(conn_, &tv);
      amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        logger::Errorf("rabbitmq close error: {}", ReplyText(r));
      }
    } else {
      logger::Errorf("rabbitmq close error: {}", "connection is not open");
    }
    if (conn_ != nullptr) {
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
    consumers_.clear();
  }
  deliveries_.Stop();
  wake_.Close();
}

void RabbitClient::wake() { wake_.Wake(); }

bool RabbitClient::stopping() {
  std::lock_guard lk(stopMu_);
  return stop_;
}

utils::Result<amqp_channel_t> RabbitClient::allocChannelLocked() {
  int max = amqp_get_channel_max(conn_);
  if (max <= 0) max = 65535;
  amqp_channel_t ch = kFirstConsumerChannel;
  for (amqp_channel_t used : channels_) {
    if (used != ch) break;
    ++ch;
  }
  if (ch > max) return utils::Error("no free channel");
  channels_.insert(ch);
  return ch;
}

std::optional<utils::Error> RabbitClient::disarmLocked() {
  if (!watchdog_.Disarm()) return std::nullopt;
  auto err = utils::Error(fmt::format("rabbitmq write timed out after {} ms: broker not reading{}",
                                      watchdog_.limit().count(),
                                      blocked_.empty() ? "" : " (blocked: " + blocked_ + ")"));
  markBrokenLocked(err.Text());
  wake();
  return err;
}

void RabbitClient::markBrokenLocked(const std::string& reason) {
  if (broken_) return;
  broken_ = true;
  blocked_.clear();
  ProcessConnectionStats().blockedSinceNs.Set(0);
  pubOpen_ = false;
  // What the broker has not confirmed goes again on the next connection.
  unconfirmed_.clear();
  if (outbox_) outbox_->Pause();
  channels_.clear();
  for (auto& c : consumers_) c.channel = 0;
  logger::Errorf("rabbitmq connection lost: {}", reason);
  ProcessConnectionStats().connected.Set(0);
}

void RabbitClient::channelClosedLocked(amqp_channel_t ch, const std::string& reason) {
  if (ch == kPublishChannel) {
    pubOpen_ = false;
    // The broker closed it (say, an exchange that does not exist): nothing unconfirmed on it
    // will be confirmed. It goes again, in order, once the channel opens again.
    if (!unconfirmed_.empty() && outbox_) outbox_->Rewind();
    unconfirmed_.clear();
    routeDownLocked(reason);
    return;
  }
  freeChannelLocked(ch);
  for (auto& c : consumers_) {
    if (c.channel == ch) c.channel = 0;
  }
}

utils::Error RabbitClient::failLocked(amqp_channel_t ch, const amqp_rpc_reply_t& r) {
  std::string text = ReplyText(r);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    channelClosedLocked(ch, text);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    markBrokenLocked(text);
  } else {
    markBrokenLocked(text);
  }
  if (broken_) wake();
  return utils::Error(text);
}

utils::Status RabbitClient::rpcLocked(amqp_channel_t ch) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    lastRecv_ = clock_->Now();
    return {};
  }
  return failLocked(ch, r);
}

utils::Status RabbitClient::Publish(const utils::Context& ctx,
                                    const std::vector<std::string>& topic,
                                    std::string_view payload) {
  // The caller's context names the exchange; without one the configured exchange is used.
  std::string exchange = cfg_.Exchange;
  if (const std::any* v = ctx.Value(&kExchangeKey)) {
    const auto* s = std::any_cast<std::string>(v);
    if (s == nullptr) return utils::Error(kExchangeMissing);
    exchange = *s;
  } else if (exchange.empty()) {
    return utils::Error(kExchangeMissing);
  }
  if (closed_.load()) return utils::Error(kClosedText);
  return outbox_->Accept(JoinTopic(topic, '.'), std::move(exchange), payload);
}

utils::Status RabbitClient::openPublishChannelLocked(const std::string& exchange) {
  amqp_channel_open(conn_, kPublishChannel);
  if (auto err = rpcLocked(kPublishChannel)) return err;
  if (!exchange.empty()) {
    amqp_exchange_declare(conn_, kPublishChannel, Bytes(exchange), amqp_cstring_bytes("topic"), 1,
                          0, 0, 0, amqp_empty_table);
    if (auto err = rpcLocked(kPublishChannel)) {
      if (!connectedLocked()) return err;
      return utils::Error(fmt::format(
          "rabbitmq exchange \"{}\" cannot be used on {}:{} virtual host \"{}\": {}", exchange,
          cfg_.Host, cfg_.Port, cfg_.VHost.empty() ? "/" : cfg_.VHost, err->Text()));
    }
  }
  amqp_confirm_select(conn_, kPublishChannel);
  if (auto err = rpcLocked(kPublishChannel)) return err;
  pubOpen_ = true;
  nextTag_ = 1;
  unconfirmed_.clear();
  return {};
}

Sink::Result RabbitClient::Send(const Envelope& m) {
  std::lock_guard lk(mu_);
  if (closed_.load() || !connectedLocked() || !blocked_.empty()) return Result::Later;
  if (PeerClosed(amqp_get_sockfd(conn_))) {
    // The broker is gone but the reader has not seen it yet: a write would still be taken by
    // the kernel and then lost.
    markBrokenLocked(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED));
    wake();
    return Result::Later;
  }
  if (!pubOpen_) {
    const auto now = clock_->Now();
    if (!routeDown_.empty() && now < routeCheckAt_) return Result::Later;
    // After a closed channel, the exchange it failed on is checked before anything is sent.
    armLocked();
    auto err = openPublishChannelLocked(routeDown_.empty() ? std::string() : m.exchange);
    if (auto timedOut = disarmLocked()) err = timedOut;
    if (err) {
      if (connectedLocked()) routeDownLocked(err->Text());
      return Result::Later;
    }
    if (!routeDown_.empty()) {
      logger::Infof("rabbitmq exchange \"{}\" can be used again: sending the held messages",
                    m.exchange);
      routeDown_.clear();
    }
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = cfg_.Persistent ? 2 : 1;
  armLocked();
  int rc = amqp_basic_publish(conn_, kPublishChannel, Bytes(m.exchange), Bytes(m.topic), 0, 0,
                              &props, Bytes(m.payload));
  // Even a write that completed as the limit passed may not reach the broker: it goes again.
  if (disarmLocked()) return Result::Later;
  if (rc != AMQP_STATUS_OK) {
    markBrokenLocked(amqp_error_string2(rc));
    wake();
    return Result::Later;
  }
  unconfirmed_.emplace(nextTag_++, m.seq);
  // The reader takes the confirm.
  wake();
  return Result::Handed;
}

void RabbitClient::settleLocked(std::uint64_t tag, bool multiple, bool ok) {
  auto end = multiple ? unconfirmed_.upper_bound(tag) : unconfirmed_.find(tag);
  auto begin = multiple ? unconfirmed_.begin() : end;
  if (!multiple) {
    if (end == unconfirmed_.end()) return;
    ++end;
  }
  for (auto it = begin; it != end; ++it) {
    if (ok) {
      outbox_->Confirm(it->second);
    } else {
      // The broker's verdict on these messages alone: the others go on.
      outbox_->Refuse(it->second, "basic.nack");
    }
  }
  unconfirmed_.erase(begin, end);
}

void RabbitClient::routeDownLocked(const std::string& reason) {
  const auto now = clock_->Now();
  routeCheckAt_ = now + kRouteRetry;
  const bool first = routeDown_.empty();
  routeDown_ = reason;
  if (!first && now - routeLoggedAt_ < kRouteLogEvery) return;
  routeLoggedAt_ = now;
  logger::Errorf(
      "rabbitmq publishing channel closed by the broker: {}; messages are held and "
      "sent once it can be used again",
      reason);
}

utils::Status RabbitClient::startConsumerLocked(Consumer& c) {
  auto ch = allocChannelLocked();
  if (!ch) return ch.error();
  amqp_channel_open(conn_, *ch);
  if (auto err = rpcLocked(*ch)) {
    freeChannelLocked(*ch);
    return err;
  }
  // On failure a broker refusal has closed and freed the channel; otherwise the connection is
  // gone.
  amqp_queue_declare_ok_t* q =
      amqp_queue_declare(conn_, *ch, Bytes(c.queue), 0, 1, 0, 1, amqp_empty_table);
  if (auto err = rpcLocked(*ch)) return err;
  std::string queueName = Text(q->queue);
  amqp_exchange_declare(conn_, *ch, Bytes(c.exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if (auto err = rpcLocked(*ch)) return err;
  amqp_queue_bind(conn_, *ch, Bytes(queueName), Bytes(c.exchange), Bytes(c.tag), amqp_empty_table);
  if (auto err = rpcLocked(*ch)) return err;
  amqp_basic_qos(conn_, *ch, 0, 1, 0);
  if (auto err = rpcLocked(*ch)) return err;
  amqp_basic_consume(conn_, *ch, Bytes(queueName), Bytes(c.tag), 0, 1, 0, amqp_empty_table);
  if (auto err = rpcLocked(*ch)) return err;
  c.channel = *ch;
  return {};
}

utils::Status RabbitClient::Consume(const utils::Context& ctx,
                                    const std::vector<std::string>& topic, int splitN,
                                    Handler handler) {
  Consumer c;
  c.queue = cfg_.Queue;
  if (const std::any* v = ctx.Value(&kQueueKey)) {
    const auto* s = std::any_cast<std::string>(v);
    if (s == nullptr) return utils::Error(kQueueMissing);
    c.queue = *s;
  } else if (c.queue.empty()) {
    return utils::Error(kQueueMissing);
  }
  c.exchange = cfg_.Exchange;
  if (const std::any* v = ctx.Value(&kExchangeKey)) {
    const auto* s = std::any_cast<std::string>(v);
    if (s == nullptr) return utils::Error(kExchangeMissing);
    c.exchange = *s;
  } else if (c.exchange.empty()) {
    return utils::Error(kExchangeMissing);
  }
  c.tag = JoinTopic(topic, '.');
  c.splitN = splitN;
  c.handler = std::move(handler);

  std::lock_guard lk(mu_);
  if (closed_.load()) return utils::Error(kClosedText);
  if (!connectedLocked()) return utils::Error(kNotConnectedText);
  armLocked();
  auto err = startConsumerLocked(c);
  if (auto timedOut = disarmLocked()) err = timedOut;
  // Deliveries read during the round trips wait in the library's queue.
  wake();
  if (err) return err;
  consumers_.push_back(std::move(c));
  return {};
}

utils::Status RabbitClient::UnSubscription(const utils::Context&,
                                           const std::vector<std::string>& topic) {
  std::string tag = JoinTopic(topic, '.');
  std::lock_guard lk(mu_);
  if (closed_.load()) return utils::Error(kClosedText);
  bool found = false;
  utils::Status result;
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (it->tag != tag) {
      ++it;
      continue;
    }
    found = true;
    if (it->channel != 0 && connectedLocked()) {
      // Without waiting for the broker: the reader thread sees the replies.
      amqp_basic_cancel_t cancel{Bytes(it->tag), 1};
      armLocked();
      int rc = amqp_send_method(conn_, it->channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
      if (rc == AMQP_STATUS_OK) {
        amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes(""), 0, 0};
        rc = amqp_send_method(conn_, it->channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
      }
      if (auto timedOut = disarmLocked()) {
        result = timedOut;
      } else if (rc != AMQP_STATUS_OK) {
        result = utils::Error(amqp_error_string2(rc));
        markBrokenLocked(result->Text());
        wake();
      }
      // The channel number stays taken until the broker confirms the close.
    } else if (!connectedLocked()) {
      result = utils::Error(kNotConnectedText);
    }
    it = consumers_.erase(it);
  }
  if (!found) return utils::Error(fmt::format("consumer {} not found", tag));
  return result;
}

void RabbitClient::handleFrameLocked(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const amqp_channel_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      // The publishing channel's closes are said by routeDownLocked.
      if (ch != kPublishChannel) {
        logger::Errorf("rabbitmq channel {} closed by the broker: {} {}", ch, m->reply_code,
                       Text(m->reply_text));
      }
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channelClosedLocked(
          ch, fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text)));
      break;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      freeChannelLocked(ch);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markBrokenLocked(
          fmt::format("closed by the broker: {} {}", m->reply_code, Text(m->reply_text)));
      break;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      auto* m = static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
      blocked_ = Text(m->reason);
      if (blocked_.empty()) blocked_ = "no reason given";
      ProcessConnectionStats().blockedSinceNs.Set(utils::SteadyNowNs());
      logger::Errorf("rabbitmq connection blocked by the broker: {}", blocked_);
      break;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      blocked_.clear();
      ProcessConnectionStats().blockedSinceNs.Set(0);
      logger::Infof("rabbitmq connection unblocked");
      break;
    case AMQP_BASIC_ACK_METHOD:
      if (ch == kPublishChannel) {
        auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        settleLocked(m->delivery_tag, m->multiple != 0, true);
      }
      break;
    case AMQP_BASIC_NACK_METHOD:
      if (ch == kPublishChannel) {
        auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
        settleLocked(m->delivery_tag, m->multiple != 0, false);
      }
      break;
    case AMQP_BASIC_RETURN_METHOD: {
      // Not asked for (mandatory is off); logged should a broker send one anyway.
      auto* m = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
      logger::Warnf("rabbitmq broker returned a message to {}: {} {}", Text(m->routing_key),
                    m->reply_code, Text(m->reply_text));
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker ended a consumer (its queue was deleted).
      for (auto& c : consumers_) {
        if (c.channel == ch) logger::Errorf("rabbitmq consumer {} cancelled by the broker", c.tag);
      }
      break;
    default:
      break;
  }
}

bool RabbitClient::readLocked(std::vector<Delivery>& out) {
  const timeval zero{0, 0};
  for (int i = 0; i < kReadBatch; ++i) {
    if (!connectedLocked()) return true;
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      lastRecv_ = clock_->Now();
      std::string tag = Text(env.consumer_tag);
      for (const auto& c : consumers_) {
        if (c.channel == env.channel && c.tag == tag) {
          out.push_back(
              Delivery{Text(env.routing_key), Text(env.message.body), c.splitN, c.handler});
          break;
        }
      }
      amqp_destroy_envelope(&env);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      return true;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
      if (rc == AMQP_STATUS_OK) {
        lastRecv_ = clock_->Now();
        handleFrameLocked(frame);
        continue;
      }
      if (rc == AMQP_STATUS_TIMEOUT) return true;
      markBrokenLocked(amqp_error_string2(rc));
      return true;
    }
    markBrokenLocked(ReplyText(r));
    return true;
  }
  return false;
}

bool RabbitClient::reconnect() {
  auto delay = opts_.minRetry;
  AttemptLog attempts;
  while (true) {
    {
      std::unique_lock lk(stopMu_);
      if (utils::WaitUntil(*clock_, lk, stopCv_, clock_->Now() + delay, [this] { return stop_; })) {
        return false;
      }
    }
    auto conn = Dial(cfg_, opts_);
    if (!conn) {
      delay = NextRetry(delay, opts_.maxRetry);
      if (attempts.Failed(clock_->Now())) {
        logger::Errorf("rabbitmq reconnect to {} failed: {} (attempt {}{}; next in {} s)",
                       cfg_.MaskedURL(), conn.error(), attempts.Attempts(),
                       attempts.Unsaid() == 0
                           ? std::string()
                           : fmt::format(", {} failed attempts not logged since the last line",
                                         attempts.Unsaid()),
                       delay.count());
      }
      continue;
    }
    std::lock_guard lk(mu_);
    conn_ = *conn;
    broken_ = false;
    blocked_.clear();
    pubOpen_ = false;
    channels_.clear();
    lastRecv_ = clock_->Now();
    logger::Infof("rabbitmq reconnected to {}", cfg_.MaskedURL());
    ProcessConnectionStats().connected.Set(1);
    armLocked();
    auto pubErr = openPublishChannelLocked(cfg_.Exchange);
    if (auto timedOut = disarmLocked()) pubErr = timedOut;
    if (pubErr) logger::Errorf("rabbitmq publishing channel not opened: {}", *pubErr);
    outbox_->Resume();
    // Consumers live on the connection: start them again.
    for (auto& c : consumers_) {
      armLocked();
      auto err = startConsumerLocked(c);
      if (auto timedOut = disarmLocked()) err = timedOut;
      if (err) logger::Errorf("rabbitmq consumer {} not restored: {}", c.tag, *err);
      if (broken_) break;
    }
    return true;
  }
}

void RabbitClient::ioLoop() {
  // rabbitmq-c answers heartbeats only while reading: wake at least twice per interval.
  const auto heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.heartbeat);
  const int tickMs = static_cast<int>(std::clamp<std::int64_t>(heartbeat.count() / 2, 100, 1000));
  const auto deadAfter = heartbeat * 2 + std::chrono::seconds(1);
  bool more = false;
  while (!stopping()) {
    int fd = -1;
    {
      std::lock_guard lk(mu_);
      if (!connectedLocked()) {
        if (conn_ != nullptr) {
          amqp_destroy_connection(conn_);
          conn_ = nullptr;
        }
      } else {
        fd = amqp_get_sockfd(conn_);
      }
    }
    if (fd < 0) {
      if (!reconnect()) return;
      continue;
    }
    const auto ready =
        platform::WaitReadable(fd, wake_, more ? 0 : (heartbeat.count() > 0 ? tickMs : -1));
    if (stopping()) return;
    std::vector<Delivery> got;
    {
      std::lock_guard lk(mu_);
      if (!connectedLocked()) continue;
      if (ready.readable) lastRecv_ = clock_->Now();
      // Reading may write too (heartbeats, replies to the broker's closes).
      armLocked();
      more = !readLocked(got);
      disarmLocked();
      if (connectedLocked() && heartbeat.count() > 0 && clock_->Now() - lastRecv_ > deadAfter) {
        markBrokenLocked("heartbeat timeout");
      }
    }
    for (auto& d : got) {
      deliveries_.Post([d = std::move(d)] {
        d.handler(d.routingKey, SplitN(d.routingKey, '.', d.splitN), d.body);
      });
    }
  }
}

Stats RabbitClient::GetStats() const {
  Stats s;
  if (!outbox_) return s;
  s.outbox = outbox_->Stats();
  s.published = s.outbox.confirmed;
  s.buffered = s.outbox.accepted;
  s.dropped = s.outbox.dropped;
  return s;
}

}  // namespace

utils::Result<BrokerClientAndCleanup> NewRabbitClient(const RabbitMQConfig& cfg,
                                                      const RabbitOptions& opts) {
  bool refused = false;
  auto conn = Dial(cfg, opts, &refused);
  if (!conn && (refused || opts.requireAtStart)) {
    return utils::Error(fmt::format("创建AMQP客户端错误: {}", conn.error().Text()));
  }
  if (!conn) {
    logger::Errorf(
        "rabbitmq connection to {} failed: {}; starting without the broker: values are kept in "
        "the outbox and the connection is tried again in the background",
        cfg.MaskedURL(), conn.error());
  }
  RabbitOptions named = opts;
  named.outbox.name = "AMQP";
  auto client = std::make_shared<RabbitClient>(cfg, named, conn ? *conn : nullptr);
  if (auto err = client->Start()) {
    client->Close();
    return utils::Error(fmt::format("创建AMQP客户端错误: {}", err->Text()));
  }
  std::function<void()> cleanup = [client] { client->Close(); };
  ProcessConnectionStats().connected.Set(conn ? 1 : 0);
  return BrokerClientAndCleanup{client, std::move(cleanup)};
}

utils::Result<BrokerClientAndCleanup> NewRabbitClient(const RabbitMQConfig& cfg) {
  return NewRabbitClient(cfg, RabbitOptions{});
}

}  // namespace mq
