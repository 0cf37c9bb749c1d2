#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/mq/attempts.h"
#include "conn/mq/broker_client.h"
#include "conn/mq/topic.h"
#include "support/ports.h"

namespace {

using Parts = std::vector<std::string>;

TEST(SplitN, BoundedSplitRule) {
  struct Case {
    std::string text;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"a/b/c/d", 2, {"a", "b/c/d"}},
      {"a/b/c/d", -1, {"a", "b", "c", "d"}},
      {"a/b/c/d", 0, {}},
      {"a/b/c/d", 1, {"a/b/c/d"}},
      {"a/b/c/d", 4, {"a", "b", "c", "d"}},
      {"a/b/c/d", 9, {"a", "b", "c", "d"}},
      {"logs/p1/debug//", -1, {"logs", "p1", "debug", "", ""}},
      {"/a/", 2, {"", "a/"}},
      {"", -1, {""}},
      {"", 3, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mq::SplitN(c.text, '/', c.n), c.want) << c.text << " n=" << c.n;
  }
  EXPECT_EQ(mq::SplitN("data.p1.t1.d1", '.', 3), (Parts{"data", "p1", "t1.d1"}));
}

TEST(JoinTopic, PartsUnchanged) {
  EXPECT_EQ(mq::JoinTopic({"data", "p1", "t1", "d1"}, '/'), "data/p1/t1/d1");
  EXPECT_EQ(mq::JoinTopic({"data", "p1", "t1", "d1"}, '.'), "data.p1.t1.d1");
  EXPECT_EQ(mq::JoinTopic({"logs", "p1", "debug", "", ""}, '/'), "logs/p1/debug//");
  EXPECT_EQ(mq::JoinTopic({" a", "b/c"}, '.'), " a.b/c");
  EXPECT_EQ(mq::JoinTopic({}, '/'), "");
}

TEST(TopicMatches, Wildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"a/b/c/d", "a/b/c/d", true}, {"a/b/c", "a/b/c/d", false},
      {"a/+/c/d", "a/b/c/d", true}, {"a/+/+", "a/b/c/d", false},
      {"a/#", "a/b/c/d", true},     {"a/#", "a", true},
      {"#", "a/b", true},           {"+/b", "a/b", true},
      {"+", "a/b", false},          {"a//c", "a//c", true},
      {"a/+/c", "a//c", true},      {"#", "$SYS/x", false},
      {"a/b", "a/bc", false},       {"data/+/+/+", "data/p1/m1/d1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mq::TopicMatches(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
  }
}

// Failed connection attempts: every one is said in the first minute of an outage, then one a
// minute with the count of those not said; a connection starts the count again. The wait
// doubles up to the cap.
TEST(AttemptLog, EveryAttemptForAMinuteThenOnceAMinute) {
  using std::chrono::seconds;
  mq::AttemptLog log;
  const auto t0 = utils::TimePoint{} + seconds(1000);
  const struct {
    int at;  // seconds into the outage
    bool said;
    std::uint64_t unsaid;
  } attempts[] = {
      {0, true, 0},    {1, true, 0},   {3, true, 0},    {59, true, 0},  {89, false, 0},
      {100, false, 0}, {119, true, 2}, {149, false, 0}, {179, true, 1}, {180, false, 0},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.at);
    EXPECT_EQ(log.Failed(t0 + seconds(a.at)), a.said);
    if (a.said) {
      EXPECT_EQ(log.Unsaid(), a.unsaid);
    }
  }
  EXPECT_EQ(log.Attempts(), 10u);
  log.Connected();
  EXPECT_TRUE(log.Failed(t0 + seconds(500)));
  EXPECT_TRUE(log.Failed(t0 + seconds(530)));
  EXPECT_EQ(log.Attempts(), 2u);

  std::vector<long> waits;
  seconds d(1);
  for (int i = 0; i < 7; ++i) waits.push_back((d = mq::NextRetry(d, seconds(30))).count());
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(MQConfig, BrokerAddresses) {
  mq::MQTTConfig m;
  m.Host = "broker";
  m.Port = 1883;
  EXPECT_EQ(m.URL(), "tcp://broker:1883");

  mq::RabbitMQConfig r;
  r.Host = "rabbit";
  r.Port = 5672;
  r.Username = "admin";
  r.Password = "secret";
  r.VHost = "v1";
  EXPECT_EQ(r.URL(), "amqp://admin:secret@rabbit:5672/v1");
  EXPECT_EQ(r.MaskedURL(), "amqp://admin:******@rabbit:5672/v1");
  r.Password.clear();
  r.VHost.clear();
  EXPECT_EQ(r.MaskedURL(), "amqp://admin:@rabbit:5672/");
}

// A loopback port with nothing listening: connections are refused at once.
int ClosedPort() { return testing_support::FreePort(); }

TEST(NewBrokerClient, TypeSelection) {
  const int port = ClosedPort();
  mq::Config cfg;
  cfg.RequireAtStart = true;  // the failure to connect tells which client was chosen
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  cfg.MQTT.ConnectTimeout = 2;
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "admin";
  cfg.Rabbit.Password = "pw-must-not-show";

  for (const char* type : {"mqtt", "MQTT", "mQtT"}) {
    cfg.Type = type;
    auto r = mq::NewBrokerClient(cfg);
    ASSERT_FALSE(r.ok()) << type;
    // The MQTT client was chosen: the failure is its connection error.
    EXPECT_THAT(r.error().Text(), testing::StartsWith("MQTT connection to 127.0.0.1:")) << type;
  }
  for (const char* type : {"rabbit", "RABBIT", "RaBbIt"}) {
    cfg.Type = type;
    auto r = mq::NewBrokerClient(cfg);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_THAT(r.error().Text(), testing::StartsWith("创建AMQP客户端错误: ")) << type;
    EXPECT_THAT(r.error().Text(), testing::Not(testing::HasSubstr("pw-must-not-show")));
  }
  for (const char* type : {"amqp", "", "mqtt ", "kafka"}) {
    cfg.Type = type;
    auto r = mq::NewBrokerClient(cfg);
    ASSERT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.error().Text(), "未知mq类型") << type;
  }
}

TEST(NewBrokerClient, RefusesAnUnknownWhenFull) {
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.Store.WhenFull = "dropAll";
  auto r = mq::NewBrokerClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "mq.store.whenFull must be dropOldest or dropNewest, not \"dropAll\"");
}

TEST(NewBrokerClient, RefusesSettingsItCannotHonour) {
  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = ClosedPort();
  cfg.Qos = 2;
  auto r = mq::NewMQTTClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unsupported mqtt qos 2: use 0 or 1");
  cfg.Qos = 0;
  cfg.ProtocolVersion = 5;
  r = mq::NewMQTTClient(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unsupported mqtt protocol version 5");
}

}  // namespace
