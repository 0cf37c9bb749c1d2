/*
 * Checks that ConcurrentMap updates a value atomically under contention, and that ConcurrentSet
 * reports whether an item was new.
 */
#include "utils/concurrent_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(ConcurrentMap, StoreLoadUpdateFromManyThreads) {
  utils::ConcurrentMap<std::string, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 1000; ++i) m.Update("counter", [](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add 1000 each; an update that was lost between read and write would leave less
  // than 4000.
  EXPECT_EQ(m.Load("counter"), 4000);
  EXPECT_FALSE(m.Load("missing").has_value());
  m.Store("x", 1);
  EXPECT_EQ(m.Size(), 2U);
  EXPECT_TRUE(m.Erase("x"));
  EXPECT_FALSE(m.Contains("x"));
}

TEST(ConcurrentSet, AddOnce) {
  utils::ConcurrentSet<std::string> s;
  EXPECT_TRUE(s.Add("a"));
  EXPECT_FALSE(s.Add("a"));
  EXPECT_EQ(s.Items(), std::vector<std::string>{"a"});
}
