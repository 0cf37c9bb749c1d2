// Worker threads for job runs. The pool keeps up to `core` workers for ordinary load and adds
// one more whenever queued work has made no progress for `stallAfter` because every worker is
// busy, so a slow run never holds up another; workers beyond `core` leave after `idleTimeout`
// without work. Retired workers are joined by the next Post, Supervise or Shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace scheduler {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  using RealClock = std::chrono::steady_clock;

  WorkerPool(std::size_t core, std::chrono::milliseconds stallAfter,
             std::chrono::milliseconds idleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::vector<Task> tasks);
  // Adds a worker when queued work is stuck behind busy workers; joins retired workers.
  // Returns when to look again, or nothing while the queue is empty.
  std::optional<RealClock::time_point> Supervise();
  // Drops queued tasks, waits for the running ones and joins every worker. The pool can be
  // used again afterwards. Must not be called from a task.
  void Shutdown();

  std::size_t Threads() const;
  std::size_t Idle() const;
  std::size_t Queued() const;

 private:
  void SpawnLocked();
  std::vector<std::thread> TakeRetiredLocked();
  void Work(std::uint64_t id);

  const std::size_t core_;
  const std::chrono::milliseconds stallAfter_;
  const std::chrono::milliseconds idleTimeout_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  std::uint64_t nextId_ = 0;
  RealClock::time_point lastTake_{};  // last time a worker took a task (or one was added)
};

}  // namespace scheduler
