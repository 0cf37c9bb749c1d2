#include "utils/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace scheduler {
namespace {

using namespace std::chrono_literals;
using utils::Clock;
using utils::FakeClock;

// Counts runs and lets the test wait for a number of them.
class RunLog {
 public:
  void Add(int job, TimePoint at) {
    std::lock_guard lk(mu_);
    runs_.push_back({job, at});
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return runs_.size() >= n; });
  }
  std::vector<TimePoint> Times(int job) {
    std::lock_guard lk(mu_);
    std::vector<TimePoint> out;
    for (auto& r : runs_)
      if (r.job == job) out.push_back(r.at);
    return out;
  }
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return runs_.size();
  }

 private:
  struct Run {
    int job;
    TimePoint at;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

class FakeTimeTest : public ::testing::Test {
 protected:
  static Options WithClock(std::shared_ptr<Clock> c, bool spread) {
    Options o;
    o.clock = std::move(c);
    o.spreadFirstRuns = spread;
    return o;
  }
  explicit FakeTimeTest(bool spread = false)
      : clock_(std::make_shared<FakeClock>()), s_(WithClock(clock_, spread)) {}

  // Moves time and waits until the timer slept again and every run it handed out returned.
  void Advance(Duration d) {
    clock_->Advance(d);
    Settled();
  }
  void Started() {
    s_.StartAsync();
    Settled();
  }
  void Settled() {
    ASSERT_TRUE(clock_->BlockUntilWaiting(1));
    ASSERT_TRUE(log_.WaitFor(s_.Stats().dispatched));
    // A run has recorded itself before it returns: wait until its job is free again.
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return s_.Stats().finished >= s_.Stats().dispatched; }, 10s, 0ms));
  }
  std::function<void()> Recorder(int job) {
    return [this, job] { log_.Add(job, clock_->Now()); };
  }
  std::vector<long> Offsets(int job) {
    std::vector<long> out;
    for (auto t : log_.Times(job))
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0_).count());
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  Scheduler s_;
  RunLog log_;
  TimePoint t0_ = clock_->Now();
};

TEST(SchedulerTest, RefusesIntervalsOfZeroOrLess) {
  Scheduler s;
  for (std::int64_t ms : {0, -1, -5000}) {
    auto r = s.Every(ms, "d1", [] {});
    ASSERT_FALSE(r.ok()) << ms;
    EXPECT_EQ(r.error().Text(),
              "interval must be greater than 0 ms, got " + std::to_string(ms) + " ms");
  }
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_TRUE(s.Every(1, "d1", [] {}).ok());
  EXPECT_EQ(s.Len(), 1u);
}

TEST_F(FakeTimeTest, FirstRunAtStartThenFixedRate) {
  ASSERT_TRUE(s_.Every(1000, "a", Recorder(1)).ok());
  ASSERT_TRUE(s_.Every(300, "b", Recorder(2)).ok());
  EXPECT_EQ(log_.Size(), 0u);  // nothing runs before the start
  Started();
  for (int i = 0; i < 20; ++i) Advance(100ms);
  EXPECT_EQ(Offsets(1), (std::vector<long>{0, 1000, 2000}));
  EXPECT_EQ(Offsets(2), (std::vector<long>{0, 300, 600, 900, 1200, 1500, 1800}));
}

TEST_F(FakeTimeTest, LateRunsDoNotShiftTheGrid) {
  ASSERT_TRUE(s_.Every(1000, "a", Recorder(1)).ok());
  Started();
  // Each run happens late (at 1400, 2100); the next slot stays on the start's grid.
  std::vector<std::size_t> counts;
  for (int i = 0; i < 4; ++i) {
    Advance(700ms);
    counts.push_back(log_.Size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 3}));
  // A long stall gives one run (at 6300), not a burst of make-up runs; the grid holds.
  Advance(3500ms);
  EXPECT_EQ(log_.Size(), 4u);
  Advance(900ms);  // 7200: the run of slot 7000
  EXPECT_EQ(Offsets(1), (std::vector<long>{0, 1400, 2100, 6300, 7200}));
}

TEST_F(FakeTimeTest, JobAddedWhileRunningStartsAtOnce) {
  Started();
  Advance(250ms);
  ASSERT_TRUE(s_.Every(500, "late", Recorder(1)).ok());
  ASSERT_TRUE(log_.WaitFor(1));
  Settled();
  Advance(500ms);
  EXPECT_EQ(Offsets(1), (std::vector<long>{250, 750}));
}

TEST_F(FakeTimeTest, ClearAndRemoveByTagEndFutureRuns) {
  ASSERT_TRUE(s_.Every(100, "x", Recorder(1)).ok());
  ASSERT_TRUE(s_.Every(100, "y", Recorder(2)).ok());
  ASSERT_TRUE(s_.Every(100, "x", Recorder(3)).ok());
  Started();
  EXPECT_EQ(s_.RemoveByTag("x"), 2u);
  EXPECT_EQ(s_.Len(), 1u);
  Advance(100ms);
  EXPECT_EQ(Offsets(1).size(), 1u);
  EXPECT_EQ(Offsets(2).size(), 2u);
  s_.Clear();
  EXPECT_EQ(s_.Len(), 0u);
  Advance(100ms);
  EXPECT_EQ(log_.Size(), 4u);
}

TEST_F(FakeTimeTest, StopEndsRunsAndThreadsAndStartResumesOnANewGrid) {
  ASSERT_TRUE(s_.Every(1000, "a", Recorder(1)).ok());
  Started();
  s_.Stop();
  EXPECT_FALSE(s_.IsRunning());
  EXPECT_EQ(s_.Stats().threads, 0u);
  clock_->Advance(5250ms);  // no timer left to wake
  EXPECT_EQ(log_.Size(), 1u);
  Started();  // at 5250: first run at once, then one per second from there
  Advance(1000ms);
  EXPECT_EQ(Offsets(1), (std::vector<long>{0, 5250, 6250}));
}

TEST_F(FakeTimeTest, ThrowingJobIsCountedAndKeepsRunning) {
  std::atomic<int> n{0};
  ASSERT_TRUE(s_.Every(100, "t", [&] {
                  ++n;
                  log_.Add(1, clock_->Now());
                  throw std::runtime_error("boom");
                }).ok());
  Started();
  Advance(100ms);
  EXPECT_EQ(n.load(), 2);
  s_.Stop();
  EXPECT_EQ(s_.Stats().thrown, 2u);
}

// A run that blocks keeps its own job from starting another (the slots are skipped and
// counted) and, once past its time limit, stops holding up the other jobs.
TEST(SchedulerTest, SlowRunSkipsItsSlotsAndHoldsUpNothing) {
  Options o;
  o.workers = 1;
  Scheduler s(o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0, maxInside = 0, fast = 0;
  ASSERT_TRUE(s.Every(20, "slow", [&] {
                 std::unique_lock lk(mu);
                 ++inside;
                 maxInside = std::max(maxInside, inside);
                 cv.notify_all();
                 cv.wait(lk, [&] { return release; });
                 --inside;
               }).ok());
  ASSERT_TRUE(s.Every(10, "fast", [&] {
                 std::lock_guard lk(mu);
                 ++fast;
                 cv.notify_all();
               }).ok());
  s.StartAsync();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return fast >= 5 && s.Stats().skipped >= 3; }));
    EXPECT_EQ(maxInside, 1);
    EXPECT_LE(s.Stats().threads, 2u);  // the ceiling and one stand-in for the overdue run
    release = true;
    cv.notify_all();
  }
  // With the slow run back, the stand-in leaves.
  testing_support::PollUntil([&] { return s.Stats().threads <= 1; }, 10s, 10ms);
  EXPECT_EQ(s.Stats().threads, 1u);
  s.Stop();
  EXPECT_EQ(s.Stats().threads, 0u);
}

// However many runs hang, the pool never has more than twice its ceiling of workers.
TEST(SchedulerTest, HangingRunsTakeAtMostTwiceTheCeiling) {
  Options o;
  o.workers = 2;
  Scheduler s(o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.Every(5, "hang", [&] {
                   std::unique_lock lk(mu);
                   ++inside;
                   cv.notify_all();
                   cv.wait(lk, [&] { return release; });
                   --inside;
                 }).ok());
  }
  s.StartAsync();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return inside == 4; }));
  }
  // Every job comes due many times over while its run is queued or hanging.
  testing_support::PollUntil([&] { return s.Stats().skipped >= 200; }, 10s, 5ms);
  {
    std::unique_lock lk(mu);
    EXPECT_GE(s.Stats().skipped, 200u);
    EXPECT_EQ(inside, 4);
    EXPECT_EQ(s.Stats().threads, 4u);
    release = true;
    cv.notify_all();
  }
  s.Stop();
  EXPECT_EQ(s.Stats().threads, 0u);
}

TEST(SchedulerTest, StopWaitsForRunningRuns) {
  Scheduler s;
  std::latch entered(1);
  std::atomic<bool> release{false}, done{false};
  ASSERT_TRUE(s.Every(60000, "a", [&] {
                 entered.count_down();
                 release.wait(false);
                 done = true;
               }).ok());
  s.StartAsync();
  entered.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
    release.notify_all();
  });
  s.Stop();
  EXPECT_TRUE(done.load());
  releaser.join();
}

class SpreadTest : public FakeTimeTest {
 protected:
  SpreadTest() : FakeTimeTest(true) {}
};

// Spread first runs fall at distinct points inside the first interval; the grid then holds.
TEST_F(SpreadTest, FirstRunsSpreadOverTheInterval) {
  for (int j = 1; j <= 5; ++j) ASSERT_TRUE(s_.Every(1000, "d", Recorder(j)).ok());
  Started();
  for (int i = 0; i < 20; ++i) Advance(100ms);
  std::set<long> firsts;
  for (int j = 1; j <= 5; ++j) {
    const auto at = Offsets(j);
    ASSERT_EQ(at.size(), 2u) << j;
    EXPECT_GE(at[0], 0);
    EXPECT_LT(at[0], 1000);
    EXPECT_EQ(at[1] - at[0], 1000) << j;
    firsts.insert(at[0]);
  }
  EXPECT_EQ(firsts.size(), 5u);  // with 100 ms steps: five different slots
}

}  // namespace
}  // namespace scheduler
