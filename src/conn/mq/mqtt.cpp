#include "conn/mq/mqtt.h"

#include <fmt/format.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "conn/mq/attempts.h"
#include "conn/mq/connection_stats.h"
#include "conn/mq/task_queue.h"
#include "conn/mq/tls.h"
#include "conn/mq/topic.h"
#include "logger/logger.h"
#include "platform/socket.h"

namespace mq {
namespace {

static_assert(kDefaultProtocolVersion == MQTT_PROTOCOL_V311);
// Longest wait for the disconnect to be written (less when the stop's deadline is nearer).
constexpr auto kDisconnectWait = std::chrono::milliseconds(1000);
constexpr auto kFirstConnectWait = std::chrono::seconds(5);
// The network thread's longest wait in the library: how soon it sees a close. Publishes and
// the socket wake it at once.
constexpr int kLoopWaitMs = 100;
// The library refuses a shorter keep-alive interval.
constexpr std::uint32_t kMinKeepAlive = 5;

const char* const kClosedText = "mqtt client closed";

void InitLibrary() {
  static std::once_flag once;
  // Process-wide (OpenSSL's set-up among it); never undone, as other clients may still run.
  std::call_once(once, [] { mosquitto_lib_init(); });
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
bool Refusal(int connack) { return connack == 1 || connack == 2 || connack == 4 || connack == 5; }

std::string ConnackText(int connack) {
  switch (connack) {
    case 1:
      return "the broker refused the protocol version (CONNACK 1)";
    case 2:
      return "the broker refused the client identifier (CONNACK 2)";
    case 3:
      return "the broker is unavailable (CONNACK 3)";
    case 4:
      return "bad user name or password (CONNACK 4)";
    case 5:
      return "not authorised (bad user name or password) (CONNACK 5)";
    default:
      return fmt::format("the broker refused the connection (CONNACK {})", connack);
  }
}

// The library says only that the connection failed or timed out, whether no TCP connection
// could be made, the broker took it and never answered (frozen), or the port speaks TLS. One
// connection of our own, with an MQTT CONNECT of a client id of its own, tells them apart. Waits in
// steps, so that a client closing meanwhile is not held up.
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
std::string ConnectFailure(const MQTTConfig& cfg, const std::string& what) {
  return fmt::format("MQTT connection to {}:{} failed: {}", cfg.Host, cfg.Port, what);
}

// What the library's return code says, errno included while it still holds the cause.
std::string LibraryError(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) {
    return std::error_code(savedErrno, std::system_category()).message();
  }
  return mosquitto_strerror(rc);
}

// Which outbox message each packet id carries. The sender records it once the library has
// returned the id, the network thread when the broker confirmed it; the confirmation may come
// first, so whichever comes second settles the message. Packet ids count up one by one (they
// wrap at 65,535), and at most the in-flight window is open at once: a table of four times
// the window, indexed by the id, never holds two open ids in one slot.
class PacketIds {
 public:
  explicit PacketIds(std::size_t window)
      : slots_(std::min<std::size_t>(std::bit_ceil(window * 4 + 64), 65536)),
        mask_(slots_.size() - 1) {}
  // The message seq went out as mid; true when its confirmation came already.
  bool Sent(int mid, std::uint64_t seq) {
    auto& slot = at(mid);
    if (slot.exchange(seq, std::memory_order_acq_rel) != kConfirmed) return false;
    slot.store(0, std::memory_order_release);
    return true;
  }
  // The broker confirmed mid: its message, or 0 when the sender has not recorded it yet.
  std::uint64_t Confirmed(int mid) {
    auto& slot = at(mid);
    const auto seq = slot.exchange(kConfirmed, std::memory_order_acq_rel);
    if (seq == 0 || seq == kConfirmed) return 0;
    slot.store(0, std::memory_order_release);
    return seq;
  }
  // A new connection numbers from 1 again. Only while nothing is sent.
  void Reset() {
    for (auto& s : slots_) s.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint64_t kConfirmed = ~std::uint64_t{0};
  std::atomic<std::uint64_t>& at(int mid) { return slots_[static_cast<std::size_t>(mid) & mask_]; }
  std::vector<std::atomic<std::uint64_t>> slots_;
  const std::size_t mask_;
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
  // Marks a call in progress so that Close waits for it before tearing the client down.
  class CallGuard {
   public:
    explicit CallGuard(MQTTClient& c) : c_(c) {
      c_.calls_.fetch_add(1);
      open_ = !c_.closed_.load();
    }
    ~CallGuard() {
      if (c_.calls_.fetch_sub(1) == 1 && c_.closed_.load()) {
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

  // The network thread: the first connection, then the connection served and made again
  // after each loss, doubling the wait up to maxRetry.
  void run();
  // One connection attempt on a handle of its own; the failure's text, empty on success (the
  // handle is then live). refused: waiting will not cure it.
  std::string connectOnce(bool& refused);
  mosquitto* newHandle();
  // Reads and writes until the connection is lost or the client closes.
  void serve();
  // The connection is gone: nothing more is handed to the handle, which is then destroyed.
  void lose(const std::string& cause);
  // Writes the disconnect within the stop's time, then destroys the handle.
  void disconnect();
  // Waits pause; true when the client closed meanwhile.
  bool pause(std::chrono::seconds pause);

  void onConnected();
  void onLost(const std::string& cause);
  void dispatch(const std::string& topic, const std::string& payload);
  // Sends a subscribe or unsubscribe and waits for the broker's answer.
  utils::Status request(std::string_view what, const std::string& filter, bool subscribe);
  // Called by the outbox's thread.
  Result Send(const Envelope& m) override;

  // The library's callbacks, on the network thread.
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* line);
  void answered(int mid, bool ok);

  const MQTTConfig cfg_;
  const MQTTOptions opts_;
  // Time of the reconnect pauses and of the outbox when it names none.
  const std::shared_ptr<utils::Clock> clock_ = utils::OrSteady(opts_.clock);
  const int version_;
  const int qos_;
  std::shared_ptr<ssl_ctx_st> tls_;  // null without TLS

  // Guards callbacks_; held for writing while callbacks run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Topic filter to its handler; a later Consume of the same filter replaces the handler.
  std::shared_mutex routesMu_;
  std::map<std::string, Route, std::less<>> routes_;

  std::atomic<bool> closed_{false};
  std::atomic<utils::Duration::rep> closeBy_{0};  // 0: no deadline
  std::atomic<int> calls_{0};
  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeDone_ = false;  // under closeMu_

  // The outcome of the first attempt, and then of its connect procedure.
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  std::optional<std::pair<std::string, bool>> firstTried_;  // failure, refused
  bool firstDone_ = false;

  // The network thread's own: the handle of the current connection and its CONNACK (-1: none
  // yet).
  mosquitto* net_ = nullptr;
  int connack_ = -1;

  // The handle others may use (null while disconnected), and the connection's number.
  std::mutex liveMu_;
  mosquitto* live_ = nullptr;
  std::uint64_t generation_ = 0;  // also read under requestMu_

  // Subscribe and unsubscribe answers of the current connection, by packet id.
  std::mutex requestMu_;
  std::condition_variable requestCv_;
  std::map<int, bool> answers_;
  std::uint64_t answersOf_ = 0;  // the connection they belong to

  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
  utils::ClockWaiter pauseWaits_{*clock_, pauseMu_, pauseCv_};

  PacketIds ids_{opts_.outbox.window};
  TaskQueue events_{"mqtt connection"};
  TaskQueue messages_{"mqtt delivery"};
  std::unique_ptr<Outbox> outbox_;
  std::thread network_;
};

MQTTClient::MQTTClient(const MQTTConfig& cfg, const MQTTOptions& opts, int version, int qos)
    : cfg_(cfg), opts_(opts), version_(version), qos_(qos) {
  InitLibrary();
}

utils::Status MQTTClient::Connect() {
  auto tls = MQTTTLSContext(cfg_.TLS, cfg_.Host);
  if (!tls) return tls.error();
  tls_ = std::move(*tls);
  OutboxOptions outboxOptions = opts_.outbox;
  if (!outboxOptions.clock) outboxOptions.clock = clock_;
  auto outbox = Outbox::Open(std::move(outboxOptions), *this);
  if (!outbox) return outbox.error();
  outbox_ = std::move(*outbox);
  network_ = std::thread([this] { run(); });
  std::unique_lock lk(firstMu_);
  firstCv_.wait(lk, [this] { return firstTried_.has_value(); });
  const auto [failure, refused] = *firstTried_;
  if (!failure.empty()) {
    if (refused || opts_.requireAtStart) return utils::Error(failure);
    logger::Errorf(
        "{}; starting without the broker: values are kept in the outbox and the connection is "
        "tried again in the background",
        failure);
    ProcessConnectionStats().connected.Set(0);
    return {};
  }
  // The connect procedure runs on our task just after the connection; wait for it so a
  // callback registered next is first called at the next connection.
  firstCv_.wait_for(lk, kFirstConnectWait, [this] { return firstDone_; });
  return {};
}

void MQTTClient::run() {
  bool refused = false;
  std::string failure = connectOnce(refused);
  {
    std::lock_guard lk(firstMu_);
    firstTried_.emplace(failure, refused);
  }
  firstCv_.notify_all();
  if (!failure.empty() && (refused || opts_.requireAtStart)) return;
  auto delay = opts_.minRetry;
  AttemptLog attempts;
  if (failure.empty()) serve();
  while (!closed_.load()) {
    if (pause(delay)) return;
    failure = connectOnce(refused);
    if (closed_.load()) return;
    if (failure.empty()) {
      delay = opts_.minRetry;
      attempts.Connected();
      serve();
      continue;
    }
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

bool MQTTClient::pause(std::chrono::seconds pause) {
  std::unique_lock lk(pauseMu_);
  return utils::WaitUntil(*clock_, lk, pauseCv_, clock_->Now() + pause,
                          [this] { return closed_.load(); });
}

mosquitto* MQTTClient::newHandle() {
  // A clean session and no client id: the broker assigns one. A new handle per connection,
  // so that nothing the library kept of the last one is sent again beside the outbox.
  mosquitto* h = mosquitto_new(nullptr, true, this);
  if (h == nullptr) return nullptr;
  // Others hand it messages while this thread reads and writes.
  mosquitto_threaded_set(h, true);
  mosquitto_int_option(h, MOSQ_OPT_PROTOCOL_VERSION, version_);
  // Everything the outbox hands over goes out at once.
  mosquitto_max_inflight_messages_set(h, static_cast<unsigned>(opts_.outbox.window));
  if (!cfg_.Username.empty()) {
    mosquitto_username_pw_set(h, cfg_.Username.c_str(),
                              cfg_.Password.empty() ? nullptr : cfg_.Password.c_str());
  }
  if (tls_) {
    // Our context as it is: the library adds no settings of its own.
    mosquitto_int_option(h, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(h, MOSQ_OPT_SSL_CTX, tls_.get());
  }
  mosquitto_connect_callback_set(h, OnConnect);
  mosquitto_publish_callback_set(h, OnPublish);
  mosquitto_message_callback_set(h, OnMessage);
  mosquitto_subscribe_callback_set(h, OnSubscribe);
  mosquitto_unsubscribe_callback_set(h, OnUnsubscribe);
  mosquitto_log_callback_set(h, OnLog);
  return h;
}

std::string MQTTClient::connectOnce(bool& refused) {
  refused = false;
  mosquitto* h = newHandle();
  if (h == nullptr) return ConnectFailure(cfg_, "out of memory");
  net_ = h;
  connack_ = -1;
  const auto keepAlive =
      std::max(kMinKeepAlive, cfg_.KeepAlive != 0 ? cfg_.KeepAlive : kDefaultKeepAlive);
  const auto timeout =
      std::chrono::seconds(cfg_.ConnectTimeout != 0 ? cfg_.ConnectTimeout : kDefaultConnectTimeout);
  const auto clock = utils::SteadyClock();  // a connection runs on real time
  const auto until = clock->Now() + timeout;
  errno = 0;
  int rc = mosquitto_connect_async(h, cfg_.Host.c_str(), cfg_.Port, static_cast<int>(keepAlive));
  while (rc == MOSQ_ERR_SUCCESS && connack_ < 0 && !closed_.load() && clock->Now() < until) {
    rc = mosquitto_loop(h, kLoopWaitMs, 1);
  }
  const int savedErrno = errno;
  if (connack_ == 0 && !closed_.load()) {
    ids_.Reset();
    {
      std::lock_guard lk(liveMu_);
      live_ = h;
      ++generation_;
    }
    std::lock_guard lk(requestMu_);
    answers_.clear();
    answersOf_ = generation_;
    return {};
  }
  net_ = nullptr;
  mosquitto_destroy(h);
  if (closed_.load()) return kClosedText;
  if (connack_ > 0) {
    refused = Refusal(connack_);
    return ConnectFailure(cfg_, ConnackText(connack_));
  }
  // The library names no reason for a refused certificate: find it now.
  if (cfg_.TLS.On()) {
    auto why = TLSHandshakeFailure(cfg_.TLS, cfg_.Host, cfg_.Port, std::chrono::seconds(5));
    if (!why.empty()) {
      refused = true;
      return why;
    }
  }
  logger::Debugf("mqtt connect to {}:{}: {}", cfg_.Host, cfg_.Port,
                 rc == MOSQ_ERR_SUCCESS ? std::string("timed out") : LibraryError(rc, savedErrno));
  return ConnectFailure(cfg_, ExplainConnectFailure(cfg_, closed_));
}

void MQTTClient::serve() {
  events_.Post([this] { onConnected(); });
  int rc = MOSQ_ERR_SUCCESS;
  while (!closed_.load()) {
    errno = 0;
    rc = mosquitto_loop(net_, kLoopWaitMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) break;
  }
  if (closed_.load()) {
    disconnect();
    return;
  }
  lose(LibraryError(rc, errno));
}

void MQTTClient::lose(const std::string& cause) {
  {
    std::lock_guard lk(liveMu_);
    live_ = nullptr;
  }
  // Stop handing messages over at once; the unconfirmed go again after the reconnection.
  outbox_->Pause();
  {
    std::lock_guard lk(requestMu_);
    answersOf_ = 0;
  }
  requestCv_.notify_all();
  events_.Post([this, cause] { onLost(cause); });
  mosquitto_destroy(net_);
  net_ = nullptr;
}

void MQTTClient::disconnect() {
  {
    std::lock_guard lk(liveMu_);
    live_ = nullptr;
  }
  // No time for in-flight messages: the outbox has stopped and keeps what is not confirmed for
  // the next start, so a late confirmation would change nothing. A frozen broker gets the
  // disconnect into its socket's buffer, or nothing, within the stop's time.
  auto wait = kDisconnectWait;
  if (const auto by = closeBy_.load(); by != 0) {
    const auto left = utils::TimePoint(utils::Duration(by)) - utils::SteadyClock()->Now();
    wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                      std::chrono::milliseconds(0), wait);
  }
  const auto until = utils::SteadyClock()->Now() + wait;
  if (mosquitto_disconnect(net_) == MOSQ_ERR_SUCCESS) {
    while (mosquitto_want_write(net_) && utils::SteadyClock()->Now() < until) {
      if (mosquitto_loop(net_, 10, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  mosquitto_destroy(net_);
  net_ = nullptr;
}

void MQTTClient::Close() {
  {
    std::unique_lock lk(closeMu_);
    if (closeDone_) return;
    closeDone_ = true;
    closed_.store(true);
    { std::lock_guard rq(requestMu_); }
    requestCv_.notify_all();
    closeCv_.wait(lk, [this] { return calls_.load() == 0; });
  }
  // Unconfirmed messages stay in the store for the next start; stop handing them over first.
  if (outbox_) outbox_->Stop();
  { std::lock_guard lk(pauseMu_); }
  pauseCv_.notify_all();
  if (network_.joinable()) network_.join();
  events_.Stop();
  messages_.Stop();
}

void MQTTClient::OnConnect(mosquitto*, void* self, int rc) {
  static_cast<MQTTClient*>(self)->connack_ = rc;
}

void MQTTClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MQTTClient*>(self);
  if (const auto seq = c->ids_.Confirmed(mid); seq != 0) c->outbox_->Confirm(seq);
}

void MQTTClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MQTTClient*>(self);
  std::string topic = msg->topic != nullptr ? msg->topic : "";
  std::string payload(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(std::max(0, msg->payloadlen)));
  // Handlers run on our task, never on the network thread.
  c->messages_.Post(
      [c, topic = std::move(topic), payload = std::move(payload)] { c->dispatch(topic, payload); });
}

void MQTTClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  // 0x80: the broker refused the filter.
  const bool ok = count > 0 && granted != nullptr && granted[0] >= 0 && granted[0] <= 2;
  static_cast<MQTTClient*>(self)->answered(mid, ok);
}

void MQTTClient::OnUnsubscribe(mosquitto*, void* self, int mid) {
  static_cast<MQTTClient*>(self)->answered(mid, true);
}

void MQTTClient::OnLog(mosquitto*, void*, int level, const char* line) {
  // The client says what failed in its own words; the library's lines are detail.
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || line == nullptr) return;
  if (logger::Default()->Enabled(logger::Level::Debug)) {
    logger::Default()->WithField("component", "mqtt").Write(logger::Level::Debug, line);
  }
}

void MQTTClient::answered(int mid, bool ok) {
  {
    std::lock_guard lk(requestMu_);
    answers_[mid] = ok;
  }
  requestCv_.notify_all();
}

void MQTTClient::onConnected() {
  logger::Default()->Infof("MQTT 已连接");
  ProcessConnectionStats().connected.Set(1);
  // Every session starts clean: what was handed over on the last connection and is not
  // confirmed went with its handle. Send it again.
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
  std::lock_guard lk(liveMu_);
  if (live_ == nullptr) return Result::Later;
  int mid = 0;
  const int rc = mosquitto_publish(live_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                   m.payload.data(), qos_, false);
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      if (ids_.Sent(mid, m.seq)) outbox_->Confirm(m.seq);
      return Result::Handed;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
      logger::Errorf("MQTT message to {} dropped: {}", m.topic, mosquitto_strerror(rc));
      return Result::Refused;
    default:
      // No connection (a loss the network thread is about to see), no memory: later.
      return Result::Later;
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

utils::Status MQTTClient::request(std::string_view what, const std::string& filter,
                                  bool subscribe) {
  int mid = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(liveMu_);
    if (live_ == nullptr)
      return utils::Error(fmt::format("mqtt {} {}: not connected", what, filter));
    const int rc = subscribe ? mosquitto_subscribe(live_, &mid, filter.c_str(), 0)
                             : mosquitto_unsubscribe(live_, &mid, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      return utils::Error(fmt::format("mqtt {} {}: {}", what, filter, mosquitto_strerror(rc)));
    }
    generation = generation_;
  }
  std::unique_lock lk(requestMu_);
  bool gone = false;
  const bool answered = requestCv_.wait_for(lk, opts_.requestWait, [&] {
    gone = closed_.load() || answersOf_ != generation;
    return gone || answers_.count(mid) != 0;
  });
  if (!answered) return utils::Error(fmt::format("mqtt {} timed out", what));
  if (closed_.load()) return utils::Error(kClosedText);
  if (gone) return utils::Error(fmt::format("mqtt {} {}: connection lost", what, filter));
  const bool ok = answers_[mid];
  answers_.erase(mid);
  if (!ok) return utils::Error(fmt::format("mqtt {} {}: refused by the broker", what, filter));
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
  auto err = request("subscribe", filter, true);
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
  if (auto err = request("unsubscribe", filter, false)) return err;
  std::unique_lock lk(routesMu_);
  routes_.erase(filter);
  return {};
}

void MQTTClient::dispatch(const std::string& topic, const std::string& payload) {
  std::vector<Route> matched;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& [filter, route] : routes_) {
      if (TopicMatches(filter, topic)) matched.push_back(route);
    }
  }
  for (const auto& route : matched) {
    route.handler(topic, SplitN(topic, '/', route.splitN), payload);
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
  if (version != MQTT_PROTOCOL_V311 && version != MQTT_PROTOCOL_V31) {
    return utils::Error(fmt::format("unsupported mqtt protocol version {}", version));
  }
  if (cfg.Qos != 0 && cfg.Qos != 1) {
    return utils::Error(fmt::format("unsupported mqtt qos {}: use 0 or 1", cfg.Qos));
  }
  MQTTOptions withBuffer = opts;
  withBuffer.outbox.memoryMessages =
      static_cast<std::size_t>(cfg.BufferSize > 0 ? cfg.BufferSize : kDefaultBufferSize);
  withBuffer.outbox.name = "MQTT";
  withBuffer.outbox.window = std::clamp<std::size_t>(opts.inFlight, 1, 16000);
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
