#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/stop_signals.h"

namespace platform {

namespace {

struct Shared {
  std::mutex mu;  // held while a request is handed over: one at a time
  StopHandler* handler = nullptr;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // the orderly shutdown finished
};

Shared& shared() {
  static auto* s = new Shared;  // still there when a late event arrives at exit
  return *s;
}

void Deliver(StopSignal sig) {
  auto& s = shared();
  std::lock_guard lk(s.mu);
  if (s.handler != nullptr) (*s.handler)(sig);
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  bool ending = false;
  StopSignal sig = StopSignal::Interrupt;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = StopSignal::Terminate;
      ending = true;
      break;
    default:
      return FALSE;
  }
  Deliver(sig);
  // The system ends the process as soon as this returns: hold it until shutdown is done.
  if (ending) {
    auto& s = shared();
    std::unique_lock lk(s.doneMu);
    s.doneCv.wait(lk, [&] { return s.done; });
  }
  return TRUE;
}

}  // namespace

struct StopSignalWatcher::State {
  StopHandler handler;
};

StopSignalWatcher::StopSignalWatcher(StopHandler handler) : state_(new State) {
  state_->handler = std::move(handler);
  {
    auto& s = shared();
    std::lock_guard lk(s.mu);
    s.handler = &state_->handler;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignalWatcher::~StopSignalWatcher() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    auto& s = shared();
    std::lock_guard lk(s.mu);
    s.handler = nullptr;
  }
  delete state_;
}

void StopSignalWatcher::Raise(StopSignal s) { Deliver(s); }

void StopSignalWatcher::ShutdownDone() {
  auto& s = shared();
  std::lock_guard lk(s.doneMu);
  s.done = true;
  s.doneCv.notify_all();
}

}  // namespace platform
