#include "conn/mq/mqtt.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "conn/mq/task_queue.h"
#include "conn/mq/tls.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"
#include "status/metrics.h"

namespace mq {
namespace {

constexpr int kDefaultKeepAlive = 60;
constexpr int kDefaultConnectTimeout = 20;
constexpr int kDefaultProtocolVersion = MQTTVERSION_3_1_1;
constexpr int kDefaultBufferSize = 10000;
constexpr auto kDisconnectAllowance = std::chrono::milliseconds(250);
constexpr auto kFirstConnectWait = std::chrono::seconds(5);
// Pause of the resend loop when Paho's own queue is momentarily full.
constexpr auto kResendPause = std::chrono::milliseconds(20);
// A message whose hand-over failed this many times (each time losing the connection) is given
// up, so that one the broker keeps rejecting cannot hold back the rest for ever.
constexpr int kMaxHandOvers = 10;

const char* const kClosedText = "mqtt client closed";

// Failures that say nothing about the message itself: keep it and send it again later.
bool Retryable(int rc) {
  switch (rc) {
    case MQTTASYNC_FAILURE:
    case MQTTASYNC_DISCONNECTED:
    case MQTTASYNC_MAX_MESSAGES_INFLIGHT:
    case MQTTASYNC_NO_MORE_MSGIDS:
    case MQTTASYNC_OPERATION_INCOMPLETE:
    case MQTTASYNC_MAX_BUFFERED_MESSAGES:
      return true;
    default:
      return false;
  }
}

// Topic names must not carry wildcards or NUL: the broker closes the connection on such a
// publish, which would take every other message in flight down with it.
utils::Status CheckTopicName(const std::string& topic) {
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    return utils::Error(fmt::format("mqtt topic name must not contain '+', '#' or NUL: {}", topic));
  }
  return {};
}

class MQTTClient;

// Paho calls these on its own threads; the client only updates its own records there.
class DeliveryListener final : public mqtt::iaction_listener {
 public:
  explicit DeliveryListener(MQTTClient& c) : c_(c) {}

 private:
  void on_success(const mqtt::token& tok) override;
  void on_failure(const mqtt::token& tok) override;
  MQTTClient& c_;
};

class MQTTClient final : public MQ {
 public:
  MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos, int bufferSize);
  ~MQTTClient() override { Close(); }

  // The first connection; its failure is returned.
  utils::Status Connect();
  // Disconnects and stops every task; later calls fail. Idempotent.
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  utils::Status Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                        int splitN, Handler handler) override;
  utils::Status Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override;
  utils::Status UnSubscription(const utils::Context& ctx,
                               const std::vector<std::string>& topic) override;
  Stats GetStats() const override;

 private:
  friend class DeliveryListener;

  // Marks a call in progress so that Close waits for it before tearing the client down.
  class CallGuard {
   public:
    explicit CallGuard(MQTTClient& c) : c_(c) {
      c_.inflight_.fetch_add(1);
      open_ = !c_.closed_.load();
    }
    ~CallGuard() {
      if (c_.inflight_.fetch_sub(1) == 1 && c_.closed_.load()) {
        std::lock_guard lk(c_.closeMu_);
        c_.closeCv_.notify_all();
      }
    }
    explicit operator bool() const { return open_; }

   private:
    MQTTClient& c_;
    bool open_;
  };

  struct Route {
    int splitN;
    Handler handler;
  };

  // A message accepted by Publish and not yet confirmed sent. Each is numbered in the order of
  // acceptance; that number orders the offline buffer, so a message taken back after a failed
  // hand-over goes out again before the ones accepted after it.
  struct Message {
    mqtt::const_message_ptr msg;
    int handOvers = 0;
    // Hand-over whose outcome was still open when the session was reset (0: none). Should its
    // success still arrive, the copy waiting here is not sent again.
    std::uint64_t staleAttempt = 0;
  };

  void onConnected();
  void onLost(const std::string& cause);
  void dispatch(const mqtt::const_message_ptr& msg);
  utils::Error noteDropped();
  utils::Status waitRequest(const mqtt::token_ptr& tok, std::string_view what) const;

  // Hands a message to Paho under attempt; returns Paho's return code (0 when accepted).
  int handOver(std::uint64_t attempt, const mqtt::const_message_ptr& msg);
  // Sends the offline buffer in order while connected; runs on the connection task.
  void resend();
  // Starts resend on the connection task unless it runs; called with mu_ held.
  void scheduleResendLocked();
  // Puts an in-flight message back into the buffer, or gives it up after too many tries.
  // Called with mu_ held.
  void takeBackLocked(std::uint64_t seq, Message m);
  void delivered(std::uint64_t attempt);
  void failed(std::uint64_t attempt);

  const MQTTConfig cfg_;
  const MQTTOptions opts_;
  const int version_;
  const int qos_;
  const int bufferSize_;

  // Guards callbacks_; held for writing while callbacks run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Topic filter to its handler; a later Consume of the same filter replaces the handler.
  std::shared_mutex routesMu_;
  std::map<std::string, Route, std::less<>> routes_;

  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeDone_ = false;  // under closeMu_

  // Set once the connect procedure of the first connection has run.
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  bool firstDone_ = false;

  // Every accepted message is either in buffer_ (waiting for a connection) or in sending_
  // (handed to Paho, outcome open) until Paho confirms it; together they hold at most
  // bufferSize_ messages. Never held while calling Paho: Paho calls back into it.
  std::mutex mu_;
  bool connected_ = false;  // our view: set by the connect procedure, cleared on loss
  bool resending_ = false;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t nextAttempt_ = 1;
  std::map<std::uint64_t, Message> buffer_;  // by acceptance number
  struct Sending {
    std::uint64_t seq;
    Message m;
  };
  std::map<std::uint64_t, Sending> sending_;      // by hand-over attempt
  std::map<std::uint64_t, std::uint64_t> stale_;  // attempt -> seq, see Message::staleAttempt

  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> droppedReported_{0};
  std::atomic<bool> dropWarned_{false};
  DeliveryListener listener_{*this};

  TaskQueue events_{"mqtt connection"};
  TaskQueue messages_{"mqtt delivery"};
  std::unique_ptr<mqtt::async_client> client_;  // declared last: destroyed first
};

std::uint64_t AttemptOf(const mqtt::token& tok) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tok.get_user_context()));
}

void DeliveryListener::on_success(const mqtt::token& tok) { c_.delivered(AttemptOf(tok)); }
void DeliveryListener::on_failure(const mqtt::token& tok) { c_.failed(AttemptOf(tok)); }

MQTTClient::MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos,
                       int bufferSize)
    : cfg_(cfg), opts_(opts), version_(version), qos_(qos), bufferSize_(bufferSize) {
  mqtt::create_options create(version_);
  // The offline buffer is ours: Paho's would lose what it holds when a clean session starts.
  create.set_send_while_disconnected(false, false);
  // The same limit caps Paho's queue of messages not yet written; ours never exceeds it.
  create.set_max_buffered_messages(bufferSize_ + 1);
  create.set_delete_oldest_messages(false);
  // Empty client id: the broker assigns one. No persistence: the buffer lives in memory.
  client_ = std::make_unique<mqtt::async_client>(cfg_.DNS(), "", create, nullptr);

  // Paho calls these on its own thread while holding its lock: hand the work to our tasks and
  // never let an exception unwind into the C library.
  client_->set_connected_handler([this](const std::string&) {
    try {
      events_.Post([this] { onConnected(); });
    } catch (...) {
    }
  });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    {
      // Stop handing messages over at once; they wait in the buffer for the reconnection.
      std::lock_guard lk(mu_);
      connected_ = false;
    }
    try {
      events_.Post([this, cause] { onLost(cause); });
    } catch (...) {
    }
  });
  client_->set_message_callback([this](mqtt::const_message_ptr msg) {
    try {
      messages_.Post([this, msg = std::move(msg)] { dispatch(msg); });
    } catch (...) {
    }
  });
}

utils::Status MQTTClient::Connect() {
  mqtt::connect_options co;
  co.set_mqtt_version(version_);
  co.set_clean_session(true);
  co.set_keep_alive_interval(cfg_.KeepAlive != 0 ? static_cast<int>(cfg_.KeepAlive)
                                                 : kDefaultKeepAlive);
  co.set_connect_timeout(cfg_.ConnectTimeout != 0 ? static_cast<int>(cfg_.ConnectTimeout)
                                                  : kDefaultConnectTimeout);
  co.set_automatic_reconnect(opts_.minRetry, opts_.maxRetry);
  if (!cfg_.Username.empty()) {
    co.set_user_name(cfg_.Username);
    if (!cfg_.Password.empty()) co.set_password(cfg_.Password);
  }
  if (auto err = ApplyTLS(cfg_.TLS, cfg_.Host, cfg_.Port, co)) return err;
  try {
    client_->connect(co)->wait();
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  // Paho reports the connection to our task just after the connect completes; wait for that
  // procedure so a callback registered next is first called at the next connection.
  std::unique_lock lk(firstMu_);
  firstCv_.wait_for(lk, kFirstConnectWait, [this] { return firstDone_; });
  return {};
}

void MQTTClient::Close() {
  {
    std::unique_lock lk(closeMu_);
    if (closeDone_) return;
    closeDone_ = true;
    closed_.store(true);
    closeCv_.wait(lk, [this] { return inflight_.load() == 0; });
  }
  if (client_) {
    try {
      if (client_->is_connected()) {
        client_->disconnect(kDisconnectAllowance)->wait_for(kDisconnectAllowance * 4);
      }
    } catch (const std::exception& e) {
      logger::Debugf("mqtt disconnect: {}", e.what());
    }
    // Destroying the handle also ends a reconnection in progress and any further callback.
    client_.reset();
  }
  events_.Stop();
  messages_.Stop();
  std::size_t unsent = 0;
  {
    std::lock_guard lk(mu_);
    unsent = buffer_.size() + sending_.size();
    buffer_.clear();
    sending_.clear();
    stale_.clear();
  }
  if (unsent != 0) {
    dropped_.fetch_add(unsent);
    logger::Warnf("MQTT client closed with {} messages not sent", unsent);
  }
}

void MQTTClient::onConnected() {
  logger::Default()->Infof("MQTT 已连接");
  status::Metrics().brokerConnected.store(1);
  dropWarned_.store(false);
  auto dropped = dropped_.load();
  auto reported = droppedReported_.exchange(dropped);
  if (dropped > reported) {
    logger::Warnf("MQTT offline buffer was full: {} messages dropped", dropped - reported);
  }
  {
    std::lock_guard lk(mu_);
    // Every session starts clean: whatever was handed over on the last connection and is not
    // confirmed is gone from Paho, whether or not it said so. Send it again.
    stale_.clear();
    for (auto& [attempt, s] : sending_) {
      s.m.staleAttempt = attempt;
      stale_.emplace(attempt, s.seq);
      takeBackLocked(s.seq, std::move(s.m));
    }
    sending_.clear();
    connected_ = true;
    scheduleResendLocked();
  }
  {
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (auto err = cb->Connect(*this)) logger::Fatalf("connect callback err, {}", *err);
    }
  }
  {
    std::lock_guard lk(firstMu_);
    firstDone_ = true;
  }
  firstCv_.notify_all();
}

void MQTTClient::onLost(const std::string& cause) {
  // Paho rarely names the reason; a loss is an error either way.
  logger::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
  status::Metrics().brokerConnected.store(0);
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, {}", *err);
  }
}

void MQTTClient::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(cb));
}

utils::Error MQTTClient::noteDropped() {
  auto n = dropped_.fetch_add(1) + 1;
  if (!dropWarned_.exchange(true)) {
    logger::Warnf(
        "MQTT offline buffer full ({} messages): dropping new messages, {} dropped so far",
        bufferSize_, n);
  }
  return utils::Error(
      fmt::format("mqtt offline buffer full ({} messages), message dropped", bufferSize_));
}

int MQTTClient::handOver(std::uint64_t attempt, const mqtt::const_message_ptr& msg) {
  try {
    client_->publish(msg, reinterpret_cast<void*>(static_cast<std::uintptr_t>(attempt)), listener_);
    return MQTTASYNC_SUCCESS;
  } catch (const mqtt::exception& e) {
    return e.get_return_code() != MQTTASYNC_SUCCESS ? e.get_return_code() : MQTTASYNC_FAILURE;
  } catch (const std::exception&) {
    return MQTTASYNC_FAILURE;
  }
}

void MQTTClient::takeBackLocked(std::uint64_t seq, Message m) {
  if (m.handOvers >= kMaxHandOvers) {
    auto n = dropped_.fetch_add(1) + 1;
    logger::Warnf("MQTT message to {} dropped after {} failed sends ({} dropped so far)",
                  m.msg->get_topic(), m.handOvers, n);
    return;
  }
  buffered_.fetch_add(1, std::memory_order_relaxed);
  buffer_.emplace(seq, std::move(m));
}

void MQTTClient::scheduleResendLocked() {
  if (resending_ || !connected_ || buffer_.empty() || closed_.load()) return;
  resending_ = true;
  if (!events_.Post([this] { resend(); })) resending_ = false;
}

void MQTTClient::resend() {
  CallGuard guard(*this);
  for (;;) {
    std::uint64_t attempt = 0;
    mqtt::const_message_ptr msg;
    {
      std::lock_guard lk(mu_);
      if (!guard || closed_.load() || !connected_ || buffer_.empty()) {
        resending_ = false;
        return;
      }
      auto node = buffer_.extract(buffer_.begin());
      node.mapped().handOvers++;
      if (node.mapped().staleAttempt != 0) {
        stale_.erase(node.mapped().staleAttempt);
        node.mapped().staleAttempt = 0;
      }
      attempt = nextAttempt_++;
      msg = node.mapped().msg;
      sending_.emplace(attempt, Sending{node.key(), std::move(node.mapped())});
    }
    int rc = handOver(attempt, msg);
    if (rc == MQTTASYNC_SUCCESS) continue;
    {
      std::lock_guard lk(mu_);
      auto it = sending_.find(attempt);
      if (it != sending_.end()) {
        auto s = std::move(it->second);
        sending_.erase(it);
        s.m.handOvers--;  // never reached Paho
        if (Retryable(rc)) {
          buffer_.emplace(s.seq, std::move(s.m));
        } else {
          dropped_.fetch_add(1);
          logger::Errorf("MQTT message to {} dropped: paho error {}", s.m.msg->get_topic(), rc);
        }
      }
      if (rc != MQTTASYNC_MAX_BUFFERED_MESSAGES && rc != MQTTASYNC_MAX_MESSAGES_INFLIGHT &&
          Retryable(rc)) {
        // The connection is going away; the reconnection resumes from here.
        resending_ = false;
        return;
      }
    }
    std::this_thread::sleep_for(kResendPause);
  }
}

void MQTTClient::delivered(std::uint64_t attempt) {
  published_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  if (sending_.erase(attempt) != 0) return;
  // Confirmed after the session reset: drop the copy waiting to go again.
  auto st = stale_.find(attempt);
  if (st == stale_.end()) return;
  auto it = buffer_.find(st->second);
  if (it != buffer_.end() && it->second.staleAttempt == attempt) buffer_.erase(it);
  stale_.erase(st);
}

void MQTTClient::failed(std::uint64_t attempt) {
  std::lock_guard lk(mu_);
  auto it = sending_.find(attempt);
  if (it == sending_.end()) return;
  auto s = std::move(it->second);
  sending_.erase(it);
  takeBackLocked(s.seq, std::move(s.m));
  scheduleResendLocked();
}

utils::Status MQTTClient::Publish(const utils::Context&, const std::vector<std::string>& topic,
                                  std::string_view payload) {
  CallGuard guard(*this);
  if (!guard) return utils::Error(kClosedText);
  std::string name = JoinTopic(topic, '/');
  if (auto err = CheckTopicName(name)) return err;
  mqtt::const_message_ptr msg;
  try {
    msg = mqtt::message::create(std::move(name), payload.data(), payload.size(), qos_, false);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  std::uint64_t seq = 0;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lk(mu_);
    if (buffer_.size() + sending_.size() >= static_cast<std::size_t>(bufferSize_)) {
      return noteDropped();
    }
    seq = nextSeq_++;
    // Behind a non-empty buffer the message waits its turn, so that order is kept.
    if (!connected_ || resending_ || !buffer_.empty()) {
      buffered_.fetch_add(1, std::memory_order_relaxed);
      buffer_.emplace(seq, Message{std::move(msg)});
      scheduleResendLocked();
      return {};
    }
    attempt = nextAttempt_++;
    sending_.emplace(attempt, Sending{seq, Message{msg, 1}});
  }
  // No wait for the outcome: the listener settles it, and a failure puts the message back.
  int rc = handOver(attempt, msg);
  if (rc == MQTTASYNC_SUCCESS) return {};
  std::lock_guard lk(mu_);
  auto it = sending_.find(attempt);
  if (it == sending_.end()) return {};
  auto s = std::move(it->second);
  sending_.erase(it);
  if (!Retryable(rc)) {
    return utils::Error(fmt::format("mqtt publish failed: paho error {}", rc));
  }
  s.m.handOvers--;  // never reached Paho
  buffered_.fetch_add(1, std::memory_order_relaxed);
  buffer_.emplace(s.seq, std::move(s.m));
  scheduleResendLocked();
  return {};
}

utils::Status MQTTClient::waitRequest(const mqtt::token_ptr& tok, std::string_view what) const {
  if (!tok->wait_for(opts_.requestWait)) {
    return utils::Error(fmt::format("mqtt {} timed out", what));
  }
  return {};
}

utils::Status MQTTClient::Consume(const utils::Context&, const std::vector<std::string>& topic,
                                  int splitN, Handler handler) {
  CallGuard guard(*this);
  if (!guard) return utils::Error(kClosedText);
  std::string filter = JoinTopic(topic, '/');
  // The route is in place before the broker can deliver.
  std::optional<Route> previous;
  {
    std::unique_lock lk(routesMu_);
    auto [it, inserted] = routes_.try_emplace(filter, Route{splitN, handler});
    if (!inserted) {
      previous = it->second;
      it->second = Route{splitN, std::move(handler)};
    }
  }
  utils::Status err;
  try {
    err = waitRequest(client_->subscribe(filter, 0), "subscribe");
  } catch (const std::exception& e) {
    err = utils::Error(e.what());
  }
  if (err) {
    std::unique_lock lk(routesMu_);
    if (previous) {
      routes_[filter] = std::move(*previous);
    } else {
      routes_.erase(filter);
    }
  }
  return err;
}

utils::Status MQTTClient::UnSubscription(const utils::Context&,
                                         const std::vector<std::string>& topic) {
  CallGuard guard(*this);
  if (!guard) return utils::Error(kClosedText);
  std::string filter = JoinTopic(topic, '/');
  try {
    if (auto err = waitRequest(client_->unsubscribe(filter), "unsubscribe")) return err;
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  std::unique_lock lk(routesMu_);
  routes_.erase(filter);
  return {};
}

void MQTTClient::dispatch(const mqtt::const_message_ptr& msg) {
  const std::string& topic = msg->get_topic();
  std::vector<Route> matched;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& [filter, route] : routes_) {
      if (TopicMatches(filter, topic)) matched.push_back(route);
    }
  }
  for (const auto& route : matched) {
    route.handler(topic, SplitN(topic, '/', route.splitN), msg->get_payload_str());
  }
}

Stats MQTTClient::GetStats() const {
  Stats s;
  s.published = published_.load(std::memory_order_relaxed);
  s.buffered = buffered_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace

utils::Result<ClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts) {
  int version =
      cfg.ProtocolVersion != 0 ? static_cast<int>(cfg.ProtocolVersion) : kDefaultProtocolVersion;
  if (version != MQTTVERSION_3_1_1 && version != MQTTVERSION_3_1) {
    return utils::Error(fmt::format("unsupported mqtt protocol version {}", version));
  }
  if (cfg.Qos != 0 && cfg.Qos != 1) {
    return utils::Error(fmt::format("unsupported mqtt qos {}: use 0 or 1", cfg.Qos));
  }
  int bufferSize = cfg.BufferSize > 0 ? cfg.BufferSize : kDefaultBufferSize;
  std::shared_ptr<MQTTClient> client;
  try {
    client = std::make_shared<MQTTClient>(cfg, opts, version, cfg.Qos, bufferSize);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  if (auto err = client->Connect()) {
    client->Close();
    return *err;
  }
  std::function<void()> cleanup = [client] { client->Close(); };
  return ClientAndCleanup{client, std::move(cleanup)};
}

utils::Result<ClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg) {
  return NewMQTTClient(cfg, MQTTOptions{});
}

}  // namespace mq
