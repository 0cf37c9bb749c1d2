// Subscriptions of the com backend against the stand-in: the group's DataChange events through
// our sink, in the test process and across processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com_access.h"
#include "stand_in.h"
#include "test_flags.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using opcda::access::Connection;
using opcda::access::ItemChange;
using opcda::access::ItemState;
using opcda::access::SubscribeOptions;
using opcda::access::com::ComOptions;
using standin::ItemSetup;
using standin::World;
namespace com = opcda::access::com;

constexpr const char* kServer = "Sim.OPC.1";

com::Variant Real(double x) {
  com::Variant v;
  v.get()->vt = VT_R8;
  v.get()->dblVal = x;
  return v;
}

utils::DateTime At(std::int64_t unixMs) {
  return utils::DateTime{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(unixMs))};
}

// What the subscriber was told: every change in order, each position's last state.
class Recorder {
 public:
  // Runs before each report is taken (on the backend's thread).
  std::function<void(const std::vector<ItemChange>&)> before;

  SubscribeOptions Options(std::chrono::milliseconds rate, double deadband = 0) {
    SubscribeOptions so;
    so.updateRate = rate;
    so.deadbandPercent = deadband;
    so.onChange = [this](std::vector<ItemChange>& changes) {
      if (before) before(changes);
      std::lock_guard lock(mu_);
      ++reports_;
      for (auto& c : changes) {
        ++counts_[c.position];
        all_.push_back(c);
        last_[c.position] = std::move(c.state);
      }
      cv_.notify_all();
    };
    return so;
  }

  // Waits until the last state of `position` satisfies `want`.
  bool WaitFor(std::size_t position, const std::function<bool(const ItemState&)>& want,
               std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      auto it = last_.find(position);
      return it != last_.end() && want(it->second);
    });
  }
  bool WaitValue(std::size_t position, const utils::Any& v) {
    return WaitFor(position, [&](const ItemState& s) { return s.value == v; });
  }
  ItemState Last(std::size_t position) {
    std::lock_guard lock(mu_);
    return last_[position];
  }
  int Count(std::size_t position) {
    std::lock_guard lock(mu_);
    return counts_[position];
  }
  int Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<ItemChange> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::size_t, ItemState> last_;
  std::map<std::size_t, int> counts_;
  std::vector<ItemChange> all_;
  int reports_ = 0;
};

class ComSubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World::Get().Reset();
    World::Get().SetKnownServer(kServer);
    opts_.openTimeout = opts_.addTimeout = opts_.callTimeout = opts_.statusTimeout = 5s;
  }

  void TearDown() override {
    World::Get().Release();
    if (conn_) conn_->Close();
    conn_.reset();
    EXPECT_TRUE(World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << World::Get().Live();
    EXPECT_EQ(World::Get().Sinks(), 0) << "a sink still connected";
  }

  void Open(const std::vector<std::string>& items) {
    auto r = com::NewAccess(opts_)->Open(ctx_, kServer, {""}, items);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    conn_ = r.value();
  }

  ComOptions opts_;
  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<Connection> conn_;
  Recorder rec_;
};

TEST_F(ComSubscribeTest, ChangesArriveWithQualityAndTimeAndNoReadIsMade) {
  World::Get().SetItem("A", ItemSetup{Real(1)});
  World::Get().SetItem("B", ItemSetup{Real(7)});
  World::Get().SetItem("C", ItemSetup{Real(3)});
  World::Get().SetItem("W", ItemSetup{Real(0)});
  ASSERT_NO_FATAL_FAILURE(Open({"A", "B"}));
  ASSERT_FALSE(conn_->Subscribe(rec_.Options(50ms, 2.5)).has_value());

  const standin::GroupSettings g = World::Get().Group();
  EXPECT_TRUE(g.active && g.subscribed);
  EXPECT_EQ(g.updateRate, 50);
  EXPECT_DOUBLE_EQ(g.deadband, 2.5);
  EXPECT_EQ(World::Get().Sinks(), 1);
  ASSERT_TRUE(rec_.WaitValue(0, 1.0) && rec_.WaitValue(1, 7.0)) << "the first report: every item";
  EXPECT_EQ(World::Get().AsyncRefreshes(), std::vector<LONG>{1}) << "asked of the cache";

  // Quality and the server's time come with the value; an uncertain value is still a value.
  World::Get().Change("A", Real(2.5), 0x40, 45418.25);
  ASSERT_TRUE(rec_.WaitValue(0, 2.5));
  EXPECT_EQ(rec_.Last(0).quality, 0x40);
  EXPECT_TRUE(rec_.Last(0).timestamp == At(1714975200000));
  EXPECT_TRUE(rec_.Last(0).error.empty());

  // An item added by a write is in the group too: its changes must not land on a read item.
  ASSERT_FALSE(conn_->Write("W", 99.0).has_value());
  World::Get().Change("W", Real(98), 0xC0, 0);
  // Items added later are reported at their own positions.
  ASSERT_FALSE(conn_->AddItems({"C"}).has_value());
  World::Get().Change("C", Real(4), 0xC0, 0);
  World::Get().Change("A", Real(3), 0xC0, 45418.5);
  ASSERT_TRUE(rec_.WaitValue(2, 4.0));
  ASSERT_TRUE(rec_.WaitValue(0, 3.0));
  for (const auto& c : rec_.All()) {
    EXPECT_LT(c.position, 3u);
    EXPECT_FALSE(c.state.value == utils::Any(99.0) || c.state.value == utils::Any(98.0))
        << "the write-only item's report reached position " << c.position;
  }
  EXPECT_EQ(World::Get().Reported("B"), 1) << "an item that does not change is reported once";
  EXPECT_EQ(rec_.Count(1), 1);
  EXPECT_TRUE(World::Get().ReadSources().empty()) << "a subscription reads nothing";

  // What a poll reads now is what the reports said.
  const auto polled = conn_->ReadAll(ctx_);
  const std::vector<std::string> ids = conn_->ReadIds();
  ASSERT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ItemState& read = polled.at(ids[i]);
    const ItemState reported = rec_.Last(i);
    EXPECT_TRUE(read.value == reported.value) << ids[i];
    EXPECT_EQ(read.quality, reported.quality) << ids[i];
    EXPECT_TRUE(read.timestamp == reported.timestamp) << ids[i];
  }
}

TEST_F(ComSubscribeTest, ASilentSubscriptionIsRefreshed) {
  for (const bool asyncRefresh : {true, false}) {
    SCOPED_TRACE(asyncRefresh ? "AsyncRefresh" : "no AsyncRefresh: a read instead");
    World::Get().Reset();
    World::Get().SetKnownServer(kServer);
    World::Get().SetAsyncRefresh(asyncRefresh);
    World::Get().SetItem("A", ItemSetup{Real(1)});
    World::Get().SetItem("B", ItemSetup{Real(2)});
    Recorder rec;
    ASSERT_NO_FATAL_FAILURE(Open({"A", "B"}));
    ASSERT_FALSE(conn_->Subscribe(rec.Options(50ms)).has_value());
    ASSERT_TRUE(rec.WaitValue(1, 2.0)) << "the first report of every item";

    World::Get().SetSilent(true);
    World::Get().Change("A", Real(5), 0xC0, 0);
    std::this_thread::sleep_for(300ms);  // six update periods
    EXPECT_FALSE(rec.Last(0).value == utils::Any(5.0)) << "the silent server reported";
    const int before = rec.Reports();

    ASSERT_FALSE(conn_->Refresh().has_value());
    ASSERT_TRUE(rec.WaitValue(0, 5.0));
    ASSERT_TRUE(rec.WaitValue(1, 2.0)) << "every item, changed or not";
    EXPECT_GT(rec.Reports(), before);
    if (asyncRefresh) {
      EXPECT_EQ(World::Get().AsyncRefreshes(), (std::vector<LONG>{1, 2})) << "then the devices";
      EXPECT_TRUE(World::Get().ReadSources().empty());
    } else {
      EXPECT_EQ(World::Get().SyncReadSizes(), (std::vector<std::size_t>{2, 2}))
          << "read at the subscription and at the refresh";
    }
    conn_->Close();
    conn_.reset();
    ASSERT_TRUE(World::Get().WaitLive(0, 5s));
  }
}

TEST_F(ComSubscribeTest, CloseWaitsForAReportInProgressThenNoneComes) {
  World::Get().SetItem("A", ItemSetup{Real(1)});
  // A grace shorter than the report: the close must wait for the report itself, not only
  // for the call thread (whose release of the group waits for the stand-in's reporter).
  opts_ = ComOptions{};
  opts_.closeTimeout = 200ms;
  ASSERT_NO_FATAL_FAILURE(Open({"A"}));
  std::promise<void> entered;
  std::atomic<bool> inReport{false};
  std::atomic<bool> left{false};
  rec_.before = [&](const std::vector<ItemChange>& changes) {
    if (changes.empty() || !(changes[0].state.value == utils::Any(9.0))) return;
    inReport = true;
    entered.set_value();
    std::this_thread::sleep_for(600ms);  // a slow copy
    left = true;
  };
  ASSERT_FALSE(conn_->Subscribe(rec_.Options(20ms)).has_value());
  ASSERT_TRUE(rec_.WaitValue(0, 1.0));
  World::Get().Change("A", Real(9), 0xC0, 0);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  const auto start = Clock::now();
  conn_->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(left) << "Close returned while the report was still in the callback";
  const int reports = rec_.Reports();
  World::Get().Change("A", Real(10), 0xC0, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec_.Reports(), reports) << "a report after Close";
  EXPECT_TRUE(World::Get().WaitLive(0, 5s)) << "the sink was not let go of";
  EXPECT_EQ(World::Get().Sinks(), 0);
  EXPECT_TRUE(conn_->Subscribe(rec_.Options(20ms)).has_value()) << "closed";
  EXPECT_TRUE(conn_->Refresh().has_value());
}

std::wstring BesideSelf(const wchar_t* name) {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A stand_in_server.exe of a class of its own, as the OPC.Automation.1 of this process.
CLSID StartServer(const std::wstring& args) {
  std::string why;
  CLSID clsid{};
  const std::wstring all =
      args + L" --idle-ms 500" + (testflags::HighAddress() ? L" --high-address" : L"");
  EXPECT_TRUE(standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"), all, why, &clsid))
      << why;
  return clsid;
}

bool Kill(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return false;
  const bool done = TerminateProcess(p, 9) && WaitForSingleObject(p, 10'000) == WAIT_OBJECT_0;
  CloseHandle(p);
  return done;
}

// Reports cross from the server's process to an RPC thread of ours. A killed server leaves a
// connection that says so and closes in bounded time; the server started anew is subscribed
// to again, and a close with a report in progress stays within the stop's 2 s.
TEST(ComSubscribeAcrossProcesses, ReportsCrossAndAKilledServerIsSubscribedAnew) {
  struct Unregister {
    ~Unregister() { standin::UnregisterLocalServer(); }
  } unregister;
  const auto ctx = utils::Context::Background();
  const std::vector<std::string> ids = {"Item.1", "Item.2", "Item.3"};
  const CLSID first = StartServer(L"--items 3");
  Recorder rec;
  auto open = com::NewAccess(ComOptions{})->Open(ctx, kServer, {""}, ids);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  ASSERT_FALSE(conn->Subscribe(rec.Options(50ms)).has_value());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(rec.WaitValue(i, static_cast<double>(i + 1))) << ids[i];
    EXPECT_EQ(rec.Last(i).quality, 0xC0);
  }
  ASSERT_FALSE(conn->Write("Item.2", 7.5).has_value());
  ASSERT_TRUE(rec.WaitValue(1, 7.5)) << "the written value, reported back";
  EXPECT_EQ(rec.Count(0), 1) << "Item.1 did not change";

  const DWORD pid = standin::LocalServerPid(first);
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(Kill(pid));
  auto start = Clock::now();
  EXPECT_FALSE(conn->IsConnected());
  conn->Close();
  EXPECT_LT(Clock::now() - start, 5s) << "status and close of a dead server";

  // As Windows would start the server again (Wine 8 does not: its class table keeps the dead
  // one, see README), a new registration starts a new one.
  StartServer(L"--items 3");
  Recorder again;
  std::promise<void> entered;
  std::atomic<bool> left{false};
  again.before = [&](const std::vector<ItemChange>& changes) {
    if (changes.empty() || !(changes[0].state.value == utils::Any(9.0))) return;
    entered.set_value();
    std::this_thread::sleep_for(500ms);
    left = true;
  };
  open = com::NewAccess(ComOptions{})->Open(ctx, kServer, {""}, ids);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  conn = open.value();
  ASSERT_FALSE(conn->Subscribe(again.Options(50ms)).has_value());
  ASSERT_TRUE(again.WaitValue(2, 3.0));
  ASSERT_FALSE(conn->Write("Item.1", 9.0).has_value());
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  start = Clock::now();
  conn->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(left);
}

}  // namespace
