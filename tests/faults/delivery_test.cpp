// Delivery through broker faults, against real brokers: a frozen broker (SIGSTOP) never holds a
// publishing caller, costs no threads and loses nothing once it resumes; a publishing process
// SIGKILLed while the broker is down delivers every accepted message, in order per device,
// once the broker and then the process are back; a damaged store does not stop it.
//
// The outages last OD_FAULTS_OUTAGE_SECONDS (default 8 s: longer than every keep-alive,
// heartbeat and write limit the clients use here, so each client sees the loss and reconnects;
// set 20 or 30 to run them at plant-like lengths).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/broker_client.h"
#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"
#include "faults/support.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::chrono::seconds Outage() {
  const char* v = std::getenv("OD_FAULTS_OUTAGE_SECONDS");
  return std::chrono::seconds(v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 8);
}

// Publishes one numbered message every interval; records what was accepted and the slowest
// call.
class Publisher {
 public:
  Publisher(mq::MQ& client, std::vector<std::string> topic, std::string prefix)
      : client_(client), topic_(std::move(topic)), prefix_(std::move(prefix)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Publisher() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  std::size_t Refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }
  double Slowest() {
    std::lock_guard lk(mu_);
    return slowest_;
  }

 private:
  void run() {
    const auto ctx = utils::Context::Background();
    for (int i = 0; !stop_.load(); ++i) {
      const std::string payload = prefix_ + std::to_string(i);
      const auto start = Clock::now();
      auto err = client_.Publish(ctx, topic_, payload);
      const double took = Seconds(Clock::now() - start);
      {
        std::lock_guard lk(mu_);
        slowest_ = std::max(slowest_, took);
        if (err) {
          ++refused_;
        } else {
          accepted_.push_back(payload);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  mq::MQ& client_;
  const std::vector<std::string> topic_;
  const std::string prefix_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> accepted_;
  std::size_t refused_ = 0;
  double slowest_ = 0;
  std::thread thread_;
};

enum class Kind { MQTT, AMQP };

struct Brokers {
  std::unique_ptr<testing_mq::Mosquitto> mosquitto;
  std::unique_ptr<testing_mq::RabbitMQ> rabbit;
  int port() const { return mosquitto ? mosquitto->port() : rabbit->port(); }
  void Freeze() { mosquitto ? mosquitto->Freeze() : rabbit->Freeze(); }
  void Thaw() { mosquitto ? mosquitto->Thaw() : rabbit->Thaw(); }
};

utils::Result<mq::BrokerClientAndCleanup> NewClient(Kind kind, int port,
                                                    const std::filesystem::path& store) {
  auto outbox = mq::OutboxSettings(mq::StoreConfig{store.string(), 0, ""});
  if (!outbox) return outbox.error();
  if (kind == Kind::MQTT) {
    mq::MQTTConfig cfg = testing_mq::LocalMqtt(port);
    cfg.KeepAlive = 2;
    mq::MQTTOptions o;
    o.minRetry = 1s;
    o.maxRetry = 2s;
    o.outbox = *outbox;
    return mq::NewMQTTClient(cfg, o);
  }
  mq::RabbitMQConfig cfg = testing_mq::LocalRabbit(port);
  cfg.Persistent = true;
  mq::RabbitOptions o;
  o.heartbeat = 2s;
  o.timeout = 3s;
  o.sendTimeout = 2s;
  o.minRetry = 1s;
  o.maxRetry = 2s;
  o.outbox = *outbox;
  return mq::NewRabbitClient(cfg, o);
}

class FrozenBroker : public testing::TestWithParam<Kind> {};

// The broker hangs with its connections open. Publishing callers never wait for it, the
// process does not grow threads, a client shut down meanwhile is quick about it, and once the
// broker resumes every accepted message arrives.
TEST_P(FrozenBroker, NeverHoldsPublishersAndLosesNothing) {
  const Kind kind = GetParam();
  const testing_support::TempDir dir("od-faults-frozen");
  Brokers brokers;
  if (kind == Kind::MQTT) {
    brokers.mosquitto =
        std::make_unique<testing_mq::Mosquitto>(testing_mq::MosquittoOptions::Persistent());
  } else {
    brokers.rabbit = std::make_unique<testing_mq::RabbitMQ>();
  }
  std::unique_ptr<faults::Collector> mqttSeen;
  std::unique_ptr<faults::AmqpCollector> amqpSeen;
  if (kind == Kind::MQTT) {
    mqttSeen = std::make_unique<faults::Collector>(brokers.port(), "faults/frozen/#");
    std::this_thread::sleep_for(1500ms);  // let the broker save the subscriber's session
  } else {
    amqpSeen = std::make_unique<faults::AmqpCollector>(brokers.port(), "od-faults-frozen",
                                                       "faults.frozen.#");
  }
  double cleanupWhileFrozen = -1;
  int threadsBefore = 0;
  int threadsMost = 0;
  std::vector<std::string> accepted;
  {
    auto a = NewClient(kind, brokers.port(), dir / "a");
    ASSERT_TRUE(a.ok()) << a.error().Text();
    auto b = NewClient(kind, brokers.port(), dir / "b");
    ASSERT_TRUE(b.ok()) << b.error().Text();
    Publisher pub(*a->first, {"faults", "frozen", "a"}, "a-");
    ASSERT_FALSE(b->first->Publish(utils::Context::Background(), {"faults", "frozen", "b"}, "b"));
    std::this_thread::sleep_for(1s);
    threadsBefore = threadsMost = faults::Snapshot().threads;

    brokers.Freeze();
    for (auto end = Clock::now() + Outage(); Clock::now() < end;) {
      std::this_thread::sleep_for(250ms);
      threadsMost = std::max(threadsMost, faults::Snapshot().threads);
    }
    const auto start = Clock::now();
    b->second();  // what a SIGTERM of the program does to its client
    cleanupWhileFrozen = Seconds(Clock::now() - start);
    brokers.Thaw();
    std::this_thread::sleep_for(1s);
    pub.Stop();
    accepted = pub.Accepted();
    EXPECT_EQ(pub.Refused(), 0u);
    EXPECT_LT(pub.Slowest(), 0.5) << "a publish waited for the broker";

    testing_support::PollUntil(
        [&] {
          return std::all_of(accepted.begin(), accepted.end(), [&](const std::string& p) {
            return mqttSeen ? mqttSeen->Has(p) : amqpSeen->Has(p);
          });
        },
        60s, 100ms);
    const auto lost = std::count_if(accepted.begin(), accepted.end(), [&](const std::string& p) {
      return !(mqttSeen ? mqttSeen->Has(p) : amqpSeen->Has(p));
    });
    std::printf(
        "%s frozen %lld s: accepted %zu, lost %zd, slowest publish %.3f s, threads %d -> at "
        "most %d, client shut down in %.3f s while frozen\n",
        kind == Kind::MQTT ? "mqtt" : "amqp", static_cast<long long>(Outage().count()),
        accepted.size(), static_cast<std::ptrdiff_t>(lost), pub.Slowest(), threadsBefore,
        threadsMost, cleanupWhileFrozen);
    EXPECT_EQ(lost, 0) << "accepted messages lost over the freeze";
    a->second();
  }
  // Reconnection attempts may start a thread for a moment; a pool per message would not fit.
  EXPECT_LE(threadsMost, threadsBefore + 2);
  EXPECT_LT(cleanupWhileFrozen, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Brokers, FrozenBroker, testing::Values(Kind::MQTT, Kind::AMQP),
                         [](const auto& info) {
                           return info.param == Kind::MQTT ? "MQTT" : "AMQP";
                         });

// The publishing process of the test's own (od_outbox_publisher), its stdout read line by line.
class PublisherProcess {
 public:
  PublisherProcess(int port, const std::filesystem::path& store, int devices, int count,
                   const std::string& suffix = "")
      : proc_({OD_OUTBOX_PUBLISHER, std::to_string(port), store.string(), std::to_string(devices),
               std::to_string(count), "5", suffix},
              StdoutOnly()) {}
  // The next line, or empty at the end of the output.
  std::string Line() { return proc_.NextLine(); }
  void Kill() { proc_.Kill(); }

 private:
  static testing_support::ProcessOptions StdoutOnly() {
    testing_support::ProcessOptions o;
    o.inheritStderr = true;
    return o;
  }

  testing_support::Process proc_;
};

// SIGKILL while the broker is down: what the process accepted is in its store; the broker and
// then the process start again, and every accepted message arrives, in order per device. A
// store file damaged afterwards is set aside and the process goes on.
TEST(KilledPublisher, EverythingAcceptedArrivesInOrderPerDevice) {
  constexpr int kDevices = 5;
  const testing_support::TempDir dir("od-faults-killed");
  const auto store = dir / "store";
  testing_mq::Mosquitto broker(testing_mq::MosquittoOptions::Persistent());
  faults::Collector collector(broker.port(), "faults/kill/#");
  std::this_thread::sleep_for(1500ms);  // let the broker save the subscriber's session

  std::vector<std::string> accepted;
  auto record = [&](const std::string& line) {
    auto space = line.find(' ');
    accepted.push_back("d" + line.substr(0, space) + " " + line.substr(space + 1));
  };
  {
    PublisherProcess proc(broker.port(), store, kDevices, 1000000);
    ASSERT_EQ(proc.Line(), "ready");
    for (int i = 0; i < 100; ++i) record(proc.Line());
    broker.Kill();
    // Accepted while the broker is down: kept on disk only.
    for (int i = 0; i < 300; ++i) record(proc.Line());
    proc.Kill();
  }
  broker.Start();
  {
    PublisherProcess proc(broker.port(), store, kDevices, 0);
    ASSERT_EQ(proc.Line(), "ready");
    ASSERT_TRUE(collector.WaitCount(accepted.size(), 60s))
        << "received " << collector.Count() << " of " << accepted.size();
    proc.Kill();
  }
  std::size_t lost = 0;
  for (const auto& p : accepted) lost += collector.Has(p) ? 0 : 1;
  EXPECT_EQ(lost, 0u);
  // Per device, first arrivals in the order accepted (a message may come twice; its second
  // arrival is not a first one).
  std::map<std::string, int> last;
  std::size_t outOfOrder = 0;
  for (const auto& p : collector.FirstArrivals()) {
    const auto space = p.find(' ');
    const int n = std::stoi(p.substr(space + 1));
    auto [it, fresh] = last.try_emplace(p.substr(0, space), n);
    if (!fresh) {
      outOfOrder += n < it->second ? 1 : 0;
      it->second = n;
    }
  }
  std::printf("killed publisher: accepted %zu, received %zu, lost %zu, out of order %zu\n",
              accepted.size(), collector.Count(), lost, outOfOrder);
  EXPECT_EQ(outOfOrder, 0u);

  // A damaged store: set aside, and the process publishes with a fresh one.
  std::ofstream(store / "outbox.db", std::ios::binary | std::ios::trunc) << std::string(4096, 'Z');
  std::filesystem::remove(store / "outbox.db-wal");
  std::filesystem::remove(store / "outbox.db-shm");
  {
    PublisherProcess proc(broker.port(), store, 1, 1, " fresh");
    ASSERT_EQ(proc.Line(), "ready");
    ASSERT_EQ(proc.Line(), "0 0");
    for (int i = 0; i < 300 && !collector.Has("d0 0 fresh"); ++i) collector.WaitNew(100ms);
    EXPECT_TRUE(collector.Has("d0 0 fresh"));
  }
  const std::string log = testing_support::ReadFile(dir / "store.log");
  EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
}

}  // namespace
