#include "logger/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Many threads at the same instant: every record written exactly once, one writer at a time,
// each thread's records in its own order, and records handed over one after the other (a
// token passed between threads, as a device's runs pass between workers) in that order.
TEST(Handover, ManyThreadsOneWriterOrderKept) {
  constexpr int kThreads = 8, kEach = 20000, kRelay = 2000;
  logger::detail::Handover h;
  std::vector<std::string> out;  // written only inside `one`, which never runs twice at once
  std::atomic<int> writing{0}, overlaps{0}, batches{0};
  auto one = [&](std::string_view r) {
    if (writing.fetch_add(1) != 0) overlaps.fetch_add(1);
    out.emplace_back(r);
    writing.fetch_sub(1);
  };
  auto done = [&] { batches.fetch_add(1); };
  std::atomic<int> relay{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        h.Write(std::to_string(t) + ":" + std::to_string(i), one, done);
        // Whoever holds the relay's next number hands it over, then passes it on.
        int r = relay.load();
        if (r < kRelay && r % kThreads == t) {
          h.Write("r:" + std::to_string(r), one, done);
          relay.store(r + 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  h.WaitIdle();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(batches.load(), 0);
  std::vector<int> next(kThreads, 0);
  int relayNext = 0, records = 0;
  for (const auto& r : out) {
    const auto colon = r.find(':');
    const int n = std::stoi(r.substr(colon + 1));
    if (r[0] == 'r') {
      EXPECT_EQ(n, relayNext++) << "relay out of order";
      continue;
    }
    const int t = std::stoi(r.substr(0, colon));
    EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
    ++records;
  }
  EXPECT_EQ(records, kThreads * kEach);
  EXPECT_EQ(relayNext, relay.load());
}

}  // namespace
