// Waiting for what another process does, which gives no notice.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Checks pred every 20 ms until it holds; false when the time is up first.
inline bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testing_support
