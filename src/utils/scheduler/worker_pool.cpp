#include "utils/scheduler/worker_pool.h"

#include <system_error>
#include <utility>

namespace scheduler {

namespace {
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}
}  // namespace

WorkerPool::WorkerPool(std::size_t core, std::chrono::milliseconds stallAfter,
                       std::chrono::milliseconds idleTimeout)
    : core_(core == 0 ? 1 : core), stallAfter_(stallAfter), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::SpawnLocked() {
  const std::uint64_t id = nextId_++;
  try {
    threads_.emplace(id, std::thread(&WorkerPool::Work, this, id));
  } catch (const std::system_error&) {
    // Out of threads: the queued work waits for a busy worker instead.
  }
}

std::vector<std::thread> WorkerPool::TakeRetiredLocked() {
  std::vector<std::thread> out;
  out.swap(retired_);
  return out;
}

void WorkerPool::Post(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  std::vector<std::thread> retired;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    const std::size_t n = tasks.size();
    for (auto& t : tasks) queue_.push_back(std::move(t));
    retired = TakeRetiredLocked();
    std::size_t want = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
    while (want > 0 && threads_.size() < core_) {
      SpawnLocked();
      --want;
    }
    const auto now = RealClock::now();
    if (want > 0 && idle_ == 0 && now - lastTake_ >= stallAfter_) {
      // Every worker has been inside one run for a while: do not queue behind them.
      SpawnLocked();
      lastTake_ = now;
    }
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  JoinAll(retired);
}

std::optional<WorkerPool::RealClock::time_point> WorkerPool::Supervise() {
  std::vector<std::thread> retired;
  std::optional<RealClock::time_point> next;
  {
    std::lock_guard lk(mu_);
    retired = TakeRetiredLocked();
    if (!queue_.empty()) {
      const auto now = RealClock::now();
      if (idle_ == 0 && now - lastTake_ >= stallAfter_) {
        SpawnLocked();
        lastTake_ = now;
      }
      next = lastTake_ + stallAfter_;
    }
  }
  JoinAll(retired);
  return next;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    queue_.clear();
    all = TakeRetiredLocked();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  cv_.notify_all();
  JoinAll(all);
  std::lock_guard lk(mu_);
  shutdown_ = false;
}

void WorkerPool::Work(std::uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (shutdown_) return;
      ++idle_;
      const bool woken =
          cv_.wait_for(lk, idleTimeout_, [&] { return shutdown_ || !queue_.empty(); });
      --idle_;
      if (!woken && threads_.size() > core_) {
        // Surplus worker with nothing to do: hand our handle over for joining and leave.
        auto it = threads_.find(id);
        if (it != threads_.end()) {
          retired_.push_back(std::move(it->second));
          threads_.erase(it);
        }
        return;
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lastTake_ = RealClock::now();
    lk.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lk.lock();
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace scheduler
