// Overhead of the job scheduler with many fixed-interval jobs: CPU share of one core, worker
// threads and lateness of runs against their fixed-rate slots.
// Usage: scheduler_bench [jobs=10000] [intervalMs=1000] [seconds=20]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/scheduler/scheduler.h"

namespace {

using Steady = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end());
  return static_cast<double>(v[idx]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const auto interval = std::chrono::milliseconds(intervalMs);

  const std::size_t capacity =
      static_cast<std::size_t>(jobs) * (static_cast<std::size_t>(seconds * 1000 / intervalMs) + 4);
  std::vector<std::int64_t> lateUs(capacity);   // lateness of each run, microseconds
  std::vector<std::int32_t> cycleOf(capacity);  // slot number of each run
  std::atomic<std::size_t> n{0};
  Steady::time_point t0;

  scheduler::Scheduler s;
  for (int i = 0; i < jobs; ++i) {
    auto r = s.Every(intervalMs, "job" + std::to_string(i), [&] {
      const auto now = Steady::now();
      const auto since = now - t0;
      const auto k = since / interval;
      const auto late = since - k * interval;
      const std::size_t at = n.fetch_add(1, std::memory_order_relaxed);
      if (at < capacity) {
        lateUs[at] = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
        cycleOf[at] = static_cast<std::int32_t>(k);
      }
    });
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
  }

  const double cpu0 = CpuSeconds();
  t0 = Steady::now();
  s.StartAsync();
  std::size_t maxThreads = 0;
  int maxProcThreads = 0;
  const auto end = t0 + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    maxThreads = std::max(maxThreads, s.Stats().threads);
    maxProcThreads = std::max(maxProcThreads, ProcessThreads());
  }
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const std::size_t endThreads = s.Stats().threads;
  s.Stop();

  const std::size_t runs = std::min(n.load(), capacity);
  std::vector<std::int64_t> all(lateUs.begin(), lateUs.begin() + static_cast<std::ptrdiff_t>(runs));
  std::vector<std::int64_t> steady;
  for (std::size_t i = 0; i < runs; ++i)
    if (cycleOf[i] > 0) steady.push_back(lateUs[i]);
  auto maxOf = [](const std::vector<std::int64_t>& v) {
    return v.empty() ? 0.0 : static_cast<double>(*std::max_element(v.begin(), v.end())) / 1000.0;
  };
  const double maxAll = maxOf(all), maxSteady = maxOf(steady);

  std::printf("jobs=%d interval=%dms duration=%.1fs runs=%zu (expected ~%.0f)\n", jobs, intervalMs,
              wall, runs, jobs * (wall * 1000.0 / intervalMs));
  std::printf("cpu: %.2f%% of one core (%.3fs cpu in %.1fs)\n", 100.0 * cpu / wall, cpu, wall);
  std::printf("threads: workers max %zu, at end %zu; process max %d\n", maxThreads, endThreads,
              maxProcThreads);
  std::printf("lateness all runs:          p50 %.3fms p99 %.3fms max %.3fms\n",
              Percentile(all, 0.5), Percentile(all, 0.99), maxAll);
  std::printf("lateness after first cycle: p50 %.3fms p99 %.3fms max %.3fms\n",
              Percentile(steady, 0.5), Percentile(steady, 0.99), maxSteady);
  return 0;
}
