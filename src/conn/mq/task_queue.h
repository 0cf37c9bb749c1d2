// One worker thread running posted tasks in order. Used for the broker clients' connection
// events and deliveries, so that user callbacks never run on a library's own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mq {

class TaskQueue {
 public:
  explicit TaskQueue(std::string name);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues f; false (f dropped) after Stop. Never throws.
  bool Post(std::function<void()> f) noexcept;
  // Lets the running task finish, drops the rest and joins the thread. Idempotent; must not be
  // called from a task of this queue.
  void Stop();
  // True on the queue's own thread.
  bool OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mq
