// Helpers for tests against the simulation: a wait for a condition and the number of threads of
// the process. Folders, files and the log capture come from the test kit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace opcda::testing {

using testing_support::TempDir;
using testing_support::WriteFile;

// The simulation's steps take milliseconds: checked every 2 ms.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return testing_support::PollUntil(pred, timeout, std::chrono::milliseconds(2));
}

// Threads of this process (Linux).
inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace opcda::testing
