// Fixed-interval job scheduler. Each job runs at once when the scheduler starts (or when it
// is added to a running scheduler), then once per interval at fixed rate from that moment;
// with `spreadFirstRuns` the first runs are spread over the interval instead, so that jobs of
// the same interval do not all fall due at one instant. Slots missed because the process
// stalled are skipped, not made up. One timer thread hands every run to a pool with a fixed
// ceiling of workers; a job whose previous run has not finished skips the slot (counted), so a
// slow job never takes more than one worker. A run that holds its worker longer than 100 ms (or
// the job's interval, if shorter) no longer counts against the ceiling (see WorkerPool).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/scheduler/worker_pool.h"

namespace scheduler {

using utils::Duration;
using utils::TimePoint;
using JobId = std::uint64_t;

struct Options {
  std::shared_ptr<utils::Clock> clock;  // null: the steady clock; the pool's too
  std::size_t workers = 0;              // ceiling of workers; 0: DefaultWorkers()
  bool spreadFirstRuns = false;         // first runs spread over the interval
};

// Four times the hardware threads, at least 8.
std::size_t DefaultWorkers();

struct Stats {
  std::size_t threads = 0;       // workers alive
  std::uint64_t dispatched = 0;  // runs handed to workers
  std::uint64_t finished = 0;    // runs that returned
  std::uint64_t thrown = 0;      // runs that ended with an exception (caught)
  std::uint64_t skipped = 0;     // slots left out: previous run unfinished, or timer held up
};

class Scheduler {
 public:
  Scheduler();
  explicit Scheduler(Options opts);
  // Stops (waiting for running runs) and joins every thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job running fn every intervalMs milliseconds; fails for an interval of 0 or less.
  utils::Result<JobId> Every(std::int64_t intervalMs, std::string tag, std::function<void()> fn);
  // Starts the timer and returns at once; jobs run from now on. No effect while running.
  void StartAsync();
  // No new runs from now on; runs not yet begun are dropped; waits until the running ones
  // have returned. Jobs are kept. Must not be called from inside a run.
  void Stop();
  // Removes every job; runs already going on are not waited for.
  void Clear();
  // Removes the jobs with this tag; returns how many.
  std::size_t RemoveByTag(std::string_view tag);

  std::size_t Len() const;
  bool IsRunning() const;
  scheduler::Stats Stats() const;

 private:
  struct Job {
    JobId id = 0;
    std::string tag;
    Duration interval{};
    std::function<void()> fn;
    std::atomic<bool> removed{false};
    std::atomic<bool> busy{false};  // a run is queued or running
  };
  struct Entry {
    TimePoint due;
    std::shared_ptr<Job> job;
  };

  void TimerLoop();
  // due: when the run was due, for the lateness metric.
  WorkerPool::Task MakeRun(std::shared_ptr<Job> job, TimePoint due);
  void PushLocked(Entry e);
  // The first due time of a job added at `now`.
  TimePoint FirstDue(const Job& job, TimePoint now) const;
  // The next slot after `due` that is not in the past; `missed` counts the slots passed over.
  static TimePoint NextDue(TimePoint due, Duration interval, TimePoint now, std::uint64_t& missed);

  const bool spread_;

  std::shared_ptr<utils::Clock> clock_;
  WorkerPool pool_;

  std::mutex ctlMu_;  // serialises StartAsync and Stop

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<JobId, std::shared_ptr<Job>> jobs_;
  std::vector<Entry> heap_;  // min-heap on due
  JobId nextId_ = 1;
  bool running_ = false;
  bool stopping_ = false;
  std::thread timer_;

  std::atomic<std::uint64_t> dispatched_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> thrown_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace scheduler
