// Worker threads for job runs, with a fixed ceiling. Up to `ceiling` workers take queued runs in
// order. A run that is still going after its time limit (one waiting on a slow server, say)
// stops counting against the ceiling: the pool may start one more worker in its place, so other
// runs do not queue behind it. Those extra workers are bounded too (at most `ceiling` of them)
// and leave once the overdue runs have returned. Retired workers are joined by the next Post,
// Supervise or Shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"

namespace scheduler {

class WorkerPool {
 public:
  struct Task {
    std::function<void()> fn;
    utils::Duration limit;  // how long it may hold a worker before another is started
  };

  // Time limits and the stand-ins' checks run on clock (null: the steady clock).
  explicit WorkerPool(std::size_t ceiling, std::shared_ptr<utils::Clock> clock = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::vector<Task> tasks);
  // Starts a stand-in worker for each run past its time limit while work is queued; joins
  // retired workers. Returns when to look again, or nothing while nothing needs watching.
  std::optional<utils::TimePoint> Supervise();
  // Drops queued tasks, waits for the running ones and joins every worker. The pool can be
  // used again afterwards. Must not be called from a task.
  void Shutdown();

  std::size_t Ceiling() const { return ceiling_; }
  std::size_t Threads() const;
  std::size_t Idle() const;
  std::size_t Queued() const;

 private:
  struct Worker {
    std::thread thread;
    std::optional<utils::TimePoint> deadline;  // of the run it is inside, if any
  };
  void SpawnLocked();
  // Workers the pool may have now: the ceiling plus one per overdue run, at most twice the
  // ceiling.
  std::size_t AllowedLocked(utils::TimePoint now) const;
  void Work(std::uint64_t id);

  const std::size_t ceiling_;
  const std::shared_ptr<utils::Clock> clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::unordered_map<std::uint64_t, Worker> workers_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  std::uint64_t nextId_ = 0;
  utils::ClockWaiter attached_{*clock_, mu_, cv_};  // last: attached while the rest lives
};

}  // namespace scheduler
