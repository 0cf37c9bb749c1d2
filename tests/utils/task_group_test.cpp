#include "utils/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace {

// Wait returns only once every task has run, however many were started over time; tasks that
// finished meanwhile were joined by later starts without holding them up.
TEST(TaskGroup, WaitJoinsEveryTaskStartedOverTime) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    utils::TaskGroup group;
    group.Go([&] {
      gate.wait();
      ran.fetch_add(1);
    });
    for (int i = 0; i < 200; ++i) group.Go([&] { ran.fetch_add(1); });
    auto waited = std::async(std::launch::async, [&] { group.Wait(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "Wait returned while a task still ran";
    release.set_value();
    waited.get();
    EXPECT_EQ(ran.load(), 201);
    group.Go([&] { ran.fetch_add(1); });  // usable again after Wait
  }
  EXPECT_EQ(ran.load(), 202);
}

// A task's exception is not swallowed: it ends the process like one on any other thread.
TEST(TaskGroupDeathTest, ATaskThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        utils::TaskGroup group;
        group.Go([] { throw std::runtime_error("task failed"); });
        group.Wait();
      },
      "");
}

}  // namespace
