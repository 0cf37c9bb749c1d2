// Subscriptions of the da backend against the custom-interface stand-in: in this process and as
// a local server of its own (the callback and the refreshes through the proxy/stub).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "da_local_server.h"
#include "da_stand_in.h"
#include "opcda/access/access.h"
#include "opcda/access/da/da_access.h"
#include "support/wait.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using dalocal::LocalServer;
using opcda::access::Connection;
using opcda::access::ItemChange;
using opcda::access::SubscribeOptions;
using opcda::access::com::ComOptions;
namespace ds = dastandin;
namespace da = opcda::access::da;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& pred) {
  return testing_support::PollUntil(pred, 10s, 5ms);
}

// 2024-05-06 06:00:00 UTC as a FILETIME and as the driver's time.
constexpr std::uint64_t kStampTicks = 133'594'488'000'000'000ull;
const FILETIME kStamp{static_cast<DWORD>(kStampTicks), static_cast<DWORD>(kStampTicks >> 32)};
const utils::DateTime kStampTime{
    std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(1'714'975'200'000))};

ds::Item Fixed(double x, WORD quality = 0xC0) {
  ds::Item item;
  item.value.get()->vt = VT_R8;
  item.value.get()->dblVal = x;
  item.quality = quality;
  item.time = kStamp;
  return item;
}

ds::Item Counter(long stepMs) {
  ds::Item item;
  item.value.get()->vt = VT_R8;
  item.stepMs = stepMs;
  return item;
}

// What a subscription reported, by position, in order; optionally slow to take each report.
class Recorder {
 public:
  SubscribeOptions Options(std::chrono::milliseconds rate, double deadband = 0) {
    SubscribeOptions so;
    so.updateRate = rate;
    so.deadbandPercent = deadband;
    so.onChange = [this](std::vector<ItemChange>& changes) {
      inside_ = true;
      {
        std::lock_guard lk(mu_);
        for (auto& c : changes) got_[c.position].push_back(std::move(c.state));
        ++calls_;
      }
      if (slow_ > 0ms) std::this_thread::sleep_for(slow_);
      inside_ = false;
    };
    return so;
  }
  void SetSlow(std::chrono::milliseconds d) { slow_ = d; }
  bool Inside() const { return inside_; }
  std::vector<opcda::access::ItemState> Of(std::size_t position) {
    std::lock_guard lk(mu_);
    return got_[position];
  }
  std::size_t Count(std::size_t position) { return Of(position).size(); }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::size_t, std::vector<opcda::access::ItemState>> got_;
  int calls_ = 0;
  std::chrono::milliseconds slow_{0};
  std::atomic<bool> inside_{false};
};

class DaSubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds::World::Get().Reset();
    opts_.openTimeout = opts_.addTimeout = opts_.callTimeout = opts_.statusTimeout = 5s;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    conn_.reset();
    EXPECT_TRUE(ds::World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << ds::World::Get().Live();
    EXPECT_EQ(ds::World::Get().Advised(), 0);
  }
  std::shared_ptr<Connection> Open(const std::vector<std::string>& items) {
    auto r = da::NewAccess(opts_)->Open(ctx_, "StandIn.DA.1", {""}, items);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : nullptr;
  }

  ComOptions opts_;
  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<Connection> conn_;
};

TEST_F(DaSubscribeTest, ChangesArriveAsAReadGivesThemAndNothingIsRead) {
  auto& world = ds::World::Get();
  world.SetItem("Fixed", Fixed(2.5));
  world.SetItem("Bad", Fixed(3, 0x18));
  world.SetItem("C", Counter(30));
  ds::Item broken = Fixed(0);
  broken.readError = E_FAIL;
  world.SetItem("Broken", std::move(broken));
  world.SetItem("Later", Fixed(9));
  world.SetItem("W", Fixed(0));
  conn_ = Open({"Fixed", "Bad", "C", "Broken"});
  ASSERT_TRUE(conn_);
  Recorder rec;
  ASSERT_FALSE(conn_->Subscribe(rec.Options(20ms, 2.5)).has_value());
  EXPECT_EQ(world.UpdateRate(), 20u);
  EXPECT_TRUE(world.GroupActive());
  EXPECT_FLOAT_EQ(world.Deadband(), 2.5f);
  EXPECT_EQ(world.Advised(), 1);
  EXPECT_TRUE(conn_->Subscribe(rec.Options(20ms)).has_value()) << "one subscription per group";

  ASSERT_TRUE(WaitFor([&] { return rec.Count(0) > 0 && rec.Count(3) > 0; }));
  const auto fixed = rec.Of(0).front();
  EXPECT_EQ(fixed.value, utils::Any(2.5));
  EXPECT_EQ(fixed.quality, 0xC0);
  EXPECT_TRUE(fixed.timestamp == std::optional(kStampTime)) << "the server's time";
  EXPECT_EQ(rec.Of(1).front().quality, 0x18);
  EXPECT_EQ(rec.Of(1).front().value, utils::Any(3.0));
  EXPECT_EQ(rec.Of(3).front().error.rfind("0x80004005 ", 0), 0u) << rec.Of(3).front().error;

  // An item added later is reported at its read position; one only written is not.
  ASSERT_FALSE(conn_->AddItems({"Later"}).has_value());
  ASSERT_FALSE(conn_->Write("W", 1.0).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Count(4) > 0; }));
  EXPECT_EQ(rec.Of(4).front().value, utils::Any(9.0));

  const std::size_t fixedReports = rec.Count(0);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(2) >= 8; })) << "the counter's steps";
  EXPECT_EQ(rec.Count(0), fixedReports) << "an item that does not change is not reported again";
  EXPECT_EQ(rec.Count(5), 0u) << "W, only written, has no read position";

  // Each step comes with its own time; frozen, the last report is what a read gives.
  world.SetItem("C", Fixed(1000));
  ASSERT_TRUE(WaitFor([&] { return rec.Of(2).back().value == utils::Any(1000.0); }));
  const auto steps = rec.Of(2);
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    ASSERT_TRUE(steps[i].timestamp && steps[i - 1].timestamp);
    ASSERT_TRUE(steps[i].value.IsDouble() && steps[i - 1].value.IsDouble());
    EXPECT_GT(*steps[i].value.As<double>(), *steps[i - 1].value.As<double>());
    EXPECT_GT(steps[i].timestamp->time, steps[i - 1].timestamp->time);
  }
  EXPECT_TRUE(world.ReadSizes().empty()) << "a subscription reads nothing";
  const auto read = conn_->ReadAll(ctx_).at("C");
  EXPECT_EQ(read.value, steps.back().value);
  EXPECT_TRUE(read.timestamp == steps.back().timestamp);
  EXPECT_EQ(read.quality, steps.back().quality);
}

TEST_F(DaSubscribeTest, ASilentGroupIsRefreshedFromTheDevice) {
  auto& world = ds::World::Get();
  world.SetSilent(true);
  world.SetItem("A", Fixed(1));
  world.SetItem("B", Fixed(2));
  conn_ = Open({"A", "B"});
  ASSERT_TRUE(conn_);
  EXPECT_TRUE(conn_->Refresh().has_value()) << "not subscribed yet";
  Recorder rec;
  ASSERT_FALSE(conn_->Subscribe(rec.Options(20ms)).has_value());
  // The first report of every item, though the group reports nothing of its own.
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0) == 1 && rec.Count(1) == 1; }));
  EXPECT_EQ(world.Refreshes(), std::vector<OPCDATASOURCE>{OPC_DS_CACHE});
  world.SetItem("A", Fixed(5));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Count(0), 1u) << "silent";

  ASSERT_FALSE(conn_->Refresh().has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0) == 2 && rec.Count(1) == 2; }));
  EXPECT_EQ(rec.Of(0).back().value, utils::Any(5.0));
  EXPECT_EQ(rec.Of(1).back().value, utils::Any(2.0)) << "unchanged items too";
  EXPECT_EQ(world.Refreshes().back(), OPC_DS_DEVICE);
  EXPECT_TRUE(world.ReadSizes().empty());
}

TEST_F(DaSubscribeTest, CloseWhileAReportIsHandedOnEndsInTimeAndNothingFollows) {
  ds::World::Get().SetItem("C", Counter(5));
  conn_ = Open({"C"});
  ASSERT_TRUE(conn_);
  Recorder rec;
  rec.SetSlow(400ms);
  ASSERT_FALSE(conn_->Subscribe(rec.Options(5ms)).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Inside(); }));
  const auto start = Clock::now();
  conn_->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(rec.Inside()) << "the report in progress was waited for";
  const int calls = rec.Calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Calls(), calls) << "no report after the close";
  EXPECT_EQ(ds::World::Get().Advised(), 0) << "unadvised";
  EXPECT_TRUE(conn_->Subscribe(rec.Options(5ms)).has_value()) << "closed";
}

// --- across processes -------------------------------------------------------------------

TEST(DaSubscribeAcrossProcesses, ReportsAndRefreshesCrossThroughTheProxyStub) {
  LocalServer server(12, L"--items 2 --bad Item.2 --changing C");
  ASSERT_TRUE(server.ok()) << server.why();
  const auto ctx = utils::Context::Background();
  auto open = da::NewAccess()->Open(ctx, server.ProgId(), {""}, {"Item.1", "Item.2", "C"});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  Recorder rec;
  ASSERT_FALSE(conn->Subscribe(rec.Options(20ms)).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Count(2) >= 5; })) << "the counter's steps";
  const auto one = rec.Of(0).front();
  EXPECT_EQ(one.value, utils::Any(1.0));
  EXPECT_EQ(one.quality, 0xC0);
  ASSERT_TRUE(one.timestamp.has_value());
  EXPECT_GT(one.timestamp->time.time_since_epoch().count(), 0);
  EXPECT_EQ(rec.Of(1).front().quality, 0x18);
  const std::size_t before = rec.Count(0);
  ASSERT_FALSE(conn->Refresh().has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0) > before; })) << "the refresh's answer";
  EXPECT_EQ(server.Reads(), 0) << "a subscription reads nothing";

  // A slow subscriber holds a report: the close still ends in time.
  rec.SetSlow(400ms);
  ASSERT_TRUE(WaitFor([&] { return rec.Inside(); }));
  const auto start = Clock::now();
  conn->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  const int calls = rec.Calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Calls(), calls) << "no report after the close";
}

TEST(DaSubscribeAcrossProcesses, AKilledServerEndsTheReportsAndANewOneIsSubscribedAfresh) {
  std::optional<LocalServer> server;
  server.emplace(13, L"--items 1 --changing C");
  ASSERT_TRUE(server->ok()) << server->why();
  const auto ctx = utils::Context::Background();
  auto access = da::NewAccess();
  auto open = access->Open(ctx, server->ProgId(), {""}, {"Item.1", "C"});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  Recorder rec;
  ASSERT_FALSE(conn->Subscribe(rec.Options(20ms)).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Count(1) >= 2; }));
  const DWORD pid = server->Pid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(LocalServer::Kill(pid));
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_TRUE(conn->Refresh().has_value()) << "nobody to refresh";
  const auto start = Clock::now();
  conn->Close();
  EXPECT_LT(Clock::now() - start, 2s);

  // The reconnect: Windows starts the class anew; under Wine the killed class stays taken, so
  // the name is given to a new class, as a reinstalled server would be.
  if (dalocal::UnderWine()) {
    server.reset();
    server.emplace(14, L"--items 1 --changing C", 13);
  }
  ASSERT_TRUE(server->ok()) << server->why();
  auto reopened = access->Open(ctx, server->ProgId(), {""}, {"Item.1", "C"});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  Recorder next;
  ASSERT_FALSE(reopened.value()->Subscribe(next.Options(20ms)).has_value());
  ASSERT_TRUE(WaitFor([&] { return next.Count(1) >= 2; }));
  EXPECT_EQ(next.Of(0).front().value, utils::Any(1.0));
  reopened.value()->Close();
}

}  // namespace
