#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opcda/access/sim/sim_access.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/sim_fixture.h"
#include "utils/clock.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::Variant;
using opcda::access::VarType;
using opcda::access::sim::SimAccess;
using opcda::lib::DaServerClient;
using opcda::testing::TempDir;
using opcda::testing::ThreadCount;
using opcda::testing::WaitUntil;
using opcda::testing::WriteFile;

constexpr const char* kServer = "Sim.Server.1";
constexpr const char* kKey = "\\\\Sim.Server.1\\\\op\\secret-pw";

std::string SimFile(const std::string& extra = "", const std::string& tempValue = "21.5") {
  return R"(servers:
  - progId: Sim.Server.1
)" + extra +
         R"(    items:
      - {id: Temp, type: VT_R8, value: )" +
         tempValue + R"(}
      - {id: Empty, type: VT_R8}
      - {id: Setpoint, type: VT_R8, value: 50}
      - {id: Model, type: VT_BSTR, value: P-100, writable: false}
      - {id: Broken, type: VT_I4, addFails: true}
)";
}

class DaServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.syncInterval = 20ms;
    options_.iter = 3;
    path_ = dir_.File("opcsim.yaml");
    WriteFile(path_, SimFile());
    auto a = SimAccess::New(path_);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    sim_ = std::move(a).value();
    baseThreads_ = ThreadCount();
  }

  std::shared_ptr<DaServerClient> NewClient(std::vector<std::string> items = {"Temp", "Empty",
                                                                              "Setpoint", "Temp"}) {
    return opcda::lib::NewDaServerClient(sim_, kKey, "", kServer, items, options_);
  }

  opcda::lib::DaServerClientOptions options_;  // of the next NewClient

  void Rewrite(const std::string& text) {
    WriteFile(path_, text);
    ASSERT_FALSE(sim_->Reload().has_value());
  }

  // Waits until `n` more read-alls have started, so at least n-1 have completed.
  void WaitReads(std::size_t n) {
    const std::size_t from = sim_->ReadStarts(kServer).size();
    ASSERT_TRUE(WaitUntil([&] { return sim_->ReadStarts(kServer).size() >= from + n; }))
        << "the sync loop does not read";
  }

  std::string Logs() const { return logs_.Text(); }

  testing_support::LogCapture logs_;
  TempDir dir_;
  std::string path_;
  std::shared_ptr<SimAccess> sim_;
  std::size_t baseThreads_ = 0;
};

TEST_F(DaServerClientTest, NewClientHoldsEachItemOnceAndContactsNothing) {
  auto c = NewClient();
  auto items = c->Items();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"Empty", "Setpoint", "Temp"}));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(c->Read("Temp").IsNull());
  EXPECT_EQ(sim_->OpensStarted(), 0u);
  EXPECT_EQ(ThreadCount(), baseThreads_);

  auto fields = c->LogFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].key, "clientKey");
  EXPECT_EQ(fields[0].value, utils::Any(std::string("\\\\Sim.Server.1\\\\op\\")));
  EXPECT_EQ(fields[1].key, "iter");
  EXPECT_EQ(fields[1].value, utils::Any(std::int64_t{3}));
}

TEST_F(DaServerClientTest, ConnectFillsTheCacheAndEmptyItemsReadAsNull) {
  auto c = NewClient({"Broken", "Temp", "Empty"});  // a failed add shifts the positions read
  ASSERT_FALSE(c->Connect().has_value());
  EXPECT_TRUE(c->IsConnected());
  WaitReads(2);
  EXPECT_EQ(c->Read("Temp"), utils::Any(21.5));
  EXPECT_TRUE(c->Read("Empty").IsNull());
  EXPECT_TRUE(c->Read("Broken").IsNull());
  EXPECT_TRUE(c->Read("NotAnItem").IsNull());
  EXPECT_EQ(ThreadCount(), baseThreads_ + 1) << "one sync loop";

  const std::string log = Logs();
  EXPECT_NE(log.find("客户端添加数据点时，部分数据点发现错误: failed to add tag Broken: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-pw"), std::string::npos) << "the password reached the log";

  // A value that turns empty on the server replaces the cached one with null.
  Rewrite(SimFile("", "null"));
  WaitReads(2);
  EXPECT_TRUE(c->Read("Temp").IsNull());

  c->Disconnect();
  EXPECT_EQ(ThreadCount(), baseThreads_);
  EXPECT_TRUE(c->Items().empty());
  EXPECT_TRUE(c->Read("Temp").IsNull());
  EXPECT_EQ(sim_->OpenConnections(kServer), 0u);
  EXPECT_NE(Logs().find("停止客户端刷新"), std::string::npos);
  EXPECT_NE(Logs().find("sync tag context done!!"), std::string::npos);
}

// Counts lines of the log that hold every one of the texts.
std::size_t CountLines(const std::string& log, std::initializer_list<std::string> texts) {
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (std::all_of(texts.begin(), texts.end(),
                    [&](const std::string& t) { return line.find(t) != line.npos; })) {
      ++n;
    }
    at = end + 1;
  }
  return n;
}

TEST_F(DaServerClientTest, OnlyValuesTheServerVouchesForAreCachedAndEachChangeIsLoggedOnce) {
  const std::string items = R"(    items:
      - {id: A, type: VT_R8, value: 1}
      - {id: Unc, type: VT_R8, value: 2, quality: 0x44}
      - {id: Bad, type: VT_R8, value: 3, quality: 0x18}
      - {id: Fails, type: VT_R8, value: 4, readFails: true}
      - {id: Gone, type: VT_R8, value: 5}
      - {id: Z, type: VT_R8, value: 6}
)";
  Rewrite("servers:\n  - progId: Sim.Server.1\n" + items);
  options_.qualityField = true;
  auto c = NewClient({"A", "Unc", "Bad", "Fails", "Gone", "Z"});
  ASSERT_FALSE(c->Connect().has_value());
  WaitReads(2);
  const struct {
    const char* id;
    utils::Any value;
    std::optional<std::uint16_t> quality;
  } want[] = {
      {"A", 1.0, std::nullopt},    {"Unc", 2.0, 0x44},          {"Bad", {}, std::nullopt},
      {"Fails", {}, std::nullopt}, {"Gone", 5.0, std::nullopt}, {"Z", 6.0, std::nullopt},
  };
  for (const auto& w : want) {
    const auto v = c->ReadCached(*c->Slot(w.id));
    EXPECT_EQ(v.value, w.value) << w.id;
    EXPECT_EQ(v.quality, w.quality) << w.id;
  }
  options_.qualityField = false;
  auto plain = NewClient({"Unc"});
  ASSERT_FALSE(plain->Connect().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !plain->ReadCached(0).value.IsNull(); }));
  EXPECT_EQ(plain->ReadCached(0).quality, std::nullopt) << "field off: no quality";
  plain->Disconnect();

  // Removing one item from the file takes that item's value, and only that one.
  std::string without = items;
  without.erase(without.find("      - {id: Gone"),
                without.find("      - {id: Z") - without.find("      - {id: Gone"));
  Rewrite("servers:\n  - progId: Sim.Server.1\n" + without);
  WaitReads(3);
  EXPECT_TRUE(c->Read("Gone").IsNull());
  EXPECT_EQ(c->Read("Z"), utils::Any(6.0));
  EXPECT_EQ(c->Read("A"), utils::Any(1.0));
  auto* slot = opcda::lib::ProcessClientStats().Get("\\\\Sim.Server.1\\\\op\\");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->itemsFailing.Get(), 2);
  EXPECT_EQ(slot->itemsBadQuality.Get(), 1);

  // Bad quality turning good brings the value back, logged once.
  Rewrite("servers:\n  - progId: Sim.Server.1\n" + std::string(R"(    items:
      - {id: A, type: VT_R8, value: 1}
      - {id: Bad, type: VT_R8, value: 3}
)"));
  WaitReads(3);
  EXPECT_EQ(c->Read("Bad"), utils::Any(3.0));
  c->Disconnect();

  const std::string log = Logs();
  EXPECT_EQ(
      CountLines(log, {"数据点无有效值,不发送", "itemId=Bad", "reason=bad (comm failure) 0x0018"}),
      1u)
      << log;
  EXPECT_EQ(CountLines(log, {"数据点无有效值,不发送", "itemId=Fails",
                             "reason=0x80004005 simulated read failure"}),
            1u);
  EXPECT_EQ(CountLines(
                log, {"数据点无有效值,不发送", "itemId=Gone", "reason=0xC0040007 unknown item ID"}),
            1u);
  EXPECT_EQ(CountLines(log, {"数据点恢复有效值", "itemId=Bad"}), 1u);
  EXPECT_EQ(CountLines(log, {"reason=uncertain"}), 0u) << "uncertain values are published";
  EXPECT_EQ(CountLines(log, {"itemId=A"}), 0u);
}

TEST_F(DaServerClientTest, ItemsWaitingForInitialDataAreNoValueAndLoggedOnceTogether) {
  // After each connect the server gives "waiting for initial data" (0x20) for a while, as real
  // servers do, then the values.
  Rewrite(R"(servers:
  - progId: Sim.Server.1
    initialDataMs: 1000
    items:
      - {pattern: "P{n}", count: 1000, type: VT_R8, value: 7}
)");
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("P" + std::to_string(i));
  auto c = NewClient(ids);
  ASSERT_FALSE(c->Connect().has_value());
  WaitReads(3);
  EXPECT_TRUE(c->Read("P0").IsNull()) << "not yet a value";
  ASSERT_TRUE(WaitUntil([&] { return c->Read("P999") == utils::Any(7.0); }, 5s));
  EXPECT_EQ(c->Read("P0"), utils::Any(7.0));
  c->Disconnect();

  const std::string log = Logs();
  EXPECT_EQ(CountLines(log, {"数据点无有效值"}), 0u) << "no warning per item";
  EXPECT_EQ(CountLines(log, {"数据点恢复有效值"}), 0u) << "nor a recovery";
  EXPECT_EQ(CountLines(log, {"数据点仍在等待初始数据,不发送: count=1000, itemIds=[P0 P1 P2 P3 "
                             "P4 P5 P6 P7 P8 P9 ...]"}),
            1u)
      << "still waiting after a few reads: one line";
}

TEST_F(DaServerClientTest, EmptyItemSetConnectsAndReadsNothing) {
  auto c = NewClient({});
  ASSERT_FALSE(c->Connect().has_value());
  WaitReads(2);
  EXPECT_NE(Logs().find("\"msg\":\"客户端添加数据点全部成功: []\""), std::string::npos) << Logs();
  c->Disconnect();
}

TEST_F(DaServerClientTest, LostServerKeepsTheCacheAndReconnectLeavesOneLoopAndOneConnection) {
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  WaitReads(2);
  ASSERT_EQ(c->Read("Temp"), utils::Any(21.5));

  Rewrite(SimFile("    running: false\n"));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->Read("Temp"), utils::Any(21.5)) << "cached values stay readable";
  EXPECT_EQ(c->Write("Setpoint", 1.0)->Text(), "连接未建立");
  auto failed = c->Connect();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Text().rfind("TryConnect was not successful: connection failed: ", 0), 0u);
  EXPECT_EQ(ThreadCount(), baseThreads_ + 1) << "a failed Connect leaves the old loop alone";

  Rewrite(SimFile("", "22.5"));
  EXPECT_FALSE(c->IsConnected()) << "the old connection does not come back by itself";
  ASSERT_FALSE(c->Connect().has_value());
  EXPECT_TRUE(c->IsConnected());
  WaitReads(2);
  EXPECT_EQ(c->Read("Temp"), utils::Any(22.5));
  EXPECT_EQ(sim_->OpenConnections(kServer), 1u);
  EXPECT_EQ(ThreadCount(), baseThreads_ + 1);

  ASSERT_FALSE(c->Connect().has_value());  // again, on a healthy connection
  EXPECT_EQ(sim_->OpenConnections(kServer), 1u);
  EXPECT_EQ(ThreadCount(), baseThreads_ + 1);

  c->Disconnect();
  EXPECT_EQ(sim_->OpenConnections(kServer), 0u);
  EXPECT_EQ(ThreadCount(), baseThreads_);
}

TEST_F(DaServerClientTest, WritesReachTheServerOrSayWhyNot) {
  auto never = NewClient();
  auto e = never->Write("Setpoint", 1.0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "连接未建立");
  never->Disconnect();  // never connected: nothing happens, nothing is logged
  EXPECT_EQ(Logs(), "");

  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  ASSERT_FALSE(c->Write("Setpoint", 61.5).has_value());
  EXPECT_EQ(sim_->ItemValue(kServer, "Setpoint"), (Variant{VarType::R8, 61.5}));
  WaitReads(2);
  EXPECT_EQ(c->Read("Setpoint"), utils::Any(61.5));

  auto ro = c->Write("Model", std::string("x"));
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(ro->Text(), "0xC0040006 item Model is not writable");
  EXPECT_NE(Logs().find("写入失败: 0xC0040006 item Model is not writable"), std::string::npos);

  auto obj = c->Write("Setpoint", utils::Any(utils::AnyMap{{"v", 1.0}}));
  ASSERT_TRUE(obj.has_value());
  EXPECT_NE(obj->Text().find("cannot write an object"), std::string::npos);
  auto arr = c->Write("Setpoint", utils::Any(utils::AnyList{1.0}));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(sim_->ItemValue(kServer, "Setpoint"), (Variant{VarType::R8, 61.5}));
  c->Disconnect();
}

TEST_F(DaServerClientTest, DisconnectDuringASlowConnectLeavesNothingRunning) {
  Rewrite(SimFile("    connectDelayMs: 60000\n"));
  auto c = NewClient();
  const auto t0 = std::chrono::steady_clock::now();
  auto connect = std::async(std::launch::async, [&] { return c->Connect(); });
  ASSERT_TRUE(WaitUntil([&] { return sim_->OpensStarted() == 1; }));

  c->Disconnect();  // does not wait for the Connect's lock
  const utils::Status result = connect.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the slow open was not cut short";
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(sim_->OpenConnections(kServer), 0u);
  // An ordinary stop: said at debug level, no error.
  EXPECT_NE(Logs().find("connect in progress, cleanup anyway"), std::string::npos);
  EXPECT_EQ(Logs().find(R"("level":"ERROR")"), std::string::npos) << Logs();

  // A later attempt (say, one that was waiting for the lock) opens nothing either.
  Rewrite(SimFile());
  auto again = c->Connect();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Text(), opcda::lib::kClosedText);
  EXPECT_EQ(sim_->OpensStarted(), 1u);
  EXPECT_EQ(ThreadCount(), baseThreads_);
}

// On one fake clock for the simulation and the client: each read takes 50 ms of the 500 ms
// period, and the next starts one period after the last began, not after it ended.
TEST_F(DaServerClientTest, ReadsStartOneIntervalApart) {
  auto clock = std::make_shared<utils::FakeClock>();
  auto a = SimAccess::New(path_, 200ms, clock);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  sim_ = std::move(a).value();
  Rewrite(SimFile("    readDelayMs: 50\n"));
  options_.syncInterval = 500ms;
  options_.clock = clock;
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->BlockUntilWaiting(1)) << "read " << i << " does not wait its delay";
    clock->Advance(50ms);
    ASSERT_TRUE(clock->BlockUntilWaiting(1)) << "no wait after read " << i;
    clock->Advance(450ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return sim_->ReadStarts(kServer).size() >= 5; }, 10s));
  c->Disconnect();
  const auto starts = sim_->ReadStarts(kServer);
  ASSERT_EQ(starts.size(), 5u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i] - starts[i - 1], 500ms) << "read " << i;
  }
}

TEST_F(DaServerClientTest, AReadLongerThanTheIntervalIsFollowedAtOnce) {
  Rewrite(SimFile("    readDelayMs: 150\n"));
  options_.syncInterval = 50ms;
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  ASSERT_TRUE(WaitUntil([&] { return sim_->ReadStarts(kServer).size() >= 4; }, 10s));
  c->Disconnect();
  const auto starts = sim_->ReadStarts(kServer);
  for (std::size_t i = 1; i < 4; ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]);
    EXPECT_GE(gap, 150ms);
    EXPECT_LE(gap, 400ms) << "waited after a long read";
  }
}

}  // namespace
