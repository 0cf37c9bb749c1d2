// Time source of the scheduler. The steady clock serves production; FakeClock lets tests
// move time by hand and wait until the timer thread has gone back to sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/context.h"

namespace scheduler {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using RealTimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Called with lk held on cv's mutex. Returns when Now() >= until, when cv is notified, or
  // when the real (steady) time reaches realLimit, whichever comes first; may return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         TimePoint until, std::optional<RealTimePoint> realLimit) const = 0;
  // A waiter's mutex and condition variable, so that moving a fake time can wake it.
  virtual void Attach(std::mutex& /*mu*/, std::condition_variable& /*cv*/) {}
  virtual void Detach(std::mutex& /*mu*/, std::condition_variable& /*cv*/) {}
};

// The process-wide steady clock.
std::shared_ptr<Clock> SteadyClock();

// Waits until the clock reaches `until` or ctx is cancelled; returns whether it was.
bool SleepUntil(Clock& clock, const utils::Context& ctx, TimePoint until);

// Waits on cv (with lk held on its mutex) until done() holds, the clock reaches `until` or
// ctx is cancelled; returns done(). Whoever makes done() true notifies cv under the mutex.
template <class Pred>
bool WaitUntil(Clock& clock, const utils::Context& ctx, std::unique_lock<std::mutex>& lk,
               std::condition_variable& cv, TimePoint until, Pred done) {
  std::mutex& mu = *lk.mutex();
  lk.unlock();
  // Attach and Detach never run under mu: moving a fake time takes the locks the other way.
  clock.Attach(mu, cv);
  {
    // Registered without mu: a cancellation that is already there runs it at once.
    std::stop_callback onStop(ctx.StopToken(), [&mu, &cv] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    lk.lock();
    while (!done() && !ctx.Done() && clock.Now() < until) clock.WaitUntil(lk, cv, until, {});
    lk.unlock();  // before onStop goes: its callback may be waiting for mu
  }
  clock.Detach(mu, cv);
  lk.lock();
  return done();
}

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  FakeClock();

  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until,
                 std::optional<RealTimePoint> realLimit) const override;
  void Attach(std::mutex& mu, std::condition_variable& cv) override;
  void Detach(std::mutex& mu, std::condition_variable& cv) override;

  // Moves the time forward and wakes every attached waiter.
  void Advance(Duration d);
  // Blocks until n waiters sleep in WaitUntil since the last Advance, or until timeout
  // passes in real time; returns whether they did.
  bool BlockUntilWaiting(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable waitersChanged_;
  TimePoint now_;
  std::uint64_t epoch_ = 0;                      // bumped by Advance
  mutable std::vector<std::uint64_t> sleeping_;  // epoch of every current sleeper

  std::mutex attachMu_;  // held while waking attached waiters, and by Detach
  std::vector<std::pair<std::mutex*, std::condition_variable*>> attached_;
};

}  // namespace scheduler
