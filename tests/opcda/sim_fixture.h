// Helpers for tests against the simulation: log capture, a wait for a condition, and the
// number of threads of the process. Folders and files come from the test kit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "logger/logger.h"
#include "support/files.h"
#include "support/wait.h"

namespace opcda::testing {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Sends the default logger's records (debug and up) to a file of the test.
inline void CaptureLogs(const std::string& path) {
  logger::Config cfg;
  cfg.Level = logger::DebugLevel;
  cfg.Output = "file";
  cfg.OutputFile = path;
  logger::InitLogger(cfg);
}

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
