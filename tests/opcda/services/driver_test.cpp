#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "opcda/access/sim/sim_access.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/services/browse.h"
#include "opcda/services/devices.h"
#include "opcda/services/driver.h"
#include "opcda/services/services.h"
#include "support.h"

namespace opcda::services {
namespace {

using namespace testing;  // NOLINT
using access::Variant;
using access::VarType;

constexpr const char* kKeyA = "\\\\Srv.A\\\\\\";  // logged key of progId Srv.A, password left out

std::string SimYaml(bool aRunning) {
  return std::string(R"(servers:
  - progId: Srv.A
    running: )") +
         (aRunning ? "true" : "false") + R"(
    items:
      - {id: A.T1, type: VT_R8, value: 1.5}
      - {id: A.T2, type: VT_I4, value: 7}
      - {id: A.Empty, type: VT_R8}
      - {id: A.W1, type: VT_R8, value: 0}
      - {id: A.W2, type: VT_R8, value: 0, writable: false}
      - {id: A.W3, type: VT_R8, value: 0}
      - {id: A.S, type: VT_BSTR, value: x}
      - {id: A.Unread, type: VT_R8, value: 0}
  - progId: Srv.B
    items: [{id: B.T1, type: VT_I4, value: 3}]
  - progId: Srv.Slow
    connectDelayMs: 60000
    items: [{id: S.T1, type: VT_I4, value: 1}]
  - progId: Srv.Down
    running: false
    items: [{id: D.T1, type: VT_I4, value: 1}]
  - clsid: "{00000000-0000-0000-0000-0000000000C1}"
    items: [{id: C.T, type: VT_R8, value: 1}]
  - clsid: "{00000000-0000-0000-0000-0000000000C2}"
    items: [{id: C.T, type: VT_R8, value: 2}]
  - progId: Srv.Q
    items:
      - {id: Q.Good, type: VT_R8, value: 1}
      - {id: Q.Unc, type: VT_R8, value: 2, quality: uncertain}
      - {id: Q.Bad, type: VT_R8, value: 3, quality: bad}
      - {id: Q.Fails, type: VT_R8, value: 4, readFails: true}
)";
}

// d1 reads three items of Srv.A, one of them empty, every 0.2 s.
constexpr const char* kReadDoc = R"({
  "device": {"settings": {"interval": 0}},
  "tables": [{
    "id": "t1",
    "device": {"settings": {"progId": "Srv.A", "interval": 0.2}},
    "devices": [
      {"id": "d1", "device": {"tags": [
        {"id": "a", "itemId": "A.T1"}, {"id": "b", "itemId": "A.T2"}, {"id": "e", "itemId": "A.Empty"}]}}
    ]
  }]
})";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sim.yaml", SimYaml(true));
    auto sim = access::sim::SimAccess::New(dir_.File("sim.yaml"), 20ms);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = *sim;
  }
  void TearDown() override { d_.reset(); }

  // With a fake clock the supervision's passes and their deadlines follow it alone.
  void MakeDriver(std::chrono::milliseconds check = 30s, std::chrono::milliseconds margin = 1s,
                  std::shared_ptr<utils::FakeClock> clock = nullptr) {
    Options o;
    o.access = sim_;
    o.checkInterval = check;
    o.checkMargin = margin;
    o.clock = std::move(clock);
    o.syncInterval = 100ms;
    o.qualityField = qualityField_;
    d_ = std::make_unique<OpcdaDriver>(o);
  }
  void SetSim(const std::string& yaml) {
    dir_.Write("sim.yaml", yaml);
    ASSERT_FALSE(sim_->Reload().has_value());
  }
  utils::Status Start(const std::string& doc) { return d_->Start(ctx_, app_, doc); }
  std::size_t Count(const std::string& msg) const { return logs_.WithMsg(msg).size(); }

  TempDir dir_;
  LogCapture logs_;
  FakeApp app_;
  std::shared_ptr<access::sim::SimAccess> sim_;
  std::unique_ptr<OpcdaDriver> d_;
  bool qualityField_ = false;  // of the next MakeDriver
  utils::Context ctx_ = RequestContext();
};

TEST(GroupingTest, InheritanceAndGrouping) {
  auto cfg = entity::ParseConfigV4(R"({
    "device": {"settings": {"interval": 0}},
    "tables": [
      {"id": "t1", "device": {"settings": {"progId": "Srv.A", "interval": 2},
                              "tags": [{"id": "a", "itemId": "A.T1"}]},
       "devices": [{"id": "d1", "device": {"tags": [{"id": "x", "itemId": "A.T2"}]}},
                   {"id": "d2", "device": {"settings": {"password": "secret"}}}]},
      {"id": "t2", "device": {"settings": {"progId": "Srv.A"}},
       "devices": [{"id": "d3", "table": "other", "device": {"tags": [{"id": "y", "itemId": "A.W1"}]}},
                   {"id": "d4", "device": {"settings": {"interval": 0.5}}}]}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto devices = tables2Devices(cfg->Device.Settings, cfg->Tables);
  ASSERT_EQ(devices.size(), 4u);
  std::vector<std::string> keys;
  std::vector<std::int32_t> ms;
  for (auto& d : devices) {
    keys.push_back(d->DeviceKey());
    ms.push_back(d->DeviceConfig.Settings.MsInterval());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"t1\\d1", "t1\\d2", "t2\\d3", "t2\\d4"}));
  // Table interval, table interval, instance default of 5 s, own 0.5 s kept.
  EXPECT_EQ(ms, (std::vector<std::int32_t>{2000, 2000, 5000, 500}));

  auto groups = groupDevices(devices);
  ASSERT_EQ(groups.size(), 2u);  // only the password differs for d2: a client of its own
  const auto& shared = groups.at("\\\\Srv.A\\\\\\");
  ASSERT_EQ(shared.Devices.size(), 3u);  // d1 and d3 of another table share one client
  EXPECT_EQ(shared.Devices[1]->Id, "d3");
  EXPECT_EQ(shared.ItemIds, (std::vector<std::string>{"A.T2", "A.T1", "A.W1"}));
  const auto& own = groups.at("\\\\Srv.A\\\\\\secret");
  EXPECT_EQ(own.Devices.size(), 1u);
  EXPECT_EQ(own.ItemIds, (std::vector<std::string>{"A.T1"}));
  EXPECT_EQ(own.CInfo.Password, "secret");
}

TEST_F(DriverTest, ReadJobsSendCachedValuesOncePerInterval) {
  MakeDriver();
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  ASSERT_FALSE(Start(kReadDoc).has_value());
  const std::int64_t gen = d_->Iter();
  ASSERT_TRUE(app_.WaitPoints("d1", 3));

  auto points = app_.PointsOf("d1");
  for (const auto& p : points) {
    EXPECT_EQ(p.Table, "t1");
    EXPECT_EQ(p.CID, "");
    ASSERT_EQ(p.Fields.size(), 2u);
    EXPECT_EQ(p.Fields[0].Tag->ID, "a");
    EXPECT_EQ(p.Fields[0].Value, utils::Any(1.5));
    EXPECT_EQ(p.Fields[1].Tag->ID, "b");
    EXPECT_EQ(p.Fields[1].Value, utils::Any(std::int32_t{7}));
  }
  // Fixed-rate runs of 0.2 s: the third run is due 0.4 s after the start. Runs may overlap
  // when the machine stalls, so the spacing between points proves nothing; no run comes early.
  EXPECT_GE(points[2].UnixTime - started, 400);

  auto sent = logs_.WithMsg("实际发送数据点数=2,数据点数=3");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["deviceKey"], "t1\\d1");
  EXPECT_EQ(sent[0]["iter"], gen);
  EXPECT_EQ(sent[0]["projectId"], "p1");
  EXPECT_EQ(sent[0]["service"], "svc1");
  EXPECT_EQ(sent[0]["group"], "g1");
  auto failed = logs_.WithMsg("读取失败: A.Empty");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["clientKey"], kKeyA);

  // Start-up records, in order.
  auto msgs = logs_.Messages();
  auto at = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(at("驱动启动"), at("驱动停止"));
  EXPECT_LT(at("驱动停止"), at("资产数: 1"));
  EXPECT_LT(at("资产数: 1"), at("资产点数: 3"));
  EXPECT_LT(at("资产点数: 3"), at("客户端数: 1"));
  EXPECT_LT(at("客户端数: 1"), at("设备数: 1"));
  EXPECT_EQ(logs_.WithMsg("设备数: 1")[0]["clientKey"], kKeyA);
  EXPECT_EQ(logs_.WithMsg("驱动停止")[0]["level"], "WARN");

  app_.FailWith("boom");
  EXPECT_TRUE(logs_.WaitMsg("发送数据点失败: boom"));
}

TEST_F(DriverTest, DevicesThatDifferOnlyByClassIdReadAndWriteTheirOwnServers) {
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": [{"id": "t1",
    "device": {"settings": {"progId": "Srv.C", "interval": 0.2},
               "tags": [{"id": "v", "itemId": "C.T"}]},
    "devices": [
      {"id": "c1", "device": {"settings": {"clsid": "{00000000-0000-0000-0000-0000000000C1}"}}},
      {"id": "c2", "device": {"settings": {"clsid": "{00000000-0000-0000-0000-0000000000C2}"}}}]}]})")
                   .has_value());
  ASSERT_TRUE(app_.WaitPoints("c1", 1));
  ASSERT_TRUE(app_.WaitPoints("c2", 1));
  EXPECT_EQ(app_.PointsOf("c1")[0].Fields.at(0).Value, utils::Any(1.0));
  EXPECT_EQ(app_.PointsOf("c2")[0].Fields.at(0).Value, utils::Any(2.0));
  EXPECT_EQ(logs_.WithMsg("客户端数: 2").size(), 1u);

  auto w = d_->WriteTag(ctx_, app_, {"t1", "c2", "", R"({"itemId": "C.T", "Value": 9})"});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(sim_->ItemValue("{00000000-0000-0000-0000-0000000000C2}", "C.T"),
            (Variant{VarType::R8, 9.0}));
  EXPECT_EQ(sim_->ItemValue("{00000000-0000-0000-0000-0000000000C1}", "C.T"),
            (Variant{VarType::R8, 1.0}));
}

TEST_F(DriverTest, OnlyGoodAndUncertainValuesArePublishedWithTheQualityOfTheUncertain) {
  qualityField_ = true;
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": [{"id": "t1",
    "device": {"settings": {"progId": "Srv.Q", "interval": 0.2}},
    "devices": [{"id": "q1", "device": {"tags": [
      {"id": "good", "itemId": "Q.Good"}, {"id": "unc", "itemId": "Q.Unc"},
      {"id": "bad", "itemId": "Q.Bad"}, {"id": "fails", "itemId": "Q.Fails"}]}}]}]})")
                   .has_value());
  ASSERT_TRUE(app_.WaitPoints("q1", 3));
  for (const auto& p : app_.PointsOf("q1")) {
    ASSERT_EQ(p.Fields.size(), 2u);
    EXPECT_EQ(p.Fields[0].Tag->ID, "good");
    EXPECT_EQ(p.Fields[0].Quality, std::nullopt);
    EXPECT_EQ(p.Fields[1].Tag->ID, "unc");
    EXPECT_EQ(p.Fields[1].Value, utils::Any(2.0));
    EXPECT_EQ(p.Fields[1].Quality, std::optional<std::uint16_t>(0x40));
  }
}

// The application hears of the devices the driver runs, for health and the status page.
std::vector<std::string> ConfiguredText(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& d : app.Configured())
    out.push_back(d.table + "/" + d.id + " " + std::to_string(d.interval.count()) + "ms");
  return out;
}

// A device read once an hour had its first run before its server was connected, and so its
// first value an hour late. That run comes again once the server's first read is in, once.
TEST_F(DriverTest, ALongIntervalsFirstValueComesWhenTheServerConnects) {
  SetSim(SimYaml(true) + R"(  - progId: Srv.Late
    connectDelayMs: 300
    items: [{id: L.T1, type: VT_I4, value: 5}]
)");
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": [{"id": "t1", "devices": [{"id": "h1", "device": {
      "settings": {"progId": "Srv.Late", "interval": 3600},
      "tags": [{"id": "v", "itemId": "L.T1"}]}}]}]})")
                   .has_value());
  ASSERT_TRUE(app_.WaitPoints("h1", 1)) << "no first value before the next interval";
  EXPECT_EQ(app_.PointsOf("h1")[0].Fields.at(0).Value, utils::Any(std::int32_t{5}));
  // Later reads of the server run nothing more.
  EXPECT_FALSE(app_.WaitPoints("h1", 2, 500ms));
}

// An app whose process begins to stop at its n-th answer to Stopping().
class StoppingApp : public FakeApp {
 public:
  explicit StoppingApp(int at) : at_(at) {}
  bool Stopping() const override { return ++asked_ >= at_; }
  int Asked() const { return asked_.load(); }

 private:
  const int at_;
  mutable std::atomic<int> asked_{0};
};

// A stop during the apply of a large configuration waited for all of it (seconds at 300,000
// devices). Wherever the stop comes, the start gives up there, and what it built is gone.
TEST_F(DriverTest, AStopEndsAStartWhereverItComes) {
  MakeDriver();
  std::string doc = R"({"tables": [{"id": "t1", "device": {"settings": {"progId": "Srv.A",
      "interval": 0.2}, "tags": [{"id": "a", "itemId": "A.T1"}]}, "devices": [)";
  for (int i = 0; i < 2100; ++i)
    doc += (i ? ",{\"id\":\"d" : "{\"id\":\"d") + std::to_string(i) + "\"}";
  doc += "]}]}";
  StoppingApp never(1 << 30);
  ASSERT_FALSE(d_->Start(ctx_, never, doc).has_value());
  const int asks = never.Asked();  // every place a start looks
  ASSERT_GT(asks, 6);
  for (int at = 1; at <= asks; ++at) {
    SCOPED_TRACE(at);
    StoppingApp app(at);
    auto err = d_->Start(ctx_, app, doc);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), kStartAbandonedText);
    if (at == asks) {
      // Given up after everything was built: nothing of it reads on.
      const std::size_t seen = app.Points().size();
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(app.Points().size(), seen);
    }
  }
  EXPECT_GE(Count("驱动正在停止, 启动配置未应用"), static_cast<std::size_t>(asks - 1));
  EXPECT_EQ(Count(std::string("解析配置错误,") + kStartAbandonedText), 0u);
}

TEST_F(DriverTest, InvalidDocumentLeavesTheRunningConfiguration) {
  MakeDriver();
  ASSERT_FALSE(Start(kReadDoc).has_value());
  ASSERT_TRUE(app_.WaitPoints("d1", 1));
  const std::vector<std::string> running = {"t1/d1 200ms"};
  EXPECT_EQ(ConfiguredText(app_), running);
  // Unreadable, ids that would mix devices up, an interval that cannot run, a device without an
  // id, and nesting past the reader's limit.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string docs[] = {
      R"({"tables": "not a list"})",
      R"({"tables": [{"id": "t1", "devices": [{"id": "a\\b"}]}]})",
      R"({"tables": [{"id": "t1", "devices": [{"id": "d1"}, {"id": "d1"}]}]})",
      R"({"tables": [{"id": "t1", "devices": [{"id": "d1", "device": {"settings": {"interval": 0.001}}}]}]})",
      R"({"tables": [{"id": "t1", "devices": [{"id": ""}]}]})",
      R"({"tables": [{"id": "t1", "device": {"settings": {"value": )" + deep + "}}}]}",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 120));
    const std::int64_t gen = d_->Iter();
    const std::size_t stops = Count("驱动停止");
    auto err = Start(doc);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(d_->Iter(), gen + 1);
    auto logged = logs_.WithMsg("解析配置错误," + err->Text());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["iter"], gen + 1);
    EXPECT_EQ(Count("驱动停止"), stops);  // nothing was stopped
  }

  const std::size_t before = app_.PointsOf("d1").size();
  EXPECT_TRUE(app_.WaitPoints("d1", before + 2));
  EXPECT_EQ(ConfiguredText(app_), running);

  ASSERT_FALSE(d_->Stop(ctx_, app_).has_value());
  EXPECT_TRUE(app_.Configured().empty());
}

TEST_F(DriverTest, EmptyTablesStillStartSupervision) {
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": []})").has_value());
  EXPECT_EQ(Count("资产数: 0"), 1u);
  EXPECT_EQ(Count("客户端数: 0"), 1u);
  EXPECT_TRUE(logs_.WaitMsg("检查连接: 客户端数=0, 实际连接数=0"));
  auto started = logs_.WithMsg("客户端检查连接启动");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["module"], "启动驱动");
  EXPECT_EQ(started[0]["projectId"], "p1");
  EXPECT_EQ(started[0]["iter"], d_->Iter());

  ASSERT_FALSE(d_->Stop(ctx_, app_).has_value());
  EXPECT_EQ(Count("客户端连接检查停止"), 1u);
  EXPECT_EQ(Count("驱动停止"), 2u);
}

TEST_F(DriverTest, NothingIsSentWhileTheServerIsDownAndItResumesAfterAPass) {
  auto clock = std::make_shared<utils::FakeClock>();
  MakeDriver(30s, 1s, clock);
  ASSERT_FALSE(Start(kReadDoc).has_value());
  ASSERT_TRUE(app_.WaitPoints("d1", 1));
  ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=1, 实际连接数=1"));

  SetSim(SimYaml(false));
  const std::size_t skipped = Count("客户端未连接");
  ASSERT_TRUE(logs_.WaitMsg("客户端未连接", skipped + 2));
  const std::size_t sent = app_.PointsOf("d1").size();
  ASSERT_TRUE(logs_.WaitMsg("客户端未连接", skipped + 6));
  EXPECT_EQ(app_.PointsOf("d1").size(), sent);
  EXPECT_EQ(Count("客户端连接创建成功"), 1u) << "no connect before the next pass is due";

  // The next pass, one period on, fails to connect; the one after connects again.
  clock->Advance(30s);
  ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=1, 实际连接数=0"));
  ASSERT_TRUE(logs_.WaitUntil([](const std::vector<Json>& rs) {
    for (const auto& r : rs)
      if (r.value("msg", "").rfind("客户端连接创建失败: msg=", 0) == 0) return true;
    return false;
  }));
  SetSim(SimYaml(true));
  clock->Advance(30s);
  ASSERT_TRUE(logs_.WaitMsg("客户端连接创建成功", 2));
  EXPECT_TRUE(app_.WaitPoints("d1", sent + 1));
  EXPECT_EQ(Count("检查连接: 客户端数=1, 实际连接数=1"), 2u);
}

constexpr const char* kThreeServers = R"({"tables": [
  {"id": "t1", "device": {"settings": {"progId": "Srv.A", "interval": 0.2}},
   "devices": [{"id": "d1", "device": {"tags": [{"id": "a", "itemId": "A.T1"}]}}]},
  {"id": "t2", "device": {"settings": {"progId": "Srv.B", "interval": 0.2}},
   "devices": [{"id": "d2", "device": {"tags": [{"id": "a", "itemId": "B.T1"}]}}]},
  {"id": "t3", "device": {"settings": {"progId": "Srv.Slow", "interval": 0.2}},
   "devices": [{"id": "d3", "device": {"tags": [{"id": "a", "itemId": "S.T1"}]}}]}]})";

TEST_F(DriverTest, PassEndsAtItsDeadlineWithoutStackingConnects) {
  // A pass waits for connects until one second before the next is due; the slow server (60 s
  // of real time) never answers within the test.
  auto clock = std::make_shared<utils::FakeClock>();
  MakeDriver(30s, 1s, clock);
  ASSERT_FALSE(Start(kThreeServers).has_value());
  ASSERT_TRUE(logs_.WaitMsg("客户端连接创建成功", 2));
  ASSERT_TRUE(clock->BlockUntilWaiting(1)) << "the pass does not wait for the slow server";
  EXPECT_EQ(Count("客户端连接检查超时"), 0u) << "timed out before its deadline";
  clock->Advance(29s);
  ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=3, 实际连接数=2"));
  auto timeouts = logs_.WithMsg("客户端连接检查超时");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0]["clientKey"], "\\\\Srv.Slow\\\\\\");
  EXPECT_EQ(timeouts[0]["level"], "ERROR");

  // The next pass waits for the connect still running instead of starting another one.
  clock->Advance(1s);
  ASSERT_TRUE(clock->BlockUntilWaiting(1));
  clock->Advance(29s);
  ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=3, 实际连接数=2", 2));
  EXPECT_EQ(Count("客户端连接检查超时"), 2u);
  EXPECT_EQ(sim_->OpensStarted(), 3u);
  EXPECT_GE(Count("客户端已连接"), 2u);
  EXPECT_TRUE(app_.WaitPoints("d2", 1));

  // Stop does not wait for the slow server: the connect gives up and is joined.
  const auto t0 = std::chrono::steady_clock::now();
  d_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(sim_->OpenConnections("Srv.Slow"), 0u);
}

TEST_F(DriverTest, StopEndsPendingChecksEarly) {
  MakeDriver(30s, 1s);
  ASSERT_FALSE(Start(R"({"tables": [
    {"id": "t3", "device": {"settings": {"progId": "Srv.Slow"}},
     "devices": [{"id": "d3", "device": {"tags": [{"id": "a", "itemId": "S.T1"}]}}]}]})")
                   .has_value());
  ASSERT_TRUE(logs_.WaitUntil([&](const auto&) { return sim_->OpensStarted() >= 1; }));
  ASSERT_FALSE(d_->Stop(ctx_, app_).has_value());

  auto early = logs_.WithMsg("客户端连接检查提前停止");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_TRUE(early[0].contains("iter"));
  EXPECT_FALSE(early[0].contains("clientKey"));
  auto msgs = logs_.Messages();
  auto at = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(at("客户端连接检查提前停止"), at("客户端连接检查停止"));
  EXPECT_LT(at("客户端连接检查停止"), static_cast<std::ptrdiff_t>(msgs.size()));
  EXPECT_EQ(Count("客户端连接检查超时"), 0u);
}

TEST_F(DriverTest, StopClosesEveryConnectionAtOnce) {
  // Each close takes a while, as one that waits out a hung server's call does: the waits of a
  // stop must not add up.
  SetSim(R"(servers:
  - {progId: Srv.H1, closeDelayMs: 300, items: [{id: T, type: VT_R8, value: 1}]}
  - {progId: Srv.H2, closeDelayMs: 300, items: [{id: T, type: VT_R8, value: 1}]}
  - {progId: Srv.H3, closeDelayMs: 300, items: [{id: T, type: VT_R8, value: 1}]}
)");
  MakeDriver();
  std::string tables;
  for (int i = 1; i <= 3; ++i) {
    tables += std::string(i > 1 ? "," : "") + R"({"id": "t)" + std::to_string(i) +
              R"(", "device": {"settings": {"progId": "Srv.H)" + std::to_string(i) +
              R"("}}, "devices": [{"id": "d", "device": {"tags": [{"id": "a", "itemId": "T"}]}}]})";
  }
  ASSERT_FALSE(Start(R"({"tables": [)" + tables + "]}").has_value());
  ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=3, 实际连接数=3"));
  ASSERT_FALSE(d_->Stop(ctx_, app_).has_value());
  EXPECT_EQ(sim_->PeakClosing(), 3u);
}

TEST_F(DriverTest, StopDoesNotWaitOutAReadAskingAHungServer) {
  // A read run asks the server whether it is connected, and a hung server does not answer
  // before its status limit (3 s): closing the connection ends that wait, so the stop neither
  // waits for the run before it closes the clients nor after.
  SetSim(R"(servers:
  - {progId: Srv.Frozen, statusHangs: true, items: [{id: T, type: VT_R8, value: 1}]}
)");
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": [{"id": "t", "device": {"settings": {"progId": "Srv.Frozen"}},
     "devices": [{"id": "d", "device": {"tags": [{"id": "a", "itemId": "T"}]}}]}]})")
                   .has_value());
  ASSERT_TRUE(logs_.WaitUntil([&](const auto&) { return sim_->StatusWaiting() >= 1; }));
  ASSERT_FALSE(d_->Stop(ctx_, app_).has_value());
  EXPECT_EQ(sim_->StatusWaiting(), 0u);
  EXPECT_EQ(sim_->StatusWaitsRunOut(), 0u) << "the stop waited out the status limit";
}

// Commands against d1 of Srv.A, and d9 whose server is not running.
class CommandTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    MakeDriver();
    ASSERT_FALSE(Start(R"({"tables": [
      {"id": "t1", "device": {"settings": {"progId": "Srv.A", "interval": 60}},
       "devices": [{"id": "d1", "device": {"tags": [{"id": "a", "itemId": "A.T1"}]}}]},
      {"id": "t9", "device": {"settings": {"progId": "Srv.Down", "interval": 60}},
       "devices": [{"id": "d9"}]}]})")
                     .has_value());
    ASSERT_TRUE(logs_.WaitMsg("检查连接: 客户端数=2, 实际连接数=1"));
  }
  utils::Result<utils::Any> Run(const std::string& body, const std::string& table = "t1",
                                const std::string& id = "d1") {
    return d_->Run(ctx_, app_, driver::entity::Command{table, id, "sn1", body});
  }
  Variant Item(const std::string& id) { return sim_->ItemValue("Srv.A", id).value_or(Variant{}); }
  static Variant R8(double v) { return Variant{VarType::R8, v}; }
};

TEST_F(CommandTest, OpValuesComeFromParamsElseFromTheOp) {
  auto r = Run(R"({"ops": [{"itemId": "A.W1", "param": "p1", "Value": 9},
                           {"itemId": "A.W3", "param": "p2", "Value": 4},
                           {"itemId": "A.S"}],
                  "params": {"p1": 5}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->IsNull());
  EXPECT_EQ(Item("A.W1"), R8(5));
  EXPECT_EQ(Item("A.W3"), R8(4));
  EXPECT_EQ(Item("A.S"), Variant{});  // null written
  auto ok = logs_.WithMsg("指令执行成功: imteId=A.W1, value=5, device=t1\\d1");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["iter"], d_->Iter());
  EXPECT_EQ(Count("指令执行成功: imteId=A.S, value=<nil>, device=t1\\d1"), 1u);
}

TEST_F(CommandTest, LookupFailuresWriteNothingAndLogNothing) {
  struct Case {
    std::string table, id, body, error;
  };
  const std::string body = R"({"ops": [{"itemId": "A.W1", "Value": 1}]})";
  for (const Case& c : std::vector<Case>{{"t1", "nope", body, "未找到相关资产配置"},
                                         {"t2", "d1", body, "未找到相关资产配置"},
                                         {"t9", "d9", body, "对应客户端未连接"}}) {
    auto r = Run(c.body, c.table, c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().Text(), c.error);
    auto w = d_->WriteTag(ctx_, app_, {c.table, c.id, "", R"({"itemId": "A.W1", "Value": 1})"});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), c.error);
  }
  EXPECT_FALSE(Run("{not json").ok());
  EXPECT_EQ(Item("A.W1"), R8(0));
  for (const auto& m : logs_.Messages()) EXPECT_EQ(m.rfind("数据点写入失败", 0), std::string::npos);
}

TEST_F(CommandTest, BodiesThatAreJsonButNotObjectsAreRefused) {
  const struct {
    const char* body;
    const char* kind;
  } cases[] = {{"[1]", "array"}, {R"("x")", "string"}, {"3", "number"}, {"true", "bool"}};
  for (const auto& c : cases) {
    auto r = Run(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Text(), std::string("json: cannot unmarshal ") + c.kind +
                                    " into value of type entity.Command");
    auto w = d_->WriteTag(ctx_, app_, {"t1", "d1", "", c.body});
    ASSERT_FALSE(w.ok()) << c.body;
    EXPECT_EQ(w.error().Text(),
              std::string("json: cannot unmarshal ") + c.kind + " into value of type entity.Tag");
  }
  EXPECT_TRUE(Run("null").ok()) << "null is an empty command, as {} is";
}

TEST_F(CommandTest, FailedWriteStopsTheCommand) {
  auto r = Run(R"({"ops": [{"itemId": "A.W1", "Value": 1}, {"itemId": "A.W2", "Value": 2},
                           {"itemId": "A.W3", "Value": 3}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Item("A.W1"), R8(1));
  EXPECT_EQ(Item("A.W2"), R8(0));
  EXPECT_EQ(Item("A.W3"), R8(0));
  auto warned = logs_.WithMsg("数据点写入失败: ms=" + r.error().Text() +
                              ", imteId=A.W2, value=2, device=t1\\d1");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(Count("指令执行成功: imteId=A.W3, value=3, device=t1\\d1"), 0u);
}

TEST_F(CommandTest, WriteTagReadsValueInAnyCaseAndWritesUnreadItems) {
  auto w = d_->WriteTag(ctx_, app_, {"t1", "d1", "", R"({"itemId": "A.W3", "value": 42})"});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(Item("A.W3"), R8(42));
  EXPECT_EQ(Count("数据点写入成功: imteId=A.W3, value=42, device=t1\\d1"), 1u);

  // No device reads A.Unread; it can be written all the same.
  ASSERT_TRUE(Run(R"({"ops": [{"itemId": "A.Unread", "Value": 7.25}]})").ok());
  EXPECT_EQ(Item("A.Unread"), R8(7.25));
  ASSERT_TRUE(Run(R"({"ops": []})").ok());

  auto bad = d_->WriteTag(ctx_, app_, {"t1", "d1", "", R"({"itemId": "A.W2", "Value": true})"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Count("数据点写入失败: ms=" + bad.error().Text() +
                  ", imteId=A.W2, value=true, device=t1\\d1"),
            1u);
}

TEST_F(CommandTest, WritesTakeTheItemsTypeOrAreRefusedWithTheReason) {
  // A.T2 is VT_I4: true is 1 (not -1), a whole number is taken, a fraction is refused.
  auto yes = d_->WriteTag(ctx_, app_, {"t1", "d1", "", R"({"itemId": "A.T2", "value": true})"});
  ASSERT_TRUE(yes.ok()) << yes.error().Text();
  EXPECT_EQ(Item("A.T2"), (Variant{VarType::I4, std::int64_t{1}}));
  ASSERT_TRUE(Run(R"({"ops": [{"itemId": "A.T2", "Value": 12}]})").ok());
  EXPECT_EQ(Item("A.T2"), (Variant{VarType::I4, std::int64_t{12}}));
  auto fraction = Run(R"({"ops": [{"itemId": "A.T2", "Value": 2.5}]})");
  ASSERT_FALSE(fraction.ok());
  EXPECT_EQ(fraction.error().Text(),
            "failed to write tag A.T2: cannot write 2.5 to an item of type VT_I4: not a whole "
            "number");
  auto text = Run(R"({"ops": [{"itemId": "A.W1", "Value": "warm"}]})");
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Text().find("VT_R8: not a number"), std::string::npos)
      << text.error().Text();
  EXPECT_EQ(Item("A.T2"), (Variant{VarType::I4, std::int64_t{12}})) << "refusals store nothing";
}

TEST_F(CommandTest, RequestsThatDoNothing) {
  EXPECT_TRUE(d_->BatchRun(ctx_, app_, {})->IsNull());
  EXPECT_TRUE(d_->Debug(ctx_, app_, "x")->IsNull());
  EXPECT_TRUE(d_->HttpProxy(ctx_, app_, "GET", {}, "")->IsNull());
}

TEST(SchemaTest, ReadsTheFileOfTheWorkingDirectory) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  OpcdaDriver d(Options{});
  FakeApp app;
  auto missing = d.Schema(utils::Context::Background(), app);
  dir.Write("schema.js", "{\"title\": \"x\"}");
  auto found = d.Schema(utils::Context::Background(), app);
  std::filesystem::current_path(old);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open ./schema.js: No such file or directory");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "{\"title\": \"x\"}");
}

TEST(SchemaTest, DeliveredSchemaIsAJsonSchema) {
  auto j = Json::parse(testing_support::ReadFile(OD_SCHEMA_FILE), nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  for (const char* def :
       {"settings", "tag", "tagValue", "range", "rangeCondition", "command", "op"})
    EXPECT_TRUE(j["definitions"].contains(def)) << def;
  EXPECT_EQ(j["definitions"]["settings"]["properties"]["password"]["format"], "password");
}

TEST(NewOpcdaDriverTest, IntervalsFromTheConfiguration) {
  LogCapture logs;
  struct Case {
    std::int64_t check;
    double sync;
    std::vector<std::string> lines;
    utils::Duration interval;
  };
  const std::vector<Case> cases = {
      {10,
       0.05,
       {"检查连接间隔: 30", "DA客户端刷新间隔设置: 0.050000s", "DA客户端刷新间隔不能少于100ms"},
       1s},
      {45, 0.1, {"检查连接间隔: 45", "DA客户端刷新间隔设置: 0.100000s"}, 100ms},
      {30, 2.5, {"检查连接间隔: 30", "DA客户端刷新间隔设置: 2.500000s"}, 2500ms},
      {30,
       -1,
       {"检查连接间隔: 30", "DA客户端刷新间隔设置: -1.000000s", "DA客户端刷新间隔不能少于100ms"},
       1s},
      {30,
       1e12,
       {"检查连接间隔: 30", "DA客户端刷新间隔设置: 1000000000000.000000s",
        "设置DA客户端刷新间隔失败，仍采用默认间隔: invalid duration \"1000000000000.000000s\""},
       1s},
      {30,
       std::nan(""),
       {"检查连接间隔: 30", "DA客户端刷新间隔设置: NaNs",
        "设置DA客户端刷新间隔失败，仍采用默认间隔: invalid duration \"NaNs\""},
       1s},
  };
  for (const auto& c : cases) {
    Settings cfg;
    cfg.CheckInterval = c.check;
    cfg.SyncInterval = c.sync;
    const std::size_t before = logs.Records().size();
    const Options o = DriverOptions(cfg);
    auto msgs = logs.Messages();
    EXPECT_EQ(
        std::vector<std::string>(msgs.begin() + static_cast<std::ptrdiff_t>(before), msgs.end()),
        c.lines)
        << c.sync;
    EXPECT_EQ(o.syncInterval, c.interval) << c.sync;
    EXPECT_EQ(o.checkInterval, std::chrono::seconds(std::max<std::int64_t>(c.check, 30)));
  }
}

}  // namespace
}  // namespace opcda::services

namespace opcda::services {
namespace {

// A browse of a server a device reads goes through the device's connection; one of another
// server opens its own and closes it before answering.
TEST_F(DriverTest, DebugBrowseUsesTheDevicesConnectionWhenThereIsOne) {
  MakeDriver();
  ASSERT_FALSE(Start(R"({"tables": [
    {"id": "t1", "device": {"settings": {"progId": "Srv.A", "interval": 0.2}},
     "devices": [{"id": "d1", "device": {"tags": [{"id": "a", "itemId": "A.T1"}]}}]}]})")
                   .has_value());
  ASSERT_TRUE(app_.WaitPoints("d1", 1));
  const std::uint64_t opens = sim_->OpensStarted();

  auto a = d_->Debug(ctx_, app_, R"({"action": "browse", "progId": "srv.a", "path": "A"})");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(sim_->OpensStarted(), opens);
  const auto& items = *a->Map()->at("items").List();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(*items[0].Map()->at("itemId").String(), "A.Empty");

  auto b = d_->Debug(ctx_, app_, R"({"action": "browse", "progId": "Srv.B"})");
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(sim_->OpensStarted(), opens + 1);
  EXPECT_EQ(sim_->OpenConnections("Srv.B"), 0u);

  auto down = d_->Debug(ctx_, app_, R"({"action": "browse", "progId": "Srv.Down"})");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text(),
            "TryConnect was not successful: connection failed: 0x80080005 server execution "
            "failed; check that the server is installed and starts on that host");
}

TEST(WithHintTest, AddsWhatToCheckUnlessTheErrorSaysSoItself) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"x: 0x80070005 Access is denied",
       "x: 0x80070005 Access is denied; check the server's DCOM launch and access permissions for "
       "this user (dcomcnfg)"},
      {"x: 0x80040154 Class not registered; check that OpcEnum is installed there",
       "x: 0x80040154 Class not registered; check that OpcEnum is installed there"},
      {"x: 0x80004005 Unspecified error", "x: 0x80004005 Unspecified error"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithHint(utils::Error(c.text)), c.want);
}

TEST(NewOpcdaDriverTest, ReadModeAndDeadbandFromTheConfiguration) {
  LogCapture logs;
  struct Case {
    std::string mode;
    double deadband;
    lib::ReadMode want;
    double wantDeadband;
    std::string line;  // empty: none about the read mode
  };
  const std::vector<Case> cases = {
      {"", 0, lib::ReadMode::kPoll, 0, ""},
      {"poll", 5, lib::ReadMode::kPoll, 5, ""},
      {"subscribe", 2.5, lib::ReadMode::kSubscribe, 2.5, "read mode: subscribe, deadband 2.5%"},
      {"subscribe", -3, lib::ReadMode::kSubscribe, 0, "read mode: subscribe, deadband 0%"},
      {"subscribe", 250, lib::ReadMode::kSubscribe, 100, "read mode: subscribe, deadband 100%"},
      {"subscribe", std::nan(""), lib::ReadMode::kSubscribe, 0,
       "read mode: subscribe, deadband 0%"},
      {"Push", 0, lib::ReadMode::kPoll, 0, "client.readMode Push is unknown; polling"},
  };
  for (const auto& c : cases) {
    Settings cfg;
    cfg.SyncInterval = 1;
    cfg.ReadMode = c.mode;
    cfg.Deadband = c.deadband;
    const std::size_t before = logs.Records().size();
    const Options o = DriverOptions(cfg);
    EXPECT_EQ(o.readMode, c.want) << c.mode;
    EXPECT_EQ(o.deadband, c.wantDeadband) << c.mode << " " << c.deadband;
    auto msgs = logs.Messages();
    const std::vector<std::string> got(msgs.begin() + static_cast<std::ptrdiff_t>(before),
                                       msgs.end());
    const bool found = !c.line.empty() && std::find(got.begin(), got.end(), c.line) != got.end();
    EXPECT_EQ(found, !c.line.empty()) << c.mode << " " << c.deadband;
    EXPECT_EQ(got.size(), c.line.empty() ? 2u : 3u) << "one line at most about the read mode";
  }
}

}  // namespace
}  // namespace opcda::services
