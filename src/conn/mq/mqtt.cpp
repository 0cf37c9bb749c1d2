#include "conn/mq/mqtt.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "conn/mq/attempts.h"
#include "conn/mq/connection_stats.h"
#include "conn/mq/task_queue.h"
#include "conn/mq/tls.h"
#include "conn/mq/topic.h"
#include "logger/library_logs.h"
#include "logger/logger.h"
#include "platform/socket.h"

namespace mq {
namespace {

static_assert(kDefaultProtocolVersion == MQTTVERSION_3_1_1);
// Longest wait for the disconnect to complete (less when the stop's deadline is nearer).
constexpr auto kDisconnectWait = std::chrono::milliseconds(1000);
constexpr auto kFirstConnectWait = std::chrono::seconds(5);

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

// The broker closes the connection on a publish to a topic name it refuses (wildcards, control
// characters, broken UTF-8), which would take every other message in flight down with it: such
// a message never enters the outbox.
utils::Status CheckTopicName(const std::string& topic) {
  if (auto why = TopicNameFault(topic); !why.empty()) {
    return utils::Error(
        fmt::format("mqtt topic name {} {}: message dropped", ShowLevel(topic), why));
  }
  return {};
}

// A refusal that waiting will not cure: the broker answered, and said no.
bool Refusal(int rc) { return rc == 1 || rc == 2 || rc == 4 || rc == 5; }

// Paho says only that the connection failed, whether no TCP connection could be made, the
// broker took it and never answered (frozen), or the port speaks TLS. One connection of our
// own, with an MQTT CONNECT of a client id of its own, tells them apart.
// Waits in steps, so that a client closing meanwhile is not held up.
std::string ExplainConnectFailure(const MQTTConfig& cfg, const std::atomic<bool>& closed) {
  constexpr auto kProbeWait = std::chrono::seconds(3);
  auto sock = platform::ConnectTcp(cfg.Host, cfg.Port, std::chrono::seconds(1));
  if (!sock) return "cannot open a TCP connection: " + sock.error().Text();
  // CONNECT, MQTT 3.1.1, clean session, keep-alive 10 s, client id "od-probe".
  static constexpr unsigned char kConnect[] = {0x10, 20, 0, 4,   'M', 'Q', 'T', 'T', 4,   2,   0,
                                               10,   0,  8, 'o', 'd', '-', 'p', 'r', 'o', 'b', 'e'};
  std::string what;
  if (!platform::WaitSocket(*sock, true, 1000) ||
      platform::SocketSend(*sock, kConnect, sizeof kConnect) != sizeof kConnect) {
    what = "the TCP connection opened but the MQTT connect could not be sent";
  } else if (![&] {
               for (int step = 0; step < kProbeWait.count() * 10 && !closed.load(); ++step) {
                 if (platform::WaitSocket(*sock, false, 100)) return true;
               }
               return false;
             }()) {
    what = fmt::format(
        "the TCP connection opened but the broker did not answer the MQTT connect within {} s "
        "(is the broker frozen or overloaded?)",
        kProbeWait.count());
  } else {
    unsigned char first = 0;
    const auto n = platform::SocketRecv(*sock, &first, 1);
    if (n == 1 && first == 0x20) {
      what = "the broker did not answer the MQTT connect in time (it answers now)";
    } else if (n == 1 && (first == 0x15 || first == 0x16)) {
      what = "the port answers in TLS: set mq.mqtt.tls";
    } else {
      what =
          "the broker closed the connection without answering the MQTT connect (a TLS port? set "
          "mq.mqtt.tls)";
    }
  }
  platform::CloseSocket(*sock);
  return what;
}

// What a failed connection means at the plant, with the broker's address.
std::string ConnectFailure(const MQTTConfig& cfg, const mqtt::exception& e,
                           const std::atomic<bool>& closed) {
  std::string what;
  switch (e.get_return_code()) {
    case 1:
      what = "the broker refused the protocol version (CONNACK 1)";
      break;
    case 2:
      what = "the broker refused the client identifier (CONNACK 2)";
      break;
    case 3:
      what = "the broker is unavailable (CONNACK 3)";
      break;
    case 4:
      what = "bad user name or password (CONNACK 4)";
      break;
    case 5:
      what = "not authorised (bad user name or password) (CONNACK 5)";
      break;
    case MQTTASYNC_FAILURE:
      what = ExplainConnectFailure(cfg, closed);
      break;
    default:
      what = e.what();
      break;
  }
  return fmt::format("MQTT connection to {}:{} failed: {}", cfg.Host, cfg.Port, what);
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

class MQTTClient final : public MQ, private Sink {
 public:
  MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos);
  ~MQTTClient() override { Close(); }

  // Opens the outbox, then the first connection. A failure is returned when the outbox cannot
  // be opened, the broker refused (credentials, TLS) or requireAtStart is set; else the client
  // starts disconnected and connects in the background.
  utils::Status Connect();
  // Disconnects and stops every task; later calls fail. Idempotent.
  void Close();
  void CloseBy(utils::TimePoint deadline) override {
    closeBy_.store(deadline.time_since_epoch().count());
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override;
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
    int splitN = 0;
    Handler handler;
  };

  void onConnected();
  void onLost(const std::string& cause);
  // One connection attempt; the failure's text, empty on success. refused: waiting will not
  // cure it.
  std::string connectOnce(bool& refused);
  // Connects again after a loss (or a failed first connection), doubling the wait up to
  // maxRetry; Paho's own reconnection would say nothing of its failed attempts.
  void retryLoop();
  void wantConnection();
  void dispatch(const mqtt::const_message_ptr& msg);
  utils::Status waitRequest(const mqtt::token_ptr& tok, std::string_view what) const;
  // Called by the outbox's thread.
  Result Send(const Envelope& m) override;

  const MQTTConfig cfg_;
  const MQTTOptions opts_;
  // Time of the reconnect pauses and of the outbox when it names none.
  const std::shared_ptr<utils::Clock> clock_ = utils::OrSteady(opts_.clock);
  const int version_;
  const int qos_;

  // Guards callbacks_; held for writing while callbacks run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Topic filter to its handler; a later Consume of the same filter replaces the handler.
  std::shared_mutex routesMu_;
  std::map<std::string, Route, std::less<>> routes_;

  std::atomic<bool> closed_{false};
  std::atomic<utils::Duration::rep> closeBy_{0};  // 0: no deadline
  std::atomic<int> inflight_{0};
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeDone_ = false;  // under closeMu_

  // Set once the connect procedure of the first connection has run.
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  bool firstDone_ = false;

  mqtt::connect_options co_;
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  utils::ClockWaiter retryWaits_{*clock_, retryMu_, retryCv_};
  bool retryWanted_ = false;  // under retryMu_
  std::thread retry_;

  DeliveryListener listener_{*this};
  TaskQueue events_{"mqtt connection"};
  TaskQueue messages_{"mqtt delivery"};
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<mqtt::async_client> client_;  // declared last: destroyed first
};

std::uint64_t SeqOf(const mqtt::token& tok) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tok.get_user_context()));
}

void DeliveryListener::on_success(const mqtt::token& tok) { c_.outbox_->Confirm(SeqOf(tok)); }
void DeliveryListener::on_failure(const mqtt::token& tok) { c_.outbox_->Fail(SeqOf(tok)); }

MQTTClient::MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos)
    : cfg_(cfg), opts_(opts), version_(version), qos_(qos) {
  logger::PrepareMqttLibrary();
  mqtt::create_options create(version_);
  // The outbox keeps what is not confirmed: Paho's buffer would lose it when a clean session
  // starts.
  create.set_send_while_disconnected(false, false);
  // Paho's queue of messages not yet written holds at most the outbox's window.
  create.set_max_buffered_messages(static_cast<int>(opts_.outbox.window) + 1);
  create.set_delete_oldest_messages(false);
  // Empty client id: the broker assigns one. No persistence: the buffer lives in memory.
  client_ = std::make_unique<mqtt::async_client>(cfg_.URL(), "", create, nullptr);

  // Paho calls these on its own thread while holding its lock: hand the work to our tasks and
  // never let an exception unwind into the C library.
  client_->set_connected_handler([this](const std::string&) {
    try {
      events_.Post([this] { onConnected(); });
    } catch (...) {
    }
  });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    // Stop handing messages over at once; the unconfirmed go again after the reconnection.
    if (outbox_) outbox_->Pause();
    wantConnection();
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
  OutboxOptions outboxOptions = opts_.outbox;
  if (!outboxOptions.clock) outboxOptions.clock = clock_;
  auto outbox = Outbox::Open(std::move(outboxOptions), *this);
  if (!outbox) return outbox.error();
  outbox_ = std::move(*outbox);
  co_.set_mqtt_version(version_);
  co_.set_clean_session(true);
  co_.set_keep_alive_interval(
      static_cast<int>(cfg_.KeepAlive != 0 ? cfg_.KeepAlive : kDefaultKeepAlive));
  co_.set_connect_timeout(
      static_cast<int>(cfg_.ConnectTimeout != 0 ? cfg_.ConnectTimeout : kDefaultConnectTimeout));
  co_.set_automatic_reconnect(false);
  if (!cfg_.Username.empty()) {
    co_.set_user_name(cfg_.Username);
    if (!cfg_.Password.empty()) co_.set_password(cfg_.Password);
  }
  if (auto err = ApplyTLS(cfg_.TLS, cfg_.Host, cfg_.Port, co_)) return err;
  retry_ = std::thread([this] { retryLoop(); });
  bool refused = false;
  if (auto failure = connectOnce(refused); !failure.empty()) {
    if (refused || opts_.requireAtStart) return utils::Error(failure);
    logger::Errorf(
        "{}; starting without the broker: values are kept in the outbox and the connection is "
        "tried again in the background",
        failure);
    ProcessConnectionStats().connected.Set(0);
    wantConnection();
    return {};
  }
  // Paho reports the connection to our task just after the connect completes; wait for that
  // procedure so a callback registered next is first called at the next connection.
  std::unique_lock lk(firstMu_);
  firstCv_.wait_for(lk, kFirstConnectWait, [this] { return firstDone_; });
  return {};
}

std::string MQTTClient::connectOnce(bool& refused) {
  refused = false;
  try {
    auto tok = client_->connect(co_);
    // In steps, so that Close need not wait out a connect time-out.
    while (!tok->wait_for(std::chrono::milliseconds(100))) {
      if (closed_.load()) return kClosedText;
    }
    return {};
  } catch (const mqtt::exception& e) {
    const int rc = e.get_return_code();
    refused = Refusal(rc);
    // Paho reports a refused certificate as a bare connect failure: find the reason now. A
    // CONNACK code means the handshake went through.
    if (cfg_.TLS.On() && (rc < 1 || rc > 5)) {
      auto why = TLSHandshakeFailure(cfg_.TLS, cfg_.Host, cfg_.Port, std::chrono::seconds(5));
      if (!why.empty()) {
        refused = true;
        return why;
      }
    }
    return ConnectFailure(cfg_, e, closed_);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void MQTTClient::wantConnection() {
  {
    std::lock_guard lk(retryMu_);
    retryWanted_ = true;
  }
  retryCv_.notify_all();
}

void MQTTClient::retryLoop() {
  auto delay = opts_.minRetry;
  AttemptLog attempts;
  std::unique_lock lk(retryMu_);
  while (true) {
    retryCv_.wait(lk, [this] { return closed_.load() || retryWanted_; });
    if (utils::WaitUntil(*clock_, lk, retryCv_, clock_->Now() + delay,
                         [this] { return closed_.load(); })) {
      return;
    }
    // Cleared before the attempt: a loss right after it succeeds asks again.
    retryWanted_ = false;
    lk.unlock();
    bool refused = false;
    std::string failure;
    try {
      if (!client_->is_connected()) failure = connectOnce(refused);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lk.lock();
    if (closed_.load()) return;
    if (failure.empty()) {
      // The connected handler runs the connect procedure.
      delay = opts_.minRetry;
      attempts.Connected();
      continue;
    }
    retryWanted_ = true;
    delay = NextRetry(delay, opts_.maxRetry);
    if (attempts.Failed(clock_->Now())) {
      logger::Errorf("{} (attempt {}{}; next in {} s)", failure, attempts.Attempts(),
                     attempts.Unsaid() == 0
                         ? std::string()
                         : fmt::format(", {} failed attempts not logged since the last line",
                                       attempts.Unsaid()),
                     delay.count());
    }
  }
}

void MQTTClient::Close() {
  {
    std::unique_lock lk(closeMu_);
    if (closeDone_) return;
    closeDone_ = true;
    closed_.store(true);
    closeCv_.wait(lk, [this] { return inflight_.load() == 0; });
  }
  { std::lock_guard lk(retryMu_); }
  retryCv_.notify_all();
  if (retry_.joinable()) retry_.join();
  // Unconfirmed messages stay in the store for the next start; stop handing them over first.
  if (outbox_) outbox_->Stop();
  if (client_) {
    try {
      if (client_->is_connected()) {
        // No time for in-flight messages: the outbox has stopped and keeps what is not
        // confirmed for the next start, so a late confirmation would change nothing. Given
        // time, Paho finishes the disconnect only at the next turn of its one-second poll.
        auto wait = kDisconnectWait;
        if (const auto by = closeBy_.load(); by != 0) {
          const auto left = utils::TimePoint(utils::Duration(by)) - utils::SteadyClock()->Now();
          wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                            std::chrono::milliseconds(0), wait);
        }
        auto token = client_->disconnect(std::chrono::milliseconds(0));
        if (wait.count() > 0) token->wait_for(wait);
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
  ProcessConnectionStats().connected.Set(1);
  // Every session starts clean: what was handed over on the last connection and is not
  // confirmed is gone from Paho, whether or not it said so. Send it again.
  outbox_->Pause();
  outbox_->Resume();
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
  ProcessConnectionStats().connected.Set(0);
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (auto err = cb->Lost(*this)) logger::Fatalf("lost callback err, {}", *err);
  }
}

void MQTTClient::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(cb));
}

Sink::Result MQTTClient::Send(const Envelope& m) {
  try {
    auto msg = mqtt::message::create(m.topic, m.payload.data(), m.payload.size(), qos_, false);
    // Paho's per-message context is a pointer: the sequence number travels in it and comes back
    // with the delivery; it is never dereferenced.
    client_->publish(msg,
                     reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                         static_cast<std::uintptr_t>(m.seq)),
                     listener_);
    return Result::Handed;
  } catch (const mqtt::exception& e) {
    int rc = e.get_return_code();
    if (rc == MQTTASYNC_SUCCESS || Retryable(rc)) return Result::Later;
    logger::Errorf("MQTT message to {} dropped: {}", m.topic, e.what());
    return Result::Refused;
  } catch (const std::exception& e) {
    logger::Errorf("MQTT message to {} dropped: {}", m.topic, e.what());
    return Result::Refused;
  }
}

utils::Status MQTTClient::Publish(const utils::Context&, const std::vector<std::string>& topic,
                                  std::string_view payload) {
  CallGuard guard(*this);
  if (!guard) return utils::Error(kClosedText);
  std::string name = JoinTopic(topic, '/');
  if (auto err = CheckTopicName(name)) return err;
  return outbox_->Accept(std::move(name), {}, payload);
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
  if (!outbox_) return s;
  s.outbox = outbox_->Stats();
  s.published = s.outbox.confirmed;
  s.buffered = s.outbox.accepted;
  s.dropped = s.outbox.dropped;
  return s;
}

}  // namespace

utils::Result<BrokerClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg,
                                                    const MQTTOptions& opts) {
  const int version =
      static_cast<int>(cfg.ProtocolVersion != 0 ? cfg.ProtocolVersion : kDefaultProtocolVersion);
  if (version != MQTTVERSION_3_1_1 && version != MQTTVERSION_3_1) {
    return utils::Error(fmt::format("unsupported mqtt protocol version {}", version));
  }
  if (cfg.Qos != 0 && cfg.Qos != 1) {
    return utils::Error(fmt::format("unsupported mqtt qos {}: use 0 or 1", cfg.Qos));
  }
  MQTTOptions withBuffer = opts;
  withBuffer.outbox.memoryMessages =
      static_cast<std::size_t>(cfg.BufferSize > 0 ? cfg.BufferSize : kDefaultBufferSize);
  withBuffer.outbox.name = "MQTT";
  std::shared_ptr<MQTTClient> client;
  try {
    client = std::make_shared<MQTTClient>(cfg, withBuffer, version, cfg.Qos);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  if (auto err = client->Connect()) {
    client->Close();
    return *err;
  }
  std::function<void()> cleanup = [client] { client->Close(); };
  return BrokerClientAndCleanup{client, std::move(cleanup)};
}

utils::Result<BrokerClientAndCleanup> NewMQTTClient(const MQTTConfig& cfg) {
  return NewMQTTClient(cfg, MQTTOptions{});
}

}  // namespace mq
