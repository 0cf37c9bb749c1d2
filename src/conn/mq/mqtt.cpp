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
#include <utility>

#include "conn/mq/task_queue.h"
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
// A publish waiting for its hand-over rechecks the connection this often, so that a loss
// during the wait turns it into a buffered publish instead of holding the caller.
constexpr auto kPublishWaitSlice = std::chrono::milliseconds(50);

const char* const kClosedText = "mqtt client closed";

// Counts completed publishes; Paho calls it on its own thread, so it only touches atomics.
class DeliveryCounter final : public mqtt::iaction_listener {
 public:
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> failed{0};

 private:
  void on_success(const mqtt::token&) override {
    published.fetch_add(1, std::memory_order_relaxed);
  }
  void on_failure(const mqtt::token&) override { failed.fetch_add(1, std::memory_order_relaxed); }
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

  void onConnected();
  void onLost(const std::string& cause);
  void dispatch(const mqtt::const_message_ptr& msg);
  utils::Error noteDropped();
  utils::Status waitRequest(const mqtt::token_ptr& tok, std::string_view what) const;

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

  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> droppedReported_{0};
  std::atomic<bool> dropWarned_{false};
  DeliveryCounter delivered_;

  TaskQueue events_{"mqtt connection"};
  TaskQueue messages_{"mqtt delivery"};
  std::unique_ptr<mqtt::async_client> client_;  // declared last: destroyed first
};

MQTTClient::MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos,
                       int bufferSize)
    : cfg_(cfg), opts_(opts), version_(version), qos_(qos), bufferSize_(bufferSize) {
  mqtt::create_options create(version_);
  create.set_send_while_disconnected(true, true);
  create.set_max_buffered_messages(bufferSize_);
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

utils::Status MQTTClient::Publish(const utils::Context&, const std::vector<std::string>& topic,
                                  std::string_view payload) {
  CallGuard guard(*this);
  if (!guard) return utils::Error(kClosedText);
  bool connected = client_->is_connected();
  mqtt::delivery_token_ptr tok;
  try {
    auto msg =
        mqtt::message::create(JoinTopic(topic, '/'), payload.data(), payload.size(), qos_, false);
    tok = client_->publish(std::move(msg), nullptr, delivered_);
  } catch (const mqtt::exception& e) {
    if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES) return noteDropped();
    return utils::Error(e.what());
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  if (!connected) {
    // Kept in the offline buffer and sent after reconnection.
    buffered_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  try {
    auto deadline = std::chrono::steady_clock::now() + opts_.publishWait;
    while (!tok->wait_for(kPublishWaitSlice)) {
      if (!client_->is_connected() || std::chrono::steady_clock::now() >= deadline) {
        buffered_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    }
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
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
  s.published = delivered_.published.load(std::memory_order_relaxed);
  s.buffered = buffered_.load(std::memory_order_relaxed);
  s.dropped =
      dropped_.load(std::memory_order_relaxed) + delivered_.failed.load(std::memory_order_relaxed);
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
