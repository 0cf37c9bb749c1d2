#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/stop_signals.h"

namespace platform {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex handlerMu;
StopHandler* current = nullptr;  // under handlerMu

void Deliver(StopSignal s) {
  // Held while the handler runs: the handler must not call Raise, and the destructor waits here
  // for a call in progress.
  std::lock_guard lk(handlerMu);
  if (current != nullptr) (*current)(s);
}

}  // namespace

struct StopSignalWatcher::State {
  StopHandler handler;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(StopHandler handler) : state_(new State) {
  state_->handler = std::move(handler);
  // A peer that closes a socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = StopSet();
  // Unblocked, the signals could take their default action and end the process instead of waiting
  // for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard lk(handlerMu);
    current = &state_->handler;
  }
  state_->thread = std::thread([s = state_] {
    sigset_t set = StopSet();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (s->stopping.load()) return;
      Deliver(sig == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate);
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  {
    std::lock_guard lk(handlerMu);
    current = nullptr;
  }
  // Set before the signal that wakes sigwait, so the thread leaves instead of treating that
  // SIGTERM as a request.
  state_->stopping.store(true);
  // The watcher waits in sigwait with SIGTERM blocked: the signal wakes it, it does not end it.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
  // The thread reads the state until it ends, so this must follow the join.
  delete state_;
}

void StopSignalWatcher::Raise(StopSignal s) { Deliver(s); }

void StopSignalWatcher::ShutdownDone() {}

}  // namespace platform
