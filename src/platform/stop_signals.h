// The operating system's requests to stop the process: SIGINT and SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break, console close, log-off and shut-down on Windows.
#pragma once

#include <functional>

namespace platform {

enum class StopSignal { Interrupt, Terminate };

using StopHandler = std::function<void(StopSignal)>;

// Takes the stop requests from the system and hands each to handler, on a thread of the
// watcher's own (POSIX) or the system's (Windows), one at a time. Construct first in main,
// before any other thread starts: on POSIX the signals are blocked in the calling thread,
// which every later thread inherits. One watcher per process.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(StopHandler handler);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Hands a stop request to the handler as if the system had sent it (a service stop).
  static void Raise(StopSignal s);

  // Lets a request that the system ends the process after (console close, log-off,
  // shut-down on Windows) return: the orderly shutdown is done.
  static void ShutdownDone();

 private:
  struct State;
  State* state_;
};

}  // namespace platform
