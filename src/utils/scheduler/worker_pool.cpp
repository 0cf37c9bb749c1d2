#include "utils/scheduler/worker_pool.h"

#include <algorithm>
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

// How often a stand-in worker with nothing to do looks whether it is still needed.
constexpr std::chrono::milliseconds kSurplusCheck{200};
}  // namespace

WorkerPool::WorkerPool(std::size_t ceiling, std::shared_ptr<utils::Clock> clock)
    : ceiling_(ceiling == 0 ? 1 : ceiling), clock_(utils::OrSteady(std::move(clock))) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::SpawnLocked() {
  const std::uint64_t id = nextId_++;
  try {
    // The entry exists before the thread runs, since the thread looks itself up.
    Worker& w = workers_[id];
    w.thread = std::thread(&WorkerPool::Work, this, id);
  } catch (const std::system_error&) {
    // Out of threads: the queued work waits for a busy worker instead.
    workers_.erase(id);
  }
}

std::size_t WorkerPool::AllowedLocked(utils::TimePoint now) const {
  std::size_t overdue = 0;
  for (const auto& [id, w] : workers_) {
    if (w.deadline && *w.deadline <= now) ++overdue;
  }
  return ceiling_ + std::min(overdue, ceiling_);
}

void WorkerPool::Post(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  std::vector<std::thread> retired;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    const std::size_t n = tasks.size();
    for (auto& t : tasks) queue_.push_back(std::move(t));
    retired.swap(retired_);
    std::size_t want = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
    const std::size_t allowed = want > 0 ? AllowedLocked(clock_->Now()) : 0;
    while (want > 0 && workers_.size() < allowed) {
      SpawnLocked();
      --want;
    }
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  JoinAll(retired);
}

std::optional<utils::TimePoint> WorkerPool::Supervise() {
  std::vector<std::thread> retired;
  std::optional<utils::TimePoint> next;
  {
    std::lock_guard lk(mu_);
    retired.swap(retired_);
    if (!queue_.empty() && !shutdown_) {
      const auto now = clock_->Now();
      std::size_t want = queue_.size() > idle_ ? queue_.size() - idle_ : 0;
      const std::size_t allowed = AllowedLocked(now);
      while (want > 0 && workers_.size() < allowed) {
        SpawnLocked();
        --want;
      }
      // Look again when the next run passes its time limit.
      for (const auto& [id, w] : workers_) {
        if (w.deadline && *w.deadline > now && (!next || *w.deadline < *next)) next = w.deadline;
      }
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
    all.swap(retired_);
    // The entries stay until every thread is joined: workers still update their own.
    for (auto& [id, w] : workers_) all.push_back(std::move(w.thread));
  }
  cv_.notify_all();
  JoinAll(all);
  std::lock_guard lk(mu_);
  workers_.clear();
  idle_ = 0;
  shutdown_ = false;
}

void WorkerPool::Work(std::uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (shutdown_) return;
    auto self = workers_.find(id);
    if (workers_.size() > AllowedLocked(clock_->Now())) {
      // A stand-in no longer needed: hand our handle over for joining and leave.
      retired_.push_back(std::move(self->second.thread));
      workers_.erase(self);
      return;
    }
    if (queue_.empty()) {
      ++idle_;
      const auto ready = [&] { return shutdown_ || !queue_.empty(); };
      if (workers_.size() > ceiling_) {
        utils::WaitUntil(*clock_, lk, cv_, clock_->Now() + kSurplusCheck, ready);
      } else {
        cv_.wait(lk, ready);
      }
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    self->second.deadline = clock_->Now() + task.limit;
    lk.unlock();
    task.fn();
    task.fn = nullptr;  // release captures outside the lock
    lk.lock();
    workers_.find(id)->second.deadline.reset();
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return workers_.size();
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
