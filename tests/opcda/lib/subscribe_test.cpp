// The subscribe read mode against the simulation: the cache follows the server's change
// reports, unchanged items cost nothing, and silence, loss and stop are handled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "opcda/access/sim/sim_access.h"
#include "opcda/entity/entity.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::sim::SimAccess;
using opcda::lib::DaServerClient;
using opcda::lib::ReadMode;
using opcda::testing::TempDir;
using opcda::testing::ThreadCount;
using opcda::testing::WaitUntil;
using opcda::testing::WriteFile;

constexpr const char* kServer = "Sim.Server.1";

std::string SimFile(const std::string& extra = "", const std::string& held = "21.5") {
  return R"(servers:
  - progId: Sim.Server.1
)" + extra +
         R"(    items:
      - {id: Held, type: VT_R8, value: )" +
         held + R"(}
      - {id: Shaky, type: VT_I4, value: 7, quality: uncertain}
      - {id: Count, type: VT_UI4, generator: {kind: counter, min: 0, max: 1000000, stepMs: 60}}
)";
}

class SubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.syncInterval = 20ms;
    options_.readMode = ReadMode::kSubscribe;
    options_.qualityField = true;
    path_ = dir_.File("opcsim.yaml");
    WriteFile(path_, SimFile());
    auto a = SimAccess::New(path_);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    sim_ = std::move(a).value();
    baseThreads_ = ThreadCount();
  }

  std::shared_ptr<DaServerClient> NewClient(std::shared_ptr<opcda::access::Access> access = {}) {
    return opcda::lib::NewDaServerClient(access ? access : sim_, "k", "", kServer,
                                         {"Held", "Shaky", "Count"}, options_);
  }

  void Rewrite(const std::string& text) {
    WriteFile(path_, text);
    ASSERT_FALSE(sim_->Reload().has_value());
  }

  std::string Logs() const { return logs_.Text(); }

  testing_support::LogCapture logs_;
  TempDir dir_;
  std::string path_;
  std::shared_ptr<SimAccess> sim_;
  opcda::lib::DaServerClientOptions options_;
  std::size_t baseThreads_ = 0;
};

TEST_F(SubscribeTest, TheCacheFollowsChangesAsPollingDoesWithoutReadingUnchangedItems) {
  auto sub = NewClient();
  ASSERT_FALSE(sub->Connect().has_value());
  EXPECT_EQ(sub->Read("Held"), utils::Any(21.5)) << "the first report is in before Connect ends";
  // A value of uncertain quality keeps its quality word, as a polled one does.
  const auto shaky = sub->ReadCached(*sub->Slot("Shaky"));
  EXPECT_EQ(shaky.value, utils::Any(std::int32_t{7}));
  EXPECT_EQ(shaky.quality, std::optional<std::uint16_t>(0x40));

  // Each value the counter takes reaches the cache, as the server has it.
  for (int seen = 0; seen < 4; ++seen) {
    const auto before = sub->Read("Count");
    ASSERT_TRUE(WaitUntil([&] { return !(sub->Read("Count") == before); })) << "no change came";
    const auto now = sub->Read("Count");
    ASSERT_TRUE(WaitUntil([&] {
      return opcda::access::ToAny(*sim_->ItemValue(kServer, "Count")) == now ||
             !(sub->Read("Count") == now);
    }));
  }
  EXPECT_TRUE(sim_->ReadStarts(kServer).empty()) << "a subscription reads nothing";
  EXPECT_EQ(sim_->Reports(kServer, "Held"), 1u) << "an unchanged item is reported once";
  EXPECT_EQ(sim_->Reports(kServer, "Shaky"), 1u);
  EXPECT_GE(sim_->Reports(kServer, "Count"), 4u);

  // A poller of the same server sees the same values.
  auto pollOptions = options_;
  pollOptions.readMode = ReadMode::kPoll;
  auto poll = opcda::lib::NewDaServerClient(sim_, "p", "", kServer, {"Held", "Shaky"}, pollOptions);
  ASSERT_FALSE(poll->Connect().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !poll->Read("Held").IsNull(); }));
  EXPECT_EQ(poll->Read("Held"), sub->Read("Held"));
  EXPECT_EQ(poll->ReadCached(*poll->Slot("Shaky")).quality, shaky.quality);
  poll->Disconnect();
  sub->Disconnect();
  EXPECT_EQ(ThreadCount(), baseThreads_);
}

TEST_F(SubscribeTest, ReportsCarryTimeAndQualityAndHonourTheDeadband) {
  Rewrite(R"(servers:
  - progId: Sim.Server.1
    items:
      - {id: Ramp, type: VT_R8, generator: {kind: ramp, min: 0, max: 100, periodS: 1, stepMs: 10}}
      - {id: Shaky, type: VT_I4, value: 7, quality: uncertain}
)");
  auto opened = sim_->Open(utils::Context::Background(), kServer, {""}, {"Ramp", "Shaky"});
  ASSERT_TRUE(opened.ok());
  auto conn = std::move(opened).value();
  std::mutex mu;
  std::vector<opcda::access::ItemChange> got;
  opcda::access::SubscribeOptions so;
  so.updateRate = 10ms;
  so.deadbandPercent = 20;
  so.onChange = [&](std::vector<opcda::access::ItemChange>& changes) {
    std::lock_guard lk(mu);
    for (auto& c : changes) got.push_back(std::move(c));
  };
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(conn->Subscribe(so).has_value());
  std::this_thread::sleep_for(1s);  // one period of the ramp
  conn->Close();
  std::lock_guard lk(mu);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].position, 1u);
  EXPECT_EQ(got[1].state.quality, 0x40);
  ASSERT_TRUE(got[1].state.timestamp.has_value());
  EXPECT_GE(got[1].state.timestamp->time, before);
  std::size_t ramps = 0;
  for (const auto& c : got) ramps += c.position == 0 ? 1 : 0;
  // About 100 steps, of which only those beyond 20 of the range's 100 are reported.
  EXPECT_GE(ramps, 3u);
  EXPECT_LE(ramps, 8u);
  EXPECT_TRUE(conn->Subscribe(so).has_value()) << "a closed connection does not subscribe";
}

TEST_F(SubscribeTest, ASilentSubscriptionIsRefreshed) {
  options_.silentAfter = 200ms;
  Rewrite(SimFile("    reportsSilent: true\n"));
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  EXPECT_EQ(c->Read("Held"), utils::Any(21.5));
  Rewrite(SimFile("    reportsSilent: true\n", "22.5"));
  ASSERT_TRUE(WaitUntil([&] { return c->Read("Held") == utils::Any(22.5); }))
      << "the refresh's full report did not come";
  EXPECT_NE(Logs().find("refreshing the group"), std::string::npos);
  EXPECT_TRUE(sim_->ReadStarts(kServer).empty());
  c->Disconnect();
}

TEST_F(SubscribeTest, ALostServerIsLeftToReconnectAndTheNewConnectionSubscribes) {
  options_.silentAfter = 100ms;
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  Rewrite(SimFile("    running: false\n"));
  EXPECT_FALSE(c->IsConnected());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Logs().find("refreshing the group"), std::string::npos)
      << "a server that does not answer is not asked for a refresh";
  EXPECT_EQ(c->Read("Held"), utils::Any(21.5)) << "cached values stay readable";

  Rewrite(SimFile("", "22.5"));
  ASSERT_FALSE(c->Connect().has_value());
  EXPECT_EQ(c->Read("Held"), utils::Any(22.5));
  EXPECT_EQ(sim_->OpenConnections(kServer), 1u);
  EXPECT_EQ(ThreadCount(), baseThreads_ + 2) << "one watch loop and one reporter";
  c->Disconnect();
  EXPECT_EQ(ThreadCount(), baseThreads_);
}

TEST_F(SubscribeTest, DisconnectWaitsOutAReportInFlightAndEndsSoon) {
  auto c = NewClient();
  ASSERT_FALSE(c->Connect().has_value());
  // A reader holds the cache while a report of the counter waits for it.
  std::atomic<bool> holding{false};
  auto reader = std::async(std::launch::async, [&] {
    c->ReadCachedEach({c->Slot("Count")}, [&](std::size_t, opcda::lib::CachedValue&&) {
      holding = true;
      std::this_thread::sleep_for(500ms);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  std::this_thread::sleep_for(100ms);  // the counter has stepped: a report is in flight
  const auto start = std::chrono::steady_clock::now();
  c->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  reader.get();
  EXPECT_TRUE(c->Read("Count").IsNull()) << "no report fills the cache after the stop";
  EXPECT_EQ(sim_->OpenConnections(kServer), 0u);
  EXPECT_EQ(ThreadCount(), baseThreads_);
}

// A backend without subscriptions: everything but Subscribe passed to the simulation.
class PollOnly : public opcda::access::Access {
 public:
  explicit PollOnly(std::shared_ptr<SimAccess> sim) : sim_(std::move(sim)) {}
  utils::Result<std::shared_ptr<opcda::access::Connection>> Open(
      const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
      const std::vector<std::string>& itemIds) override {
    auto c = sim_->Open(ctx, server, nodes, itemIds);
    if (!c) return c.error();
    return std::shared_ptr<opcda::access::Connection>(std::make_shared<Conn>(std::move(c).value()));
  }

 private:
  struct Conn : opcda::access::Connection {
    explicit Conn(std::shared_ptr<opcda::access::Connection> c) : c_(std::move(c)) {}
    utils::Status AddItems(const std::vector<std::string>& ids) override {
      return c_->AddItems(ids);
    }
    std::vector<std::string> ReadIds() override { return c_->ReadIds(); }
    void ReadInto(const utils::Context& ctx, opcda::access::ReadStates& out) override {
      c_->ReadInto(ctx, out);
    }
    utils::Status Write(const std::string& id, const utils::Any& v) override {
      return c_->Write(id, v);
    }
    bool IsConnected() override { return c_->IsConnected(); }
    void Close() override { c_->Close(); }
    std::shared_ptr<opcda::access::Connection> c_;
  };
  std::shared_ptr<SimAccess> sim_;
};

TEST_F(SubscribeTest, ABackendWithoutSubscriptionsIsPolledWithOneLine) {
  auto c = NewClient(std::make_shared<PollOnly>(sim_));
  ASSERT_FALSE(c->Connect().has_value());
  ASSERT_TRUE(WaitUntil([&] { return sim_->ReadStarts(kServer).size() >= 3; }));
  EXPECT_EQ(c->Read("Held"), utils::Any(21.5));
  const std::string logs = Logs();
  const std::string line =
      "read mode subscribe is not available (not supported by this backend); polling instead";
  const auto at = logs.find(line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(logs.find(line, at + line.size()), std::string::npos);
  c->Disconnect();
}

// A backend whose reports the test gives by hand: Subscribe returns with none sent.
class Pushed : public opcda::access::Access {
 public:
  struct Conn : opcda::access::Connection {
    utils::Status AddItems(const std::vector<std::string>&) override { return {}; }
    std::vector<std::string> ReadIds() override { return {"Held", "Shaky", "Count"}; }
    void ReadInto(const utils::Context&, opcda::access::ReadStates& out) override { out.clear(); }
    utils::Status Write(const std::string&, const utils::Any&) override { return {}; }
    utils::Status Subscribe(const opcda::access::SubscribeOptions& so) override {
      std::lock_guard lk(mu);
      onChange = so.onChange;
      return {};
    }
    utils::Status Refresh() override { return {}; }
    bool IsConnected() override { return true; }
    void Close() override {
      std::lock_guard lk(mu);
      onChange = nullptr;
    }
    std::mutex mu;
    opcda::access::ChangeCallback onChange;
  };

  utils::Result<std::shared_ptr<opcda::access::Connection>> Open(
      const utils::Context&, const std::string&, const std::vector<std::string>&,
      const std::vector<std::string>&) override {
    conn = std::make_shared<Conn>();
    return std::shared_ptr<opcda::access::Connection>(conn);
  }

  // One report: per position, an error (non-empty) or a value of the given quality.
  void Push(const std::vector<std::tuple<std::size_t, double, std::uint16_t, std::string>>& r) {
    std::vector<opcda::access::ItemChange> changes;
    for (const auto& [at, value, quality, error] : r) {
      opcda::access::ItemChange c;
      c.position = at;
      if (error.empty()) c.state.value = value;
      c.state.quality = quality;
      c.state.error = error;
      changes.push_back(std::move(c));
    }
    std::lock_guard lk(conn->mu);
    if (conn->onChange) conn->onChange(changes);
  }

  std::shared_ptr<Conn> conn;
};

TEST_F(SubscribeTest, TheFirstReadIsSignalledByTheFirstReportNotBySubscribe) {
  auto pushed = std::make_shared<Pushed>();
  std::atomic<int> signals{0};
  std::atomic<bool> hadValue{false};
  std::shared_ptr<DaServerClient> c;
  options_.onFirstRead = [&] {
    hadValue = !c->Read("Held").IsNull();
    ++signals;
  };
  c = NewClient(pushed);
  ASSERT_FALSE(c->Connect().has_value());
  std::this_thread::sleep_for(150ms);  // several sync intervals
  EXPECT_EQ(signals.load(), 0) << "signalled before any value came";
  pushed->Push({{0, 21.5, 0xC0, ""}});
  ASSERT_TRUE(WaitUntil([&] { return signals.load() == 1; }));
  EXPECT_TRUE(hadValue.load()) << "the jobs it runs find the report's values";
  pushed->Push({{1, 7, 0xC0, ""}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(signals.load(), 1) << "once per connection";
  c->Disconnect();
}

TEST_F(SubscribeTest, ReportsKeepTheCountsOfFailingAndBadItems) {
  auto pushed = std::make_shared<Pushed>();
  const std::string key = "counts";
  auto c =
      opcda::lib::NewDaServerClient(pushed, key, "", kServer, {"Held", "Shaky", "Count"}, options_);
  ASSERT_FALSE(c->Connect().has_value());
  auto* slot = opcda::lib::ProcessClientStats().Get(opcda::entity::LogConnectionKey(key));
  ASSERT_NE(slot, nullptr);
  struct Step {
    std::vector<std::tuple<std::size_t, double, std::uint16_t, std::string>> report;
    std::int64_t failing, bad;
  };
  // Each report carries some items only: the others keep their last health.
  const Step steps[] = {
      {{{0, 1, 0xC0, ""}, {1, 2, 0xC0, ""}, {2, 3, 0xC0, ""}}, 0, 0},
      {{{0, 0, 0, "0x80004005 failed"}, {1, 2, 0x18, ""}}, 1, 1},
      {{{2, 0, 0x20, ""}}, 1, 2},  // waiting for initial data counts as bad
      {{{0, 0, 0, "0x80004005 other"}}, 1, 2},
      {{{0, 1, 0xC0, ""}, {2, 0, 0x18, ""}}, 0, 2},
      {{{1, 2, 0x40, ""}, {2, 3, 0xC0, ""}}, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    pushed->Push(steps[i].report);
    EXPECT_EQ(slot->itemsFailing.Get(), steps[i].failing) << "after report " << i;
    EXPECT_EQ(slot->itemsBadQuality.Get(), steps[i].bad) << "after report " << i;
  }
  EXPECT_EQ(c->Read("Shaky"), utils::Any(2.0)) << "uncertain keeps its value";
  c->Disconnect();
}

}  // namespace
