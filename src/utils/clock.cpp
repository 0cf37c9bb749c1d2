#include "utils/clock.h"

#include <algorithm>

namespace utils {

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 TimePoint until) const override {
    if (until == TimePoint::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, until);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  // Never destroyed: contexts and components that outlive main's statics still read it.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<Steady>());
  return *clock;
}

// Starts far from the epoch so that "time point minus interval" never underflows.
FakeClock::FakeClock() : now_(TimePoint() + std::chrono::hours(24)) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          TimePoint until) const {
  std::uint64_t epoch = 0;
  {
    std::lock_guard g(mu_);
    if (now_ >= until) return;
    epoch = epoch_;
    sleeping_.push_back(epoch);
  }
  waitersChanged_.notify_all();
  cv.wait(lk);
  std::lock_guard g(mu_);
  auto it = std::find(sleeping_.begin(), sleeping_.end(), epoch);
  if (it != sleeping_.end()) sleeping_.erase(it);
}

void FakeClock::Attach(std::mutex& mu, std::condition_variable& cv) {
  std::lock_guard g(attachMu_);
  attached_.emplace_back(&mu, &cv);
}

void FakeClock::Detach(std::mutex& mu, std::condition_variable& cv) {
  std::lock_guard g(attachMu_);
  auto it = std::find(attached_.begin(), attached_.end(), std::make_pair(&mu, &cv));
  if (it != attached_.end()) attached_.erase(it);  // one attachment per Detach
}

void FakeClock::Advance(Duration d) {
  std::lock_guard a(attachMu_);
  {
    std::lock_guard g(mu_);
    now_ += d;
    ++epoch_;
  }
  // Taking each waiter's mutex before notifying closes the gap between its check of the
  // time and its sleep.
  for (auto& [mu, cv] : attached_) {
    std::lock_guard w(*mu);
    cv->notify_all();
  }
}

bool FakeClock::BlockUntilWaiting(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return waitersChanged_.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::count(sleeping_.begin(), sleeping_.end(), epoch_)) >= n;
  });
}

}  // namespace utils
