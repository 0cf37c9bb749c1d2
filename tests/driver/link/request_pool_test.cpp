// The request pool starts workers only as requests need them, never more than its ceiling,
// keeps one key's requests in order and refuses past its queue.
#include "driver/link/request_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds every task until Open; counts the tasks that reached it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(RequestPool, StartsWorkersAsNeededUpToTheCeiling) {
  driver::RequestPool pool(4, 100);
  EXPECT_EQ(pool.Threads(), 0u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> done;
  auto record = [&](int i) {
    std::lock_guard lock(mu);
    done.push_back(i);
    cv.notify_all();
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit("one device", [&, i] { record(i); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done.size() == 20; }));
  }
  EXPECT_EQ(pool.Threads(), 1u) << "one key needs one worker at a time";
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);  // joined and released
  ASSERT_EQ(done.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(done[static_cast<std::size_t>(i)], i) << "order of one key";

  driver::RequestPool wide(3, 100);
  Gate gate;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(wide.Submit("d" + std::to_string(i), [&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_EQ(wide.Threads(), 3u) << "never past the ceiling";
  gate.Open();
  wide.Stop();
}

TEST(RequestPool, RefusesPastItsQueueAndAfterStop) {
  driver::RequestPool pool(1, 2);
  Gate gate;
  ASSERT_TRUE(pool.Submit("a", [&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitArrived(1));  // taken, no longer waiting
  EXPECT_TRUE(pool.Submit("b", [] {}));
  EXPECT_TRUE(pool.Submit("c", [] {}));
  EXPECT_FALSE(pool.Submit("d", [] {})) << "a third waiting request is one too many";
  EXPECT_EQ(pool.Waiting(), 2u);
  gate.Open();
  pool.Stop();
  EXPECT_FALSE(pool.Submit("e", [] {}));
}

}  // namespace
