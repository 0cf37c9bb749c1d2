// The one time source of every timing rule. SteadyClock() serves production; FakeClock lets
// tests move time by hand and wait until the threads that wait on it have gone to sleep.
// A component takes a std::shared_ptr<Clock> (null: the steady clock) and waits through it, so
// that a test moves every timer of the component at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace utils {

// Times of every Clock: points and spans of the steady time base.
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Called with lk held on cv's mutex. Returns when Now() >= until or when cv is notified,
  // whichever comes first; may return early. A fake clock wakes the waiter only if cv is
  // attached (Attach, or ClockWaiter).
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         TimePoint until) const = 0;
  // A waiter's mutex and condition variable, so that moving a fake time can wake it. Never
  // called with mu held.
  virtual void Attach(std::mutex& /*mu*/, std::condition_variable& /*cv*/) {}
  virtual void Detach(std::mutex& /*mu*/, std::condition_variable& /*cv*/) {}
};

// The process-wide steady clock.
std::shared_ptr<Clock> SteadyClock();
// c, or the steady clock when c is null.
inline std::shared_ptr<Clock> OrSteady(std::shared_ptr<Clock> c) {
  return c ? std::move(c) : SteadyClock();
}

// The steady clock in nanoseconds, the time base of process-wide "when" figures (their slots
// belong to no component that could be given a clock).
inline std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps a waiter attached to a clock for its own lifetime.
class ClockWaiter {
 public:
  ClockWaiter(Clock& clock, std::mutex& mu, std::condition_variable& cv)
      : clock_(clock), mu_(mu), cv_(cv) {
    clock_.Attach(mu_, cv_);
  }
  ~ClockWaiter() { clock_.Detach(mu_, cv_); }
  ClockWaiter(const ClockWaiter&) = delete;
  ClockWaiter& operator=(const ClockWaiter&) = delete;

 private:
  Clock& clock_;
  std::mutex& mu_;
  std::condition_variable& cv_;
};

// Waits on cv (with lk held on its mutex, cv attached to the clock) until done() holds or the
// clock reaches `until`; returns done(). Whoever makes done() true notifies cv under the mutex.
template <class Pred>
bool WaitUntil(const Clock& clock, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               TimePoint until, Pred done) {
  while (!done()) {
    if (clock.Now() >= until) return done();
    clock.WaitUntil(lk, cv, until);
  }
  return true;
}

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  FakeClock();

  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 TimePoint until) const override;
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

}  // namespace utils
