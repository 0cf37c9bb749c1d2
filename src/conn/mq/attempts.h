// Failed connection attempts of one outage, said at a falling rate, and the wait before the
// next one. Pure: the caller passes the time, so tests need no clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "utils/clock.h"

namespace mq {

class AttemptLog {
 public:
  // Every failed attempt is said during this first part of an outage, then one line this often.
  static constexpr std::chrono::seconds kEveryAttemptFor{60};
  static constexpr std::chrono::seconds kThenEvery{60};

  // Counts a failed attempt at now; true when it is to be said. Then Unsaid() is the number of
  // attempts not said since the last line that was.
  bool Failed(utils::TimePoint now) {
    if (attempts_++ == 0) first_ = now;
    const bool say = now - first_ < kEveryAttemptFor || !said_ || now - saidAt_ >= kThenEvery;
    if (!say) {
      ++unsaid_;
      return false;
    }
    lastUnsaid_ = unsaid_;
    unsaid_ = 0;
    saidAt_ = now;
    said_ = true;
    return true;
  }
  // The outage is over: the next failure starts a new one.
  void Connected() {
    attempts_ = unsaid_ = lastUnsaid_ = 0;
    said_ = false;
  }

  std::uint64_t Attempts() const { return attempts_; }
  std::uint64_t Unsaid() const { return lastUnsaid_; }

 private:
  utils::TimePoint first_{};   // of the first failed attempt
  utils::TimePoint saidAt_{};  // of the last line, when said_
  bool said_ = false;
  std::uint64_t attempts_ = 0;
  std::uint64_t unsaid_ = 0;
  std::uint64_t lastUnsaid_ = 0;
};

// The wait after a failed attempt that waited `delay`: doubled, at most `max`.
inline std::chrono::seconds NextRetry(std::chrono::seconds delay, std::chrono::seconds max) {
  return std::min(std::max(delay * 2, std::chrono::seconds(1)), max);
}

}  // namespace mq
