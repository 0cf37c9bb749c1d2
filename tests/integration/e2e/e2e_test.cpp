// End to end: the driver binary, fed by platform-sim with examples/start.json (its devices read
// every 0.2 s), reading the simulated servers of etc/opcsim.yaml and publishing to real brokers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <set>

#include "harness.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/wait.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;

enum class Kind { MQTT, AMQP };

std::string KindName(const testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::MQTT ? "MQTT" : "AMQP";
}

const std::string kOk = R"({"code":200,"error":"","result":null})";

bool ExitedZero(const std::optional<int>& st) {
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

std::string Describe(const std::optional<int>& st) {
  if (!st) return "still running after the timeout";
  if (WIFEXITED(*st)) return "exit status " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "wait status " + std::to_string(*st);
}

std::string UniqueProject(const std::string& what) {
  return "e2e" + what + std::to_string(::getpid());
}

// Waits until the driver's log satisfies pred.
bool WaitLog(Driver& d, const std::function<bool(const std::string& log)>& pred,
             std::chrono::milliseconds timeout) {
  return e2e::WaitLog([&d] { return d.Log(); }, pred, timeout);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The devices' read interval in the suite: the shortest the driver takes but one, so a test
// waits a fifth of a second, not one or two, for each cycle it needs.
constexpr double kInterval = 0.2;

// examples/start.json with every device read each kInterval.
Json ExampleStart() {
  Json j = Json::parse(ReadFile(SourceFile("examples/start.json")));
  auto quicken = [](Json& holder) {
    auto& s = holder["device"]["settings"];
    if (s.contains("interval")) s["interval"] = kInterval;
  };
  quicken(j);
  for (auto& t : j["tables"]) {
    quicken(t);
    for (auto& d : t["devices"]) {
      if (d.contains("device") && d["device"].contains("settings")) quicken(d);
    }
  }
  return j;
}

// The suite's start configuration, changed by `edit`, written into the run folder.
fs::path StartFile(const fs::path& dir, const std::function<void(Json&)>& edit = {}) {
  Json j = ExampleStart();
  if (edit) edit(j);
  const fs::path p = dir / "start.json";
  WriteFile(p, j.dump(2));
  return p;
}

// A run folder with a copy of etc/opcsim.yaml, platform-sim with a start file, the driver
// with a broker, and an inbox of what the broker delivers.
class Chain {
 public:
  struct Options {
    BrokerSetting broker;
    std::string project;
    std::function<std::optional<testing_mq::Received>()> next;  // the subscriber's next message
    std::function<void(Json&)> editStart;
    std::string simExtra;  // appended to the simulation file (more servers)
    std::vector<std::string> env;
    std::vector<std::string> wrap;  // see Driver
  };

  explicit Chain(Options o)
      : project(o.project),
        mqtt(o.broker.type == "mqtt"),
        simFile(dir.path() / "opcsim.yaml"),
        inbox(std::move(o.next)) {
    WriteFile(simFile, ReadFile(SourceFile("etc/opcsim.yaml")) + o.simExtra);
    platform = std::make_unique<Platform>(StartFile(dir.path(), o.editStart), dir.path());
    driver = std::make_unique<Driver>(dir.path(), project, platform->GrpcPort(), o.broker, simFile,
                                      std::move(o.env), std::move(o.wrap));
  }

  ~Chain() {
    // Whatever a failing test saw is easier to read with the driver's side of it.
    if (testing::Test::HasFailure()) {
      const std::string log = driver->Log();
      const std::size_t keep = 60000;  // the end of a long debug log is what matters
      std::cerr << "---- driver log, last " << keep << " bytes ----\n"
                << (log.size() > keep ? log.substr(log.size() - keep) : log) << "\n";
    }
  }

  std::string Topic(const std::string& table, const std::string& device) const {
    const char sep = mqtt ? '/' : '.';
    return std::string("data") + sep + project + sep + table + sep + device;
  }

  // The next message of the device from index `from` on that satisfies pred.
  std::optional<Inbox::Message> Next(
      std::size_t from, const std::string& table, const std::string& device,
      const std::function<bool(const Json& fields)>& pred = [](const Json&) { return true; },
      std::chrono::milliseconds timeout = 30s) {
    const std::string topic = Topic(table, device);
    return inbox.WaitFor(
        from,
        [&](const Inbox::Message& m) {
          return m.topic == topic && m.json.is_object() && m.json.contains("fields") &&
                 pred(m.json["fields"]);
        },
        timeout);
  }

  void ExpectCleanExit() {
    auto st = driver->Terminate();
    EXPECT_TRUE(ExitedZero(st)) << "driver after SIGTERM: " << Describe(st);
  }

  TempDir dir;
  std::string project;
  bool mqtt;
  fs::path simFile;
  Inbox inbox;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Driver> driver;
};

// A chain on the shared broker of the kind, subscribed to everything of its project.
struct SharedBroker {
  explicit SharedBroker(Kind kind) : kind(kind) {
    port = testing_mq::BrokerPort(kind == Kind::MQTT ? "OD_TEST_MQTT_PORT" : "OD_TEST_AMQP_PORT");
  }

  std::unique_ptr<Chain> Make(const std::string& what,
                              const std::function<void(Json&)>& editStart = {},
                              const std::string& simExtra = {}) {
    Chain::Options o;
    o.project = UniqueProject(what);
    o.editStart = editStart;
    o.simExtra = simExtra;
    if (kind == Kind::MQTT) {
      o.broker = {"mqtt", port};
      mqttSub = std::make_unique<testing_mq::MqttSubscriber>(port, "data/" + o.project + "/#");
      o.next = [s = mqttSub.get()] { return s->Next(200ms); };
    } else {
      o.broker = {"rabbit", port};
      // The password travels the way an operator should pass it: in the environment.
      o.env = {"MQ.RABBIT.PASSWORD=guest"};
      amqpSub = std::make_unique<testing_mq::AmqpSubscriber>(port, "data." + o.project + ".#");
      o.next = [s = amqpSub.get()] { return s->Next(200ms); };
    }
    return std::make_unique<Chain>(std::move(o));
  }

  Kind kind;
  int port = 0;
  // Declared before the chains that read them, so they outlive their inboxes.
  std::unique_ptr<testing_mq::MqttSubscriber> mqttSub;
  std::unique_ptr<testing_mq::AmqpSubscriber> amqpSub;
};

// The body of examples/platform-sim/write-tag.json with another item and value.
std::string WriteTagBody(const std::string& item, const Json& value) {
  Json j = Json::parse(ReadFile(SourceFile("examples/platform-sim/write-tag.json")));
  j["command"]["itemId"] = item;
  j["command"]["Value"] = value;
  return j.dump();
}

// The bodies for platform-sim carry the driver bodies of examples/ unchanged.
TEST(EndToEndExamples, PlatformSimBodiesCarryTheExampleBodies) {
  const Json run = Json::parse(ReadFile(SourceFile("examples/platform-sim/run.json")));
  const Json tag = Json::parse(ReadFile(SourceFile("examples/platform-sim/write-tag.json")));
  EXPECT_EQ(run["command"], Json::parse(ReadFile(SourceFile("examples/command.json"))));
  EXPECT_EQ(tag["command"], Json::parse(ReadFile(SourceFile("examples/write-tag.json"))));
}

// ---- data path, commands and tag writes ------------------------------------------------

class EndToEndData : public testing::TestWithParam<Kind> {};

TEST_P(EndToEndData, ConditionedValuesCommandsAndTagWritesReachTheBroker) {
  SharedBroker broker(GetParam());
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("data");
  Chain& c = *chain;

  // pump1: every value of the simulation is fixed except the speed (a sine of 1400..1500).
  auto pump1 = c.Next(0, "pump", "pump1");
  ASSERT_TRUE(pump1) << "no message of pump1";
  static const std::regex pump1Payload(
      R"(\{"id":"pump1","cid":"","source":"device","fields":\{)"
      R"("current":0,"current__invalid":1500,"current__invalid__type":"over",)"
      R"("flow":-1,"flow__invalid":150,"level":30,"pressure":5,"running":1,"setpoint":50,)"
      R"("speed":1[45]\d\d,"temp":22\},"time":\d{13},"fieldTypes":null\})");
  EXPECT_TRUE(std::regex_match(pump1->payload, pump1Payload)) << pump1->payload;

  // pump2 overwrites the table's tags with its own two.
  auto pump2 = c.Next(0, "pump", "pump2");
  ASSERT_TRUE(pump2) << "no message of pump2";
  EXPECT_EQ(pump2->json["fields"], Json::parse(R"({"running":0,"temp":19.3})"));

  // boiler1, on the second server, with generated values.
  auto boiler = c.Next(0, "boiler", "boiler1");
  ASSERT_TRUE(boiler) << "no message of boiler1";
  const Json& f = boiler->json["fields"];
  std::set<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.insert(k);
  keys.erase("pressure__invalid");
  keys.erase("pressure__invalid__type");
  EXPECT_EQ(keys, (std::set<std::string>{"burner", "flow", "level", "pressure", "pressure_kpa",
                                         "setpoint", "starts"}))
      << boiler->payload;
  if (f.contains("pressure__invalid")) {
    EXPECT_EQ(f["pressure__invalid__type"], "high");
    EXPECT_GT(f["pressure__invalid"].get<double>(), 2.5);
  } else {
    EXPECT_LE(f["pressure"].get<double>(), 2.5);
  }
  EXPECT_GE(f["pressure_kpa"].get<double>(), 120);
  EXPECT_LE(f["pressure_kpa"].get<double>(), 280);
  EXPECT_EQ(f["setpoint"], 80);

  // The schema is the file beside the program.
  auto schema = c.platform->Post("/schema", "");
  ASSERT_EQ(schema.status, 200) << schema.body;
  Json sj = Json::parse(schema.body);
  EXPECT_EQ(sj["code"], 200);
  EXPECT_THAT(sj["result"].get<std::string>(), HasSubstr("\"$schema\""));

  // The example command sets pump1's setpoint from its parameter: 75.
  std::size_t mark = c.inbox.Size();
  auto run = c.platform->Post("/run", ReadFile(SourceFile("examples/platform-sim/run.json")));
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, kOk);
  EXPECT_TRUE(c.Next(mark, "pump", "pump1", [](const Json& f) { return f["setpoint"] == 75; }))
      << "the written setpoint did not come back";

  auto unknown = c.platform->Post(
      "/run", R"({"tableId":"pump","id":"nope","command":{"ops":[{"itemId":"x","Value":1}]}})");
  EXPECT_EQ(unknown.body, R"({"code":400,"error":"未找到相关资产配置","result":null})");

  // Tag writes that each meet another rule of the table's tags.
  struct Write {
    const char* item;
    Json value;
  };
  const Write writes[] = {
      {"Channel1.Device1.Setpoint", 120},  // plain range 0..100, boundary: 100
      {"Channel1.Device1.Level", 80},      // a jump of 50, rule "latest": stays 30
      {"Channel1.Device1.Vibration", 40},  // inside 0..50 now: published
      {"Channel1.Device1.Flow", 50},       // valid now: no __invalid beside it
  };
  mark = c.inbox.Size();
  for (const auto& w : writes) {
    auto a = c.platform->Post("/writeTag", WriteTagBody(w.item, w.value));
    EXPECT_EQ(a.body, kOk) << w.item;
  }
  auto after = c.Next(mark, "pump", "pump1", [](const Json& f) {
    return f["setpoint"] == 100 && f.contains("vibration") && f["flow"] == 50;
  });
  ASSERT_TRUE(after) << "the written values did not come back";
  const Json& g = after->json["fields"];
  EXPECT_EQ(g["level"], 30);
  EXPECT_EQ(g["vibration"], 40);
  EXPECT_FALSE(g.contains("flow__invalid")) << after->payload;

  auto readOnly = c.platform->Post("/writeTag", WriteTagBody("Channel1.Device1.Model", "P-200"));
  EXPECT_THAT(readOnly.body, HasSubstr(R"("code":400)"));
  EXPECT_THAT(readOnly.body, HasSubstr("not writable"));

  c.ExpectCleanExit();
  const std::string log = c.driver->Log();
  // Ordered shutdown: the driver first, then the platform link.
  const auto driverStop = log.rfind("\"msg\":\"驱动停止\"");
  const auto healthStop = log.rfind("\"msg\":\"健康检查停止\"");
  ASSERT_NE(driverStop, std::string::npos);
  ASSERT_NE(healthStop, std::string::npos);
  EXPECT_LT(driverStop, healthStop);
}

INSTANTIATE_TEST_SUITE_P(Brokers, EndToEndData, testing::Values(Kind::MQTT, Kind::AMQP), KindName);

// ---- a new start configuration ----------------------------------------------------------

TEST(EndToEnd, ANewStartConfigurationReplacesTheOldOne) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("restart");
  Chain& c = *chain;
  ASSERT_TRUE(c.Next(0, "pump", "pump1")) << "no message of pump1";
  ASSERT_TRUE(c.Next(0, "boiler", "boiler1")) << "no message of boiler1";

  // Only one device now, under another id, on the first server.
  Json next = ExampleStart();
  next["tables"].erase(1);
  next["tables"][0]["devices"] = Json::parse(
      R"([{"id":"pump9","device":{"settings":{"itemPrefixName":"Channel1.Device1."}}}])");
  const std::size_t mark = c.inbox.Size();
  auto a = c.platform->Post("/start", next.dump());
  EXPECT_EQ(a.body, kOk);

  auto first = c.inbox.WaitFor(
      mark, [&](const Inbox::Message& m) { return m.topic == c.Topic("pump", "pump9"); }, 30s);
  ASSERT_TRUE(first) << "no message of the new device";
  // Three more cycles of the new device, and nothing of the old ones among them.
  const std::size_t from = c.inbox.Size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Next(c.inbox.Size(), "pump", "pump9"));
  for (const auto& m : c.inbox.Since(from)) {
    EXPECT_EQ(m.topic, c.Topic("pump", "pump9")) << "a device of the old configuration";
  }
  auto old = c.platform->Post("/run", ReadFile(SourceFile("examples/platform-sim/run.json")));
  EXPECT_EQ(old.body, R"({"code":400,"error":"未找到相关资产配置","result":null})");

  c.ExpectCleanExit();
}

// ---- the platform goes away and comes back ------------------------------------------------

TEST(EndToEnd, TheLinkComesBackAfterThePlatformRestarts) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("platform");
  Chain& c = *chain;
  ASSERT_TRUE(c.platform->WaitStreamsOpen(30s));
  ASSERT_TRUE(c.Next(0, "pump", "pump1"));

  c.platform->Stop();
  // The data keeps flowing while the platform is away.
  std::size_t mark = c.inbox.Size();
  ASSERT_TRUE(c.Next(mark, "pump", "pump1"));
  ASSERT_TRUE(c.Next(c.inbox.Size(), "pump", "pump1"));
  // Failed health checks make the driver rebuild its link.
  ASSERT_TRUE(WaitLog(
      *c.driver, [](const std::string& log) { return Contains(log, "重启驱动管理连接"); }, 30s));
  EXPECT_TRUE(Contains(c.driver->Log(), "健康检查错误,"));

  auto connects = [](const std::string& log) {
    std::size_t n = 0;
    for (const auto& r : Records(log)) n += r.value("msg", "") == "客户端连接创建成功" ? 1 : 0;
    return n;
  };
  const std::size_t connectedBefore = connects(c.driver->Log());
  c.platform->Start();  // the same gRPC port
  ASSERT_TRUE(c.platform->WaitStreamsOpen(60s)) << "the streams were not opened again";
  // The reopened start stream brings the start configuration again; wait until it ran and
  // both servers are connected again before commanding (a message alone may still come from
  // the configuration before it).
  ASSERT_TRUE(WaitLog(
      *c.driver, [&](const std::string& log) { return connects(log) >= connectedBefore + 2; }, 60s))
      << "the servers were not connected again";
  ASSERT_TRUE(c.Next(c.inbox.Size(), "pump", "pump1"));
  mark = c.inbox.Size();
  auto run = c.platform->Post("/run", ReadFile(SourceFile("examples/platform-sim/run.json")));
  EXPECT_EQ(run.body, kOk);
  EXPECT_TRUE(c.Next(mark, "pump", "pump1", [](const Json& f) { return f["setpoint"] == 75; }));

  c.ExpectCleanExit();
}

// ---- the broker goes away and comes back -------------------------------------------------

// The payloads the driver logged as published after it noticed the broker had gone.
std::vector<std::string> PublishedAfterLoss(const std::vector<Json>& records, bool& lost,
                                            bool& back) {
  std::vector<std::string> out;
  lost = back = false;
  for (const auto& r : records) {
    const std::string msg = r.value("msg", "");
    if (!lost) {
      lost = msg.rfind("MQTT Lost错误", 0) == 0;
      continue;
    }
    if (msg == "MQTT 已连接") back = true;
    static const std::string kSaved = "保存数据,";
    if (msg.rfind(kSaved, 0) == 0) out.push_back(msg.substr(kSaved.size()));
  }
  return out;
}

TEST(EndToEnd, NothingWithinTheBufferIsLostWhileTheBrokerRestarts) {
  testing_support::Mosquitto mosquitto(KeepsSessions());
  const std::string project = UniqueProject("broker");
  PersistentSubscriber sub(mosquitto.port(), "data/" + project + "/#");
  Chain::Options o;
  o.project = project;
  o.broker = {"mqtt", mosquitto.port()};
  o.next = [&sub] { return sub.Next(200ms); };
  o.editStart = [](Json& j) { j["debug"] = true; };  // logs every payload it publishes
  Chain c(std::move(o));
  ASSERT_TRUE(c.Next(0, "pump", "pump1"));

  mosquitto.Stop();
  bool lost = false, back = false;
  // At least a few cycles of all three devices go into the offline buffer.
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        return PublishedAfterLoss(Records(log), lost, back).size() >= 6;
      },
      20s))
      << "the driver did not notice the loss or publish while the broker was away";

  mosquitto.Start();
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        PublishedAfterLoss(Records(log), lost, back);
        return back;
      },
      30s))
      << "the driver did not reconnect";

  const auto expected = PublishedAfterLoss(Records(c.driver->Log()), lost, back);
  std::set<std::string> missing(expected.begin(), expected.end());
  c.inbox.WaitFor(
      0,
      [&](const Inbox::Message& m) {
        missing.erase(m.payload);
        return missing.empty();
      },
      30s);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size()
                               << " messages published during and after the outage are missing,"
                               << " for example " << *missing.begin();
  EXPECT_EQ(c.driver->Log().find("发送数据点失败"), std::string::npos) << "a publish failed";
  c.ExpectCleanExit();
}

// A broker that cannot be reached at start (a site power cut, the broker's host back later than
// the plant's) no longer ends the start: the driver runs, keeps every value it reads in the
// outbox, and delivers them all once the broker is up. With mq.requireAtStart the start ends
// as it used to, status 1.
TEST(EndToEnd, ValuesReadBeforeTheBrokerIsReachableAreDeliveredOnceItIs) {
  testing_support::Mosquitto mosquitto(KeepsSessions());
  const std::string project = UniqueProject("late-broker");
  PersistentSubscriber sub(mosquitto.port(), "data/" + project + "/#");
  mosquitto.Stop();
  Chain::Options o;
  o.project = project;
  o.broker = {"mqtt", mosquitto.port(), 1};
  o.next = [&sub] { return sub.Next(200ms); };
  o.editStart = [](Json& j) { j["debug"] = true; };  // logs every payload it publishes
  Chain c(std::move(o));
  // The payloads published before the first connection.
  auto before = [](const std::vector<Json>& records, bool& started, bool& connected) {
    std::vector<std::string> out;
    started = connected = false;
    static const std::string kSaved = "保存数据,";
    for (const auto& r : records) {
      const std::string msg = r.value("msg", "");
      if (msg.find("starting without the broker") != std::string::npos) started = true;
      if (msg == "MQTT 已连接") connected = true;
      if (!connected && msg.rfind(kSaved, 0) == 0) out.push_back(msg.substr(kSaved.size()));
    }
    return out;
  };
  bool started = false, connected = false;
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        return before(Records(log), started, connected).size() >= 6 && started;
      },
      30s))
      << "the driver did not start, or published nothing, without its broker";
  ASSERT_TRUE(c.driver->Running());
  // A few failed attempts, each said with its reason.
  EXPECT_TRUE(WaitLog(
      *c.driver,
      [](const std::string& log) {
        return log.find("MQTT connection to 127.0.0.1:") != std::string::npos &&
               log.find("(attempt 2") != std::string::npos;
      },
      30s));

  mosquitto.Start();
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        before(Records(log), started, connected);
        return connected;
      },
      30s))
      << "the driver did not connect once the broker was up";
  const auto expected = before(Records(c.driver->Log()), started, connected);
  std::set<std::string> missing(expected.begin(), expected.end());
  c.inbox.WaitFor(
      0,
      [&](const Inbox::Message& m) {
        missing.erase(m.payload);
        return missing.empty();
      },
      30s);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size()
                               << " messages published before the broker was reachable are missing";
  c.ExpectCleanExit();

  mosquitto.Stop();
  Chain::Options strict;
  strict.project = project;
  strict.broker = {"mqtt", mosquitto.port(), 1};
  strict.next = [] { return std::optional<testing_mq::Received>(); };
  strict.env = {"MQ.REQUIREATSTART=true"};
  Chain s(std::move(strict));
  auto st = s.driver->Wait(60s);
  EXPECT_EQ(testing_support::ExitCode(st), 1) << Describe(st);
  EXPECT_THAT(s.driver->Log(), HasSubstr("MQTT connection to 127.0.0.1:"));
  EXPECT_THAT(s.driver->Log(), testing::Not(HasSubstr("starting without the broker")));
}

// /healthz reflects delivery: with a broker that stops answering (frozen: it keeps the
// connection and confirms nothing) it turns unhealthy once delivery lags past
// status.deliveryLagSeconds and says why, and ok again once the broker is back.
TEST(EndToEnd, HealthSaysSoWhenNothingIsDelivered) {
  testing_support::Mosquitto mosquitto;
  const int statusPort = testing_support::FreePort();
  Chain::Options o;
  o.project = UniqueProject("health");
  o.broker = {"mqtt", mosquitto.port(), 1, 60};
  auto sub =
      std::make_shared<testing_mq::MqttSubscriber>(mosquitto.port(), "data/" + o.project + "/#");
  o.next = [sub] { return sub->Next(200ms); };
  o.env = {"STATUS.LISTEN=127.0.0.1:" + std::to_string(statusPort), "STATUS.DELIVERYLAGSECONDS=2"};
  Chain c(std::move(o));
  ASSERT_TRUE(c.Next(0, "pump", "pump1"));
  testing_support::HttpClient cli(statusPort);
  cli.Timeout(std::chrono::seconds(5));
  auto health = [&] {
    auto r = cli.Get("/healthz");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  ASSERT_TRUE(testing_support::PollUntil([&] { return health().first == 200; }, 20s))
      << health().second;

  mosquitto.Freeze();
  std::pair<int, std::string> got;
  EXPECT_TRUE(testing_support::PollUntil(
      [&] {
        got = health();
        return got.first == 503 && got.second.find("broker confirmed nothing") != std::string::npos;
      },
      20s))
      << got.first << " " << got.second;
  EXPECT_THAT(got.second, HasSubstr("outbox's oldest message is"));
  mosquitto.Thaw();
  EXPECT_TRUE(testing_support::PollUntil([&] { return health().first == 200; }, 30s))
      << health().second;
  c.ExpectCleanExit();
}

// A full disk: the store on a 4 MB tmpfs of the driver's own (a user and mount namespace),
// filled up by another file while the broker is away. The failure is said once, the
// write-ahead log is checkpointed and truncated (it cannot fill the disk again), and once the
// space is back the store works again by itself; the values are all delivered.
TEST(EndToEnd, AFullDiskIsSurvivedAndStoringComesBackWhenSpaceReturns) {
  testing_support::Mosquitto mosquitto(KeepsSessions());
  const std::string project = UniqueProject("full-disk");
  PersistentSubscriber sub(mosquitto.port(), "data/" + project + "/#");
  mosquitto.Stop();
  TempDir mount("od-e2e-tmpfs");
  const fs::path store = mount.path() / "store";
  Chain::Options o;
  o.project = project;
  o.broker = {"mqtt", mosquitto.port(), 1};
  o.next = [&sub] { return sub.Next(200ms); };
  // The shell drops variables whose names hold dots: env sets them after it.
  o.wrap = {"unshare",
            "-rm",
            "sh",
            "-c",
            "mount -t tmpfs -o size=4m tmpfs '" + mount.path().string() + "' && exec env \"$@\"",
            "sh",
            "MQ.STORE.PATH=" + store.string(),
            "MQ.RECONNECTMAXSECONDS=1"};
  Chain c(std::move(o));
  // The namespace's files, as the test sees them.
  const fs::path inside =
      fs::path("/proc") / std::to_string(c.driver->Pid()) / "root" / store.relative_path();
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [](const std::string& log) {
        return log.find("starting without the broker") != std::string::npos;
      },
      30s))
      << "the driver did not start on its tmpfs";
  ASSERT_TRUE(testing_support::PollUntil([&] { return fs::exists(inside / "outbox.db"); }, 30s))
      << "no store on the tmpfs (is unshare -rm allowed here?): " << inside.string();

  // Fill the disk but for a few pages.
  {
    std::ofstream filler(inside / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
  }
  EXPECT_TRUE(WaitLog(
      *c.driver,
      [](const std::string& log) {
        return log.find("messages wait in memory until the store works again") != std::string::npos;
      },
      60s))
      << "the full disk was not noticed";
  std::error_code ec;
  EXPECT_LT(fs::file_size(inside / "outbox.db-wal", ec), 512u * 1024)
      << "the log was not truncated";

  fs::remove(inside / "filler");
  EXPECT_TRUE(WaitLog(
      *c.driver,
      [](const std::string& log) { return log.find("the store works again") != std::string::npos; },
      30s))
      << "storing did not come back by itself";
  EXPECT_LT(fs::file_size(inside / "outbox.db-wal", ec), 1024u * 1024);
  ASSERT_TRUE(c.driver->Running());

  mosquitto.Start();
  EXPECT_TRUE(c.Next(0, "pump", "pump1")) << "nothing delivered once the broker was back";
  c.ExpectCleanExit();
}

// Two drivers on one store folder would overwrite each other's messages: the second refuses to
// start (status 1) naming the folder and the first one's pid. The lock goes with its process,
// kill -9 included: a driver started after that runs on the same store.
TEST(EndToEnd, ASecondDriverOnOneStoreRefusesToStart) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  TempDir shared("od-e2e-shared-store");
  const fs::path store = shared.path() / "store";
  auto chain = [&](const std::string& what) {
    Chain::Options o;
    o.project = UniqueProject(what);
    o.broker = {"mqtt", broker.port};
    o.next = [] { return std::optional<testing_mq::Received>(); };
    o.env = {"MQ.STORE.PATH=" + store.string()};
    return std::make_unique<Chain>(std::move(o));
  };
  auto first = chain("store-first");
  ASSERT_TRUE(WaitLog(
      *first->driver,
      [](const std::string& log) { return log.find("连接driver") != std::string::npos; }, 30s))
      << "the first driver did not start";
  auto second = chain("store-second");
  auto st = second->driver->Wait(60s);
  EXPECT_EQ(testing_support::ExitCode(st), 1) << Describe(st);
  EXPECT_THAT(second->driver->Log(),
              HasSubstr(fmt::format("the outbox store {} is in use by another driver (pid {})",
                                    store.string(), first->driver->Pid())));
  ASSERT_TRUE(first->driver->Running());

  first->driver->Kill();
  auto third = chain("store-third");
  EXPECT_TRUE(WaitLog(
      *third->driver,
      [](const std::string& log) { return log.find("连接driver") != std::string::npos; }, 30s))
      << "the store stayed locked after kill -9";
  EXPECT_THAT(third->driver->Log(), testing::Not(HasSubstr("in use by another driver")));
  third->ExpectCleanExit();
}

// With mq.mqtt.qos 1, what went into a silently dead path is sent again once the driver has
// noticed the loss and reconnected: the messages unacknowledged at the loss are not lost.
TEST(EndToEnd, QosOneLosesNothingOnASilentlyDeadPath) {
  testing_support::Mosquitto mosquitto(KeepsSessions());
  const std::string project = UniqueProject("silent");
  PersistentSubscriber sub(mosquitto.port(), "data/" + project + "/#");
  Chain::Options o;
  o.project = project;
  // QoS 1; keep-alive 1 s, the shortest, so the dead path is noticed within seconds.
  o.broker = {"mqtt", mosquitto.port(), 1, 1};
  o.next = [&sub] { return sub.Next(200ms); };
  o.editStart = [](Json& j) { j["debug"] = true; };
  Chain c(std::move(o));
  ASSERT_TRUE(c.Next(0, "pump", "pump1"));

  mosquitto.Save();  // the subscriber's session outlives the kill below
  mosquitto.Freeze();
  bool lost = false, back = false;
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        PublishedAfterLoss(Records(log), lost, back);
        return lost;
      },
      20s))
      << "the driver did not notice the silent broker";
  mosquitto.Kill();
  mosquitto.Start();
  ASSERT_TRUE(WaitLog(
      *c.driver,
      [&](const std::string& log) {
        PublishedAfterLoss(Records(log), lost, back);
        return back;
      },
      30s));

  std::set<std::string> missing;
  std::size_t published = 0;
  for (const auto& r : Records(c.driver->Log())) {
    const std::string msg = r.value("msg", "");
    if (msg.rfind("保存数据,", 0) == 0) {
      missing.insert(msg.substr(std::string("保存数据,").size()));
      ++published;
    }
  }
  c.inbox.WaitFor(
      0,
      [&](const Inbox::Message& m) {
        missing.erase(m.payload);
        return missing.empty();
      },
      30s);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << published << " messages lost";
  c.ExpectCleanExit();
}

// ---- a simulated server stops -------------------------------------------------------------------

// Connection key of the boiler's server as logged: host, domain, ProgID, user, and a backslash.
const std::string kBoilerKey = "\\\\Sim.Boiler.1\\\\\\";

// Only the stopped server's devices fall silent. That the next supervision pass connects the
// server again once it is back is shown in process with a fake clock (the services suite):
// here it would cost a real 30-second pass.
TEST(EndToEnd, AStoppedSimulatedServerSilencesOnlyItsOwnDevices) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("server", [](Json& j) { j["debug"] = true; });
  Chain& c = *chain;
  ASSERT_TRUE(c.Next(0, "boiler", "boiler1"));

  const std::string running = ReadFile(c.simFile);
  const std::string server = "  - progId: Sim.Boiler.1\n";
  const auto at = running.find(server);
  ASSERT_NE(at, std::string::npos);
  std::string stopped = running;
  stopped.insert(at + server.size(), "    running: false\n");

  // The read job sees the client down (a debug record), and boiler1 falls silent while the
  // other server's devices go on.
  auto notConnected = [](const std::string& log) {
    std::size_t n = 0;
    for (const auto& r : Records(log)) {
      if (r.value("msg", "") == "客户端未连接" && r.value("clientKey", "") == kBoilerKey) ++n;
    }
    return n;
  };
  // Before the first connect the read job may already have seen the client down once.
  const std::size_t before = notConnected(c.driver->Log());
  WriteFile(c.simFile, stopped);
  ASSERT_TRUE(WaitLog(
      *c.driver, [&](const std::string& log) { return notConnected(log) > before; }, 10s))
      << "no new 客户端未连接 record for Sim.Boiler.1";
  ASSERT_TRUE(c.Next(c.inbox.Size(), "pump", "pump1"));
  const std::size_t quiet = c.inbox.Size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Next(c.inbox.Size(), "pump", "pump1"));
  for (const auto& m : c.inbox.Since(quiet)) {
    EXPECT_NE(m.topic, c.Topic("boiler", "boiler1")) << "boiler1 published while stopped";
  }

  c.ExpectCleanExit();
}

// Every orderly stop logged errors: each platform stream's end ("the client connection is
// closing"), a connect in progress cancelled ("0x800704C7 the operation was canceled") and its
// clean-up ("trylock failed"). A stop with a server still connecting logs none.
TEST(EndToEnd, AnOrderlyStopLogsNoErrors) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make(
      "quiet",
      [](Json& j) {
        Json stuck = j["tables"][0]["devices"][0];
        stuck["id"] = "stuck1";
        stuck["device"]["settings"]["progId"] = "Sim.Stuck.1";
        j["tables"][0]["devices"].push_back(stuck);
      },
      "  - progId: Sim.Stuck.1\n    connectDelayMs: 600000\n    items: []\n");
  Chain& c = *chain;
  ASSERT_TRUE(c.Next(0, "pump", "pump1")) << "no message of pump1";
  c.ExpectCleanExit();
  std::vector<std::string> errors;
  for (const Json& r : Records(c.driver->Log())) {
    if (r.value("level", "") == "ERROR") errors.push_back(r.dump());
  }
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_THAT(c.driver->Log(), HasSubstr("客户端连接创建中止"));  // the stuck connect was cut
}

// ---- browse and server list ---------------------------------------------------------------

// The platform asks through the debug stream for a server's address space and the servers of
// the host; a request for neither keeps the plain answer, a malformed one gets the reason.
TEST(EndToEnd, DebugRequestsBrowseServersAndListThem) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("browse");
  Chain& c = *chain;
  ASSERT_TRUE(c.Next(0, "pump", "pump1"));  // the device's connection is up

  const auto answer = [&c](const std::string& body) {
    auto a = c.platform->Post("/debug", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? Json::parse(a.body) : Json();
  };

  // Through the device's connection (Sim.Server.1), and through a short-lived one when the
  // server is named by its class id, which no device's connection uses.
  for (const std::string server :
       {R"("progId": "Sim.Server.1")",
        R"("progId": "", "clsid": "{6E0D5C9A-0000-4000-8000-000000000001}")"}) {
    Json a = answer(R"({"action": "browse", )" + server +
                    R"(, "host": "", "path": "Channel1", "depth": 2})");
    ASSERT_EQ(a["code"], 200) << a.dump();
    const Json& r = a["result"];
    EXPECT_EQ(r["path"], "Channel1");
    EXPECT_EQ(r["truncated"], false);
    ASSERT_EQ(r["branches"].size(), 2u) << r.dump();
    EXPECT_EQ(r["branches"][1]["path"], "Channel1.Device2");
    const Json& device = r["branches"][0];
    EXPECT_EQ(device["path"], "Channel1.Device1");
    EXPECT_EQ(device["expanded"], true);
    bool sawTemp = false;
    for (const auto& it : device["items"]) {
      if (it["itemId"] != "Channel1.Device1.Temp") continue;
      EXPECT_EQ(it, Json::parse(R"({"itemId": "Channel1.Device1.Temp", "name": "Temp",
        "dataType": "VT_R8", "read": true, "write": true})"));
      sawTemp = true;
    }
    EXPECT_TRUE(sawTemp) << device.dump();
  }

  Json servers = answer(R"({"action": "servers", "host": ""})");
  ASSERT_EQ(servers["code"], 200) << servers.dump();
  std::set<std::string> progIds;
  for (const auto& s : servers["result"]["servers"]) progIds.insert(s["progId"]);
  EXPECT_TRUE(progIds.count("Sim.Server.1") == 1 && progIds.count("Sim.Boiler.1") == 1)
      << servers.dump();

  EXPECT_EQ(answer(R"({"x": 1})"), Json::parse(kOk));
  EXPECT_EQ(answer(R"({"action": "restart"})"), Json::parse(kOk));
  EXPECT_EQ(answer("not json"), Json::parse(kOk));

  struct Bad {
    std::string body, error;
  };
  for (const auto& b : {
           Bad{R"({"action": "browse"})", R"(browse needs a "progId" or a "clsid")"},
           Bad{R"({"action": "browse", "progId": "Sim.Server.1", "depth": "deep"})",
               R"(json: cannot unmarshal string into field "depth" of type int32)"},
           Bad{R"({"action": "browse", "progId": "Sim.Server.1", "depth": 99})",
               "depth must be from 1 to 16, not 99"},
           Bad{R"({"action": "browse", "progId": "Sim.Server.1", "path": "Nope"})",
               "unknown branch: Nope"},
           Bad{R"({"action": "servers", "host": 7})",
               R"(json: cannot unmarshal number into field "host" of type string)"},
       }) {
    auto a = c.platform->Post("/debug", b.body);
    EXPECT_EQ(a.status, 200) << a.body;
    const Json j = Json::parse(a.body);
    EXPECT_EQ(j["code"], 400) << b.body;
    EXPECT_EQ(j["error"], b.error) << b.body;
  }
  c.ExpectCleanExit();
}

// ---- hostile requests ---------------------------------------------------------------------

// Requests that once crashed the driver or mixed devices up are refused with a 400 that names
// the fault; the driver lives on and the running configuration keeps publishing.
TEST(EndToEnd, HostileRequestsAreRefusedAndTheRunningConfigurationStays) {
  SharedBroker broker(Kind::MQTT);
  ASSERT_NE(broker.port, 0);
  auto chain = broker.Make("hostile");
  Chain& c = *chain;
  ASSERT_TRUE(c.Next(0, "pump", "pump1")) << "no message of pump1";

  constexpr std::size_t kDeep = 35000;
  const std::string deep = std::string(kDeep, '[') + std::string(kDeep, ']');
  auto startWith = [](const std::function<void(Json&)>& edit) {
    Json j = Json::parse(ReadFile(SourceFile("examples/start.json")));
    edit(j);
    return j.dump();
  };
  auto command = [](const std::string& device, const std::string& cmd) {
    return Json{{"tableId", "pump"}, {"id", device}, {"serialNo", "h1"}, {"command", cmd}}.dump();
  };
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string error;  // a part of the answer's error
  };
  const std::vector<Case> cases = {
      {"deep tag write value", "/writeTag",
       command("pump1", R"({"id":"setpoint","Value":)" + deep + "}"), "nesting deeper than 64"},
      {"deep tag write value, unknown device", "/writeTag",
       command("nobody", R"({"id":"setpoint","Value":)" + deep + "}"), "nesting deeper than 64"},
      {"deep command params", "/run", command("pump1", R"({"id":"c","params":{"p":)" + deep + "}}"),
       "nesting deeper than 64"},
      {"deep free setting", "/start",
       startWith([&](Json& j) { j["device"]["settings"]["value"] = "DEEP"; }), "nesting deeper"},
      {"backslash in a device id", "/start",
       startWith([](Json& j) { j["tables"][0]["devices"][0]["id"] = "pump1\\x"; }),
       R"(device id \"pump1\\x\")"},
      {"slash in a table id", "/start", startWith([](Json& j) { j["tables"][0]["id"] = "pu/mp"; }),
       R"(table id \"pu/mp\")"},
      // Ids the broker refuses in a topic: each publish would drop the connection and hold up
      // every other device.
      {"line feed in a device id", "/start",
       startWith([](Json& j) { j["tables"][0]["devices"][0]["id"] = "pump\n1"; }),
       "holds the control character U+000A"},
      {"control character in a table id", "/start",
       startWith([](Json& j) { j["tables"][0]["id"] = "pu\x01mp"; }),
       "holds the control character U+0001"},
      {"wildcard in a device id", "/start",
       startWith([](Json& j) { j["tables"][0]["devices"][0]["id"] = "pump#"; }),
       R"(device id \"pump#\" in table \"pump\" holds '#')"},
      {"device given twice", "/start", startWith([](Json& j) {
         auto& devs = j["tables"][0]["devices"];
         devs.push_back(devs[0]);
       }),
       "is given twice"},
      {"interval of a millisecond", "/start",
       startWith([](Json& j) { j["tables"][0]["device"]["settings"]["interval"] = 0.001; }),
       "interval 0.001 s is below the shortest, 0.1 s"},
      {"empty device id", "/start",
       startWith([](Json& j) { j["tables"][0]["devices"][0]["id"] = ""; }),
       R"(a device of table \"pump\" has an empty id)"},
      {"empty itemId", "/start",
       startWith([](Json& j) { j["tables"][0]["device"]["tags"][0]["itemId"] = ""; }),
       R"(of table \"pump\" has an empty itemId)"},
      {"tag id not UTF-8", "/start",
       startWith([](Json& j) { j["tables"][0]["device"]["tags"][0]["id"] = "BADUTF8"; }),
       R"(of table \"pump\" is not valid UTF-8)"},
  };
  for (auto c2 : cases) {
    SCOPED_TRACE(c2.name);
    // The deep setting goes in as text: the test's own JSON writer recurses too.
    if (auto at = c2.body.find("\"DEEP\""); at != std::string::npos) c2.body.replace(at, 6, deep);
    // So is the broken UTF-8: the writer refuses it.
    if (auto at = c2.body.find("BADUTF8"); at != std::string::npos) c2.body.replace(at, 7, "t\xff");
    auto a = c.platform->Post(c2.path, c2.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(Contains(a.body, R"("code":400)")) << a.body.substr(0, 300);
    EXPECT_TRUE(Contains(a.body, c2.error)) << a.body.substr(0, 300);
    ASSERT_TRUE(c.driver->Running()) << "the driver died on " << c2.name;
  }
  // The configuration in force is the first one, whole.
  const std::size_t mark = c.inbox.Size();
  ASSERT_TRUE(c.Next(mark, "pump", "pump1")) << "pump1 fell silent";
  ASSERT_TRUE(c.Next(mark, "boiler", "boiler1")) << "boiler1 fell silent";
  c.ExpectCleanExit();
}

}  // namespace
}  // namespace e2e
