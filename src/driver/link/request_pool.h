// A bounded set of worker threads for the platform's requests, started as requests need them
// and kept until Stop. Requests under one key run one
// after another in the order they were submitted; requests under different keys run in
// parallel. At most a given number wait; past that a request is refused at once, so a flood of
// requests against a slow server costs neither threads nor memory without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace driver {

class RequestPool {
 public:
  // workers and maxWaiting are taken as at least 1.
  RequestPool(std::size_t workers, std::size_t maxWaiting);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues task under key; an empty key orders the task after nothing. False (task dropped)
  // when maxWaiting tasks are already waiting or the pool has stopped.
  bool Submit(const std::string& key, std::function<void()> task);

  // Drops the waiting tasks, lets the running ones finish and joins the workers. Idempotent.
  void Stop();

  std::size_t Waiting() const;
  std::size_t Threads() const;  // workers started so far

 private:
  void work();

  const std::size_t maxWorkers_;
  const std::size_t maxWaiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Per key with work: its tasks in order, the first running or about to.
  std::unordered_map<std::string, std::deque<std::function<void()>>> byKey_;
  std::deque<std::string> ready_;  // keys whose first task no worker has taken yet
  std::size_t waiting_ = 0;        // tasks not yet taken by a worker
  std::size_t unnamed_ = 0;        // makes unique keys for tasks without one
  std::size_t idle_ = 0;           // workers waiting for a ready key
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace driver
