/*
 * A single thread takes tasks from a deque and runs them one at a time, in the order posted. The
 * mutex guards the deque and the stop flag; the condition variable wakes the thread for either.
 * After a stop, waiting tasks are discarded.
 */
#include "conn/mq/task_queue.h"

#include <exception>

#include "logger/logger.h"

namespace mq {

// The thread starts here and uses the other members at once, so thread_ must stay declared last.
TaskQueue::TaskQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

TaskQueue::~TaskQueue() { Stop(); }

bool TaskQueue::Post(std::function<void()> f) noexcept {
  try {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
      tasks_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

void TaskQueue::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (OnWorker()) {
    thread_.detach();  // stopped from its own task: it returns once that task ends
  } else {
    thread_.join();
  }
}

void TaskQueue::run() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so the task itself can call Post.
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("{} task failed: {}", name_, e.what());
    } catch (...) {
      logger::Errorf("{} task failed", name_);
    }
    lk.lock();
  }
}

}  // namespace mq
