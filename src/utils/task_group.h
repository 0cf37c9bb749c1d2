// Threads started for tasks that end by themselves: a finished one is joined at the next
// start, so a long-running process does not pile them up; Wait joins them all.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; throws std::system_error when no thread can be started.
  // fn must not throw: an exception that leaves it ends the process (std::terminate), as it
  // would on any thread, since no one is left to hand it to. Catch what a task can fail with
  // inside it and report it there.
  void Go(std::function<void()> fn) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
      auto it = running_.emplace(running_.end());
      try {
        // The thread takes the lock before it touches its own entry, so the assignment is
        // complete by then.
        *it = std::thread([this, it, fn = std::move(fn)] {
          fn();
          std::lock_guard lock(mu_);
          finished_.push_back(std::move(*it));
          running_.erase(it);
          cv_.notify_all();
        });
      } catch (...) {
        running_.erase(it);
        finished_.swap(done);
        throw;
      }
    }
    for (auto& t : done) t.join();
  }

  // Waits for every task and joins its thread. Must not be called from a task.
  void Wait() {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return running_.empty(); });
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace utils
