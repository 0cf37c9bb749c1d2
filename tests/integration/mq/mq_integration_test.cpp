// The broker clients against real Mosquitto and RabbitMQ brokers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brokers.h"
#include "conn/mq/broker_client.h"
#include "conn/mq/mqtt.h"
#include "conn/mq/rabbit.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "tcp_proxy.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_mq::AmqpSubscriber;
using testing_mq::BrokerPort;
using testing_mq::Events;
using testing_mq::MqttSubscriber;
using testing_mq::Received;
using testing_mq::Subscriber;
using testing_mq::TcpProxy;
using Parts = std::vector<std::string>;

constexpr auto kWait = 10s;

enum class Kind { MQTT, AMQP };

std::string Name(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::MQTT ? "MQTT" : "AMQP";
}

// Fast reconnection for tests.
mq::MQTTOptions FastMqtt() {
  mq::MQTTOptions o;
  o.minRetry = 1s;
  o.maxRetry = 2s;
  return o;
}
mq::RabbitOptions FastRabbit() {
  mq::RabbitOptions o;
  o.minRetry = 1s;
  o.maxRetry = 2s;
  return o;
}

// Waits until the outbox holds nothing, that is, the broker confirmed everything.
bool WaitConfirmed(const mq::MQ& client, std::uint64_t published) {
  return testing_support::PollUntil(
      [&] {
        auto s = client.GetStats();
        return s.published >= published && s.outbox.messages == 0;
      },
      10s, 10ms);
}

// A client and its clean-up, cleaned up at the end of the test.
struct Client {
  std::shared_ptr<mq::MQ> mq;
  std::function<void()> cleanup;
  explicit Client(utils::Result<mq::BrokerClientAndCleanup> r) {
    if (!r.ok()) throw std::runtime_error("client: " + r.error().Text());
    mq = r->first;
    cleanup = r->second;
  }
  ~Client() {
    if (cleanup) cleanup();
  }
  mq::MQ* operator->() const { return mq.get(); }
};

class RecordingCallback : public mq::Callback {
 public:
  explicit RecordingCallback(Events& events) : events_(events) {}
  utils::Status Connect(mq::MQ&) override {
    events_.Add("connect");
    return {};
  }
  utils::Status Lost(mq::MQ&) override {
    events_.Add("lost");
    return {};
  }

 private:
  Events& events_;
};

class BrokerTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    port_ = BrokerPort(GetParam() == Kind::MQTT ? "OD_TEST_MQTT_PORT" : "OD_TEST_AMQP_PORT");
    ASSERT_NE(port_, 0);
  }

  std::unique_ptr<Client> NewClient() {
    mq::Config cfg;
    cfg.Type = GetParam() == Kind::MQTT ? "mqtt" : "rabbit";
    cfg.MQTT = testing_mq::LocalMqtt(port_);
    cfg.Rabbit = testing_mq::LocalRabbit(port_);
    return std::make_unique<Client>(mq::NewBrokerClient(cfg));
  }
  std::unique_ptr<Subscriber> NewSubscriber(const Parts& filter) {
    if (GetParam() == Kind::MQTT) {
      return std::make_unique<MqttSubscriber>(port_, mq_join(filter, "/"));
    }
    return std::make_unique<AmqpSubscriber>(port_, mq_join(filter, "."));
  }
  std::string Topic(const Parts& parts) const {
    return mq_join(parts, GetParam() == Kind::MQTT ? "/" : ".");
  }
  static std::string mq_join(const Parts& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
  }
  // AMQP consumers need a queue; each test uses its own names.
  utils::Context ConsumeContext(const std::string& queue) const {
    return utils::Context().WithValue(&mq::kQueueKey, std::string("odmq-") + queue);
  }

  int port_ = 0;
  testing_support::LogCapture logs_;
};

TEST_P(BrokerTest, PublishedBytesTopicAndPropertiesReachASubscriber) {
  auto client = NewClient();
  // A project id of this test's own: other suites may publish on the same broker.
  auto sub = NewSubscriber({"data", "odmq-p1", "#"});
  auto logs = NewSubscriber({"logs", "odmq-p1", "#"});
  const std::string payload =
      R"({"id":"d1","cid":"","source":"device","fields":{"temp":12.5},"time":1700000000000,)"
      R"("fieldTypes":null})" +
      std::string("\0\xff\x01 中文", 10);

  ASSERT_EQ((*client)->Publish(utils::Context(), {"data", "odmq-p1", "t1", "d1"}, payload),
            std::nullopt);
  auto got = sub->Next(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, Topic({"data", "odmq-p1", "t1", "d1"}));
  EXPECT_EQ(got->payload, payload);
  if (GetParam() == Kind::MQTT) {
    EXPECT_EQ(got->qos, 1);
  } else {
    EXPECT_EQ(got->contentType, "text/plain");
    EXPECT_EQ(got->deliveryMode, 1);
  }

  // Empty parts stay empty levels.
  ASSERT_EQ((*client)->Publish(utils::Context(), {"logs", "odmq-p1", "debug", "", ""}, "{}"),
            std::nullopt);
  got = logs->Next(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, Topic({"logs", "odmq-p1", "debug", "", ""}));
  // Confirmed by the broker: nothing is left in the outbox.
  EXPECT_TRUE(WaitConfirmed(*client->mq, 2));
  EXPECT_EQ((*client)->GetStats().outbox.pending, 0u);
}

TEST_P(BrokerTest, ConsumeSplitsTheTopicByCountAndUnsubscribes) {
  // Declared before the client, so they outlive deliveries still running when it closes.
  Events events;
  std::mutex mu;
  std::map<int, std::pair<std::string, Parts>> seen;
  auto client = NewClient();
  auto handler = [&](int n) {
    return [&, n](const std::string& topic, const Parts& parts, const std::string& payload) {
      {
        std::lock_guard lk(mu);
        seen[n] = {topic, parts};
      }
      events.Add(std::to_string(n) + ":" + payload);
    };
  };
  // Three filters matching the same address, one per split count.
  const bool mqtt = GetParam() == Kind::MQTT;
  const std::pair<Parts, int> consumers[] = {
      {{"odmq-a", "b", "c", "d"}, 2},
      {{"odmq-a", mqtt ? "+" : "*", "c", "d"}, -1},
      {{"odmq-a", "#"}, 0},
  };
  for (const auto& [filter, n] : consumers) {
    ASSERT_EQ(
        (*client)->Consume(ConsumeContext("split" + std::to_string(n)), filter, n, handler(n)),
        std::nullopt);
  }
  ASSERT_EQ((*client)->Publish(utils::Context(), {"odmq-a", "b", "c", "d"}, "m1"), std::nullopt);
  ASSERT_TRUE(events.WaitCount(3, kWait)) << testing::PrintToString(events.All());
  const std::string topic = Topic({"odmq-a", "b", "c", "d"});
  const std::string sep = mqtt ? "/" : ".";
  EXPECT_EQ(seen[2], std::make_pair(topic, Parts{"odmq-a", "b" + sep + "c" + sep + "d"}));
  EXPECT_EQ(seen[-1], std::make_pair(topic, Parts{"odmq-a", "b", "c", "d"}));
  EXPECT_EQ(seen[0], std::make_pair(topic, Parts{}));

  ASSERT_EQ((*client)->UnSubscription(utils::Context(), {"odmq-a", "b", "c", "d"}), std::nullopt);
  if (mqtt) {
    // Messages from one publisher arrive in order: when the marker is in, the unsubscribed
    // filter has had its chance.
    ASSERT_EQ((*client)->Publish(utils::Context(), {"odmq-a", "b", "c", "d"}, "m2"), std::nullopt);
    ASSERT_TRUE(events.WaitCount(5, kWait));
    auto all = events.All();
    EXPECT_THAT(all, testing::Not(testing::Contains("2:m2")));
    EXPECT_THAT(all, testing::IsSupersetOf({"-1:m2", "0:m2"}));
  } else {
    auto err = (*client)->UnSubscription(utils::Context(), {"no", "such", "consumer"});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "consumer no.such.consumer not found");
  }
}

TEST_P(BrokerTest, NothingIsPublishedAfterCleanup) {
  auto client = NewClient();
  client->cleanup();
  client->cleanup = nullptr;
  auto err = (*client)->Publish(utils::Context(), {"data", "p1", "t1", "d1"}, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            GetParam() == Kind::MQTT ? "mqtt client closed" : "rabbitmq client closed");
}

// Every device due at the same instant: a burst far past the in-memory bound, with the broker
// up, loses nothing. The store takes what memory does not hold.
TEST_P(BrokerTest, BurstPastTheMemoryBoundWithTheBrokerUpDropsNothing) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 30000;  // three times the in-memory bound
  testing_support::TempDir dir("od-mq-burst");
  const auto store = dir / "store";
  mq::Config cfg;
  cfg.Type = GetParam() == Kind::MQTT ? "mqtt" : "rabbit";
  cfg.MQTT = testing_mq::LocalMqtt(port_);
  cfg.MQTT.BufferSize = 10000;
  cfg.Rabbit = testing_mq::LocalRabbit(port_);
  cfg.Store.Path = store.string();
  Client client(mq::NewBrokerClient(cfg));
  const std::string payload(200, 'v');
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kMessages; i += kThreads) {
        if (client->Publish(utils::Context(), {"odmq-burst", "d" + std::to_string(i)}, payload)) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  testing_support::PollUntil([&] { return client->GetStats().outbox.messages == 0; }, 60s);
  const auto s = client->GetStats();
  EXPECT_EQ(s.outbox.messages, 0u);
  EXPECT_EQ(s.published, static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(s.dropped, 0u);
  client.cleanup();
  client.cleanup = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
}

// A broker unreachable at start: the client starts anyway with one clear line, keeps what is
// published, says each failed attempt and delivers everything in order once the broker is up
// (reconnectMaxSeconds caps the wait). requireAtStart ends the start instead.
TEST_P(BrokerTest, ClientStartsWithoutItsBrokerAndDeliversOnceItIsUp) {
  TcpProxy proxy(port_);
  proxy.Cut();
  mq::Config cfg;
  cfg.Type = GetParam() == Kind::MQTT ? "mqtt" : "rabbit";
  cfg.MQTT = testing_mq::LocalMqtt(proxy.port());
  cfg.Rabbit = testing_mq::LocalRabbit(proxy.port());
  cfg.ReconnectMaxSeconds = 1;
  cfg.RequireAtStart = true;
  auto strict = mq::NewBrokerClient(cfg);
  ASSERT_FALSE(strict.ok());
  EXPECT_THAT(strict.error().Text(), HasSubstr(std::to_string(proxy.port())));

  cfg.RequireAtStart = false;
  const Parts topic{"odmq-late", GetParam() == Kind::MQTT ? "m" : "a"};
  auto sub = NewSubscriber({topic[0], topic[1], "#"});
  Client client(mq::NewBrokerClient(cfg));
  for (int i = 0; i < 5; ++i) {
    Parts t = topic;
    t.push_back(std::to_string(i));
    ASSERT_EQ(client->Publish(utils::Context(), t, "kept"), std::nullopt);
  }
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return logs_.Text().find("(attempt 3") != std::string::npos; }, kWait));
  EXPECT_EQ(client->GetStats().outbox.messages, 5u);
  proxy.Restore();
  for (int i = 0; i < 5; ++i) {
    auto got = sub->Next(kWait);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->topic, Topic({topic[0], topic[1], std::to_string(i)}));
  }
  const auto log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("starting without the broker: values are kept in the outbox"));
  EXPECT_THAT(log, HasSubstr("next in 1 s"));
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerTest, testing::Values(Kind::MQTT, Kind::AMQP), Name);

class MqttReconnect : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    port_ = BrokerPort("OD_TEST_MQTT_PORT");
    ASSERT_NE(port_, 0);
  }
  int port_ = 0;
  testing_support::LogCapture logs_;
};

// While the broker is away, publishes return at once; the outbox keeps them (in memory here,
// bounded by bufferSize: the oldest go first) and sends them in order after reconnection.
TEST_P(MqttReconnect, OutboxKeepsWhatComesWhileReconnectingAndSendsItInOrder) {
  TcpProxy proxy(port_);
  const std::string level = "odmq-buf" + std::to_string(GetParam());
  MqttSubscriber sub(port_, level + "/#");
  mq::MQTTConfig cfg = testing_mq::LocalMqtt(proxy.port());
  cfg.BufferSize = 5;
  cfg.Qos = GetParam();
  Events events;  // outlives the client: its callback may still run while it closes
  Client client(mq::NewMQTTClient(cfg, FastMqtt()));
  client->Callback(std::make_shared<RecordingCallback>(events));

  ASSERT_EQ(client->Publish(utils::Context(), {level, "t"}, "before"), std::nullopt);
  auto got = sub.Next(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "before");
  EXPECT_EQ(got->qos, GetParam());
  ASSERT_TRUE(WaitConfirmed(*client.mq, 1));

  proxy.Cut();
  ASSERT_TRUE(events.WaitCount(1, kWait));
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(client->Publish(utils::Context(), {level, "t"}, "m" + std::to_string(i)),
              std::nullopt);
  }
  testing_support::PollUntil([&] { return client->GetStats().dropped >= 2; }, 5s, 10ms);
  auto stats = client->GetStats();
  EXPECT_EQ(stats.outbox.messages, 5u);
  EXPECT_EQ(stats.buffered, 8u);  // accepted in all
  EXPECT_EQ(stats.dropped, 2u);

  proxy.Restore();
  ASSERT_TRUE(events.WaitCount(2, 3 * kWait));
  EXPECT_EQ(events.All(), (std::vector<std::string>{"lost", "connect"}));
  for (int i = 2; i < 7; ++i) {
    got = sub.Next(kWait);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->payload, "m" + std::to_string(i));
  }
  ASSERT_TRUE(WaitConfirmed(*client.mq, 6));

  // The outbox notices the room at its next pass, shortly after the last confirmation.
  const std::string roomAgain = "MQTT outbox has room again: 2 messages were dropped";
  logs_.WaitText(roomAgain, 5s);
  const std::string log = logs_.Text();
  EXPECT_THAT(log, HasSubstr(R"("level":"ERROR","msg":"MQTT Lost错误: )"));
  EXPECT_THAT(log, HasSubstr(R"("level":"INFO","msg":"MQTT 已连接")"));
  EXPECT_THAT(log, HasSubstr("MQTT outbox full (1024 MB, 5 messages in memory): dropping the "
                             "oldest messages"));
  EXPECT_THAT(log, HasSubstr(roomAgain));
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttReconnect, testing::Values(0, 1),
                         [](const auto& info) { return "Qos" + std::to_string(info.param); });

// Without a disk store, messages still waiting when the client is cleaned up are reported,
// not silently forgotten.
TEST_P(MqttReconnect, MessagesUnsentAtCleanupAreReported) {
  TcpProxy proxy(port_);
  mq::MQTTConfig cfg = testing_mq::LocalMqtt(proxy.port());
  cfg.Qos = GetParam();
  Events events;  // outlives the client: its callback may still run while it closes
  Client client(mq::NewMQTTClient(cfg, FastMqtt()));
  client->Callback(std::make_shared<RecordingCallback>(events));
  proxy.Cut();
  ASSERT_TRUE(events.WaitCount(1, kWait));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client->Publish(utils::Context(), {"odmq-unsent", "t"}, "x"), std::nullopt);
  }
  client.cleanup();
  client.cleanup = nullptr;
  EXPECT_THAT(logs_.Text(),
              HasSubstr("MQTT outbox stopped with 3 messages not delivered (no disk store)"));
}

// A topic name the broker refuses (wildcards, control characters, broken UTF-8) would make it
// drop the connection, and every message in flight with it: such a message is refused up front,
// and the connection and the next message are untouched.
TEST(MqttTopics, TopicNamesTheBrokerRefusesAreRefusedUpFront) {
  int port = BrokerPort("OD_TEST_MQTT_PORT");
  ASSERT_NE(port, 0);
  testing_support::LogCapture logs;
  MqttSubscriber sub(port, "data/p/t/#");
  Client client(mq::NewMQTTClient(testing_mq::LocalMqtt(port), FastMqtt()));
  const struct {
    std::string device;
    const char* error;
  } cases[] = {
      {"pump+1", R"(mqtt topic name "data/p/t/pump+1" holds '+': message dropped)"},
      {"pump#", R"(mqtt topic name "data/p/t/pump#" holds '#': message dropped)"},
      {"pump\n1",
       R"(mqtt topic name "data/p/t/pump\n1" holds the control character U+000A: message dropped)"},
      {std::string("pump\0", 5),
       R"(mqtt topic name "data/p/t/pump\u0000" holds the control character U+0000: message dropped)"},
      {"pump\xC3", R"(mqtt topic name "data/p/t/pump\xC3" is not valid UTF-8: message dropped)"},
  };
  for (const auto& c : cases) {
    auto err = client->Publish(utils::Context(), {"data", "p", "t", c.device}, "{}");
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_EQ(err->Text(), c.error);
  }
  ASSERT_EQ(client->Publish(utils::Context(), {"data", "p", "t", "pump-1"}, "{}"), std::nullopt);
  auto got = sub.Next(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "data/p/t/pump-1");
  EXPECT_THAT(logs.Text(), testing::Not(HasSubstr("MQTT Lost")));
}

TEST(MqttCallbacks, ConnectCallbackErrorEndsTheProcess) {
  int port = BrokerPort("OD_TEST_MQTT_PORT");
  ASSERT_NE(port, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TcpProxy proxy(port);
        auto r = mq::NewMQTTClient(testing_mq::LocalMqtt(proxy.port()), FastMqtt());
        if (!r.ok()) std::_Exit(3);
        struct Failing : mq::Callback {
          utils::Status Connect(mq::MQ&) override { return utils::Error("boom"); }
          utils::Status Lost(mq::MQ&) override { return {}; }
        };
        r->first->Callback(std::make_shared<Failing>());
        proxy.Cut();
        proxy.Restore();
        // The reconnection calls the failing callback, which ends the process.
        utils::Context ctx;
        utils::WaitFor(ctx, 60s);
        std::_Exit(4);
      },
      testing::ExitedWithCode(1), "");
}

TEST(MqttCredentials, UserAndPasswordAreSentOnlyWhenSet) {
  testing_mq::Mosquitto broker(testing_mq::MosquittoOptions::WithUser("driver", "s3cret"));
  struct Case {
    std::string user, password;
    bool ok;
  };
  const Case cases[] = {
      {"driver", "s3cret", true},
      {"driver", "wrong", false},
      {"driver", "", false},  // no password sent
      {"", "s3cret", false},  // neither sent
  };
  const std::string refused = fmt::format(
      "MQTT connection to 127.0.0.1:{} failed: not authorised (bad user name or password)",
      broker.port());
  for (const auto& c : cases) {
    mq::MQTTConfig cfg = testing_mq::LocalMqtt(broker.port());
    cfg.Username = c.user;
    cfg.Password = c.password;
    auto r = mq::NewMQTTClient(cfg);
    EXPECT_EQ(r.ok(), c.ok) << c.user << "/" << c.password;
    if (r.ok()) {
      r->second();
    } else {
      EXPECT_THAT(r.error().Text(), HasSubstr(refused));
      EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cret")));
    }
  }
}

// Nothing listens and the broker is required at start: the error names the address and what
// the system said.
TEST(BrokerUnreachable, ErrorNamesTheAddressAndTheCause) {
  const int port = testing_mq::FreePort();
  mq::MQTTOptions mqttOpts;
  mqttOpts.requireAtStart = true;
  auto m = mq::NewMQTTClient(testing_mq::LocalMqtt(port), mqttOpts);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().Text(),
              HasSubstr(fmt::format("MQTT connection to 127.0.0.1:{} failed: cannot open a TCP "
                                    "connection",
                                    port)));
  mq::RabbitOptions rabbitOpts;
  rabbitOpts.requireAtStart = true;
  auto a = mq::NewRabbitClient(testing_mq::LocalRabbit(port), rabbitOpts);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), fmt::format("创建AMQP客户端错误: cannot connect to 127.0.0.1:{}: "
                                          "Connection refused",
                                          port));
}

class AmqpTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = BrokerPort("OD_TEST_AMQP_PORT");
    ASSERT_NE(port_, 0);
  }
  int port_ = 0;
  testing_support::LogCapture logs_;
};

TEST_F(AmqpTest, WrongCredentialsFailWithoutShowingThePassword) {
  mq::RabbitMQConfig cfg = testing_mq::LocalRabbit(port_);
  cfg.Password = "not-the-password";
  auto r = mq::NewRabbitClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), testing::StartsWith("创建AMQP客户端错误: "));
  EXPECT_THAT(r.error().Text(),
              HasSubstr(fmt::format("login to 127.0.0.1:{} as \"guest\" refused: bad user name "
                                    "or password",
                                    port_)));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("not-the-password")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("not-the-password")));

  cfg = testing_mq::LocalRabbit(port_);
  cfg.VHost = "no-such-vhost";
  r = mq::NewRabbitClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), testing::StartsWith("创建AMQP客户端错误: "));
}

TEST_F(AmqpTest, ExchangeComesFromTheContextElseTheConfiguration) {
  AmqpSubscriber sub(port_, "odmq-ex.#");
  mq::RabbitMQConfig cfg = testing_mq::LocalRabbit(port_);
  cfg.Exchange.clear();
  Client noDefault(mq::NewRabbitClient(cfg));
  Client withDefault(mq::NewRabbitClient(testing_mq::LocalRabbit(port_)));
  const utils::Context none;
  const utils::Context named = none.WithValue(&mq::kExchangeKey, std::string("amq.topic"));
  const utils::Context number = none.WithValue(&mq::kExchangeKey, 42);

  auto err = noDefault->Publish(none, {"odmq-ex", "1"}, "a");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context exchange not found");
  err = withDefault->Publish(number, {"odmq-ex", "1"}, "a");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "context exchange not found");

  ASSERT_EQ(noDefault->Publish(named, {"odmq-ex", "2"}, "from context"), std::nullopt);
  ASSERT_EQ(withDefault->Publish(none, {"odmq-ex", "3"}, "from configuration"), std::nullopt);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = sub.Next(kWait);
    ASSERT_TRUE(m.has_value());
    got.push_back(m->topic + " " + m->payload);
  }
  EXPECT_THAT(
      got, testing::UnorderedElementsAre("odmq-ex.2 from context", "odmq-ex.3 from configuration"));
}

// The configured exchange is checked when the connection opens: a missing one is a clear
// error, not a string of silently dropped messages.
TEST_F(AmqpTest, MissingConfiguredExchangeIsRefusedAtConnection) {
  mq::RabbitMQConfig cfg = testing_mq::LocalRabbit(port_);
  cfg.Exchange = "odmq-no-such-exchange";
  auto r = mq::NewRabbitClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(),
              HasSubstr("rabbitmq exchange \"odmq-no-such-exchange\" cannot be used on "
                        "127.0.0.1:"));
  EXPECT_THAT(r.error().Text(), HasSubstr("NOT_FOUND - no exchange"));
}

// An exchange deleted while running is an outage of the route: the broker closes the publishing
// channel, the messages are held (nothing dropped, an error line said why) and all arrive, in
// order, once the exchange is declared again; persistent sends delivery mode 2.
TEST_F(AmqpTest, MessagesToADeletedExchangeAreHeldUntilItIsBack) {
  const std::string exchange = "odmq-gone-" + std::to_string(::getpid());
  testing_mq::DeclareExchange(port_, exchange);
  // Unroutable in the exchange, the messages go on to amq.topic.
  AmqpSubscriber sub(port_, "odmq-gone.#");
  mq::RabbitMQConfig cfg = testing_mq::LocalRabbit(port_);
  cfg.Exchange = exchange;
  cfg.Persistent = true;
  Client client(mq::NewRabbitClient(cfg, FastRabbit()));
  ASSERT_EQ(client->Publish(utils::Context(), {"odmq-gone", "0"}, "before"), std::nullopt);
  auto first = sub.Next(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->deliveryMode, 2);
  ASSERT_TRUE(WaitConfirmed(*client.mq, 1));

  testing_mq::DeleteExchange(port_, exchange);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(client->Publish(utils::Context(), {"odmq-gone", std::to_string(i)}, "held"),
              std::nullopt);
  }
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return logs_.Text().find("NOT_FOUND - no exchange") != std::string::npos; }, kWait));
  // Several retries of the route go by: nothing is delivered, dropped or given up.
  EXPECT_FALSE(sub.Next(2500ms).has_value());
  auto held = client->GetStats();
  EXPECT_EQ(held.dropped, 0u);
  EXPECT_EQ(held.outbox.messages, 5u);

  testing_mq::DeclareExchange(port_, exchange);
  for (int i = 1; i <= 5; ++i) {
    auto got = sub.Next(kWait);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->topic, "odmq-gone." + std::to_string(i));
  }
  ASSERT_TRUE(WaitConfirmed(*client.mq, 6));
  EXPECT_EQ(client->GetStats().dropped, 0u);
  const auto log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("messages are held and sent once it can be used again"));
  EXPECT_THAT(log, HasSubstr("can be used again: sending the held messages"));
  testing_mq::DeleteExchange(port_, exchange);
}

// rabbitmq-c only answers heartbeats while it reads; an idle publisher must stay connected.
TEST_F(AmqpTest, IdlePublisherSurvivesHeartbeats) {
  TcpProxy proxy(port_);
  AmqpSubscriber sub(port_, "odmq-idle.#");
  mq::RabbitOptions opts = FastRabbit();
  opts.heartbeat = 1s;
  Client client(mq::NewRabbitClient(testing_mq::LocalRabbit(proxy.port()), opts));
  ASSERT_EQ(client->Publish(utils::Context(), {"odmq-idle", "1"}, "first"), std::nullopt);
  // Several heartbeat intervals without traffic from the caller.
  utils::WaitFor(utils::Context(), 5s);
  ASSERT_EQ(client->Publish(utils::Context(), {"odmq-idle", "2"}, "second"), std::nullopt);
  for (const char* want : {"first", "second"}) {
    auto got = sub.Next(kWait);
    ASSERT_TRUE(got.has_value()) << want;
    EXPECT_EQ(got->payload, want);
  }
  EXPECT_EQ(proxy.accepted(), 1) << "the connection was dropped and remade";
}

// With the broker away, publishes are accepted and kept; after the broker is back the client
// has reconnected by itself, consumers included, and delivers them in order.
TEST_F(AmqpTest, PublishesWhileDisconnectedAreDeliveredInOrderAfterReconnection) {
  TcpProxy proxy(port_);
  AmqpSubscriber sub(port_, "odmq-rec.#");
  Events consumed;  // outlives the client: a delivery may still run while it closes
  Client client(mq::NewRabbitClient(testing_mq::LocalRabbit(proxy.port()), FastRabbit()));
  ASSERT_EQ(client->Consume(utils::Context().WithValue(&mq::kQueueKey, std::string("odmq-rec")),
                            {"odmq-rec", "#"}, -1,
                            [&](const std::string&, const Parts&, const std::string& payload) {
                              consumed.Add(payload);
                            }),
            std::nullopt);

  proxy.Cut();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client->Publish(utils::Context(), {"odmq-rec", "down"}, "m" + std::to_string(i)),
              std::nullopt);
  }
  proxy.Restore();
  for (int i = 0; i < 20; ++i) {
    auto got = sub.Next(kWait);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->payload, "m" + std::to_string(i));
  }
  ASSERT_TRUE(WaitConfirmed(*client.mq, 20));
  ASSERT_TRUE(consumed.WaitCount(20, kWait));
  EXPECT_EQ(proxy.accepted(), 2);

  const std::string log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("rabbitmq connection lost"));
  EXPECT_THAT(log, HasSubstr("rabbitmq reconnected to amqp://guest:******@127.0.0.1:"));
  EXPECT_THAT(log, Not(HasSubstr("guest:guest")));
}

// A broker that stops reading (resource alarm, frozen peer) fills the socket until a write
// blocks. Publishing callers never wait for it; the stuck write is abandoned at the limit, the
// connection replaced, and everything accepted meanwhile delivered.
TEST_F(AmqpTest, BrokerThatStopsReadingNeverBlocksPublishersAndNothingIsLost) {
  TcpProxy proxy(port_);
  AmqpSubscriber sub(port_, "odmq-stall.#");
  mq::RabbitOptions opts = FastRabbit();
  opts.sendTimeout = 1s;
  Client client(mq::NewRabbitClient(testing_mq::LocalRabbit(proxy.port()), opts));
  const utils::Context ctx;
  ASSERT_EQ(client->Publish(ctx, {"odmq-stall", "small"}, "before"), std::nullopt);
  ASSERT_TRUE(WaitConfirmed(*client.mq, 1));

  proxy.Freeze();
  // Loopback buffers take some megabytes before a write blocks; 64 MB is well past that.
  const std::string big(256 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(client->Publish(ctx, {"odmq-stall", "big"}, big + std::to_string(i)), std::nullopt);
  }
  ASSERT_EQ(client->Publish(ctx, {"odmq-stall", "small"}, "after"), std::nullopt);
  // Generous: a publish copies into memory and returns; a blocked one would take the 1 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // New connections are relayed: the client reconnects by itself and sends everything.
  std::optional<Received> got;
  int bigSeen = 0;
  do {
    got = sub.Next(3 * kWait);
    if (got && got->topic == "odmq-stall.big") ++bigSeen;
  } while (got && got->payload != "after");
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(bigSeen, 256);  // some of those written before the stall may come twice
  EXPECT_TRUE(WaitConfirmed(*client.mq, 258));
  EXPECT_GE(proxy.accepted(), 2);
  EXPECT_THAT(logs_.Text(), HasSubstr("rabbitmq connection lost: rabbitmq write "
                                      "timed out after 1000 ms"));
}

}  // namespace
