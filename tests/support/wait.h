// Waiting for what another process does, which gives no notice.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Checks pred every `every` until it holds; false when the time is up first. A costly check
// (a whole log parsed) takes a longer period.
inline bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testing_support
