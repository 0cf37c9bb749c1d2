// One thread per connection that runs its server calls one at a time, so that a caller can
// give up on a call that hangs without touching the objects the call is using.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "utils/clock.h"

namespace opcda::access::com {

class CallThread {
 public:
  using Job = std::function<void()>;
  // Calls into a server run on real time: deadlines are times of the steady clock.
  using TimePoint = utils::TimePoint;
  using Duration = utils::Duration;

  enum class Outcome {
    kDone,      // the job ran to its end
    kTimedOut,  // the deadline passed or stop was requested; the job goes on until it returns
    kBusy,      // an earlier job given up on still runs; this one was not started
    kStopped,   // Stop was called; nothing runs any more
  };

  // `enter` and `leave` run on the new thread before the first and after the last job.
  CallThread(Job enter, Job leave);
  // Stops without waiting when Stop was not called.
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs job on the thread and waits for it until the deadline, a stop request or Stop (then
  // kStopped). The job must hold what it uses by value or shared ownership: given up on, it
  // outlives the caller's frame.
  Outcome Run(Job job, TimePoint deadline, std::stop_token stop = {});
  Outcome Run(Job job, Duration timeout) {
    return Run(std::move(job), utils::SteadyClock()->Now() + timeout);
  }

  // True while a job given up on has not returned.
  bool Overdue() const;

  // Runs `last` once the current job, if any, has returned, then ends the thread. Joins the
  // thread when that happens within timeout and returns true. Otherwise the thread is left to
  // finish on its own (it runs `last` and `leave` when the hung call returns) and the result
  // is false.
  bool Stop(Job last, Duration timeout);
  // The first half of Stop: asks the thread to end after `last`, and wakes every Run waiting,
  // without waiting itself. A later Stop waits for the end (its own `last` is not run).
  void RequestStop(Job last);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace opcda::access::com
