#include "driver/link/request_pool.h"

#include <algorithm>
#include <utility>

namespace driver {

RequestPool::RequestPool(std::size_t workers, std::size_t maxWaiting)
    : maxWorkers_(std::max<std::size_t>(workers, 1)),
      maxWaiting_(std::max<std::size_t>(maxWaiting, 1)) {}

RequestPool::~RequestPool() { Stop(); }

bool RequestPool::Submit(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || waiting_ >= maxWaiting_) return false;
    // A key of its own never collides with a caller's: callers' keys are not empty, and these
    // start with a character no caller key starts with.
    std::string k = key.empty() ? '\x01' + std::to_string(unnamed_++) : key;
    auto& queue = byKey_[k];
    queue.push_back(std::move(task));
    ++waiting_;
    if (queue.size() == 1) {
      ready_.push_back(std::move(k));
      // Threads only as the load needs them: a quiet link keeps a handful, not the ceiling.
      if (ready_.size() > idle_ && workers_.size() < maxWorkers_) {
        workers_.emplace_back([this] { work(); });
      }
    }
  }
  cv_.notify_one();
  return true;
}

void RequestPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = byKey_.find(key);
    std::function<void()> task = std::move(it->second.front());
    --waiting_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the next one starts
    lock.lock();
    if (stopping_) return;
    it = byKey_.find(key);
    it->second.pop_front();
    if (it->second.empty()) {
      byKey_.erase(it);
    } else {
      ready_.push_back(std::move(key));
      cv_.notify_one();
    }
  }
}

void RequestPool::Stop() {
  std::vector<std::thread> workers;
  decltype(byKey_) dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
    dropped.swap(byKey_);
    ready_.clear();
    waiting_ = 0;
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
  // dropped goes last, outside the lock: its tasks' captures may take locks of their own.
}

std::size_t RequestPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t RequestPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace driver
