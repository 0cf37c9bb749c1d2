#include "driver/app/shutdown.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "logger/logger.h"
#include "platform/service.h"
#include "platform/stop_signals.h"

namespace driver {

namespace {

// Where the process is with respect to stop requests.
enum class Phase {
  Starting,   // nothing to stop in order yet: a request ends the process at once
  Accepting,  // the application exists: the first request is kept for its wait
  Stopping,   // the orderly shutdown runs: a further request gives it one more second
};

struct ShutdownState {
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Starting;
  std::string first;  // text of the request that began the shutdown
  bool forcing = false;
};

ShutdownState& shutdown() {
  static auto* s = new ShutdownState;  // still there when a late request arrives at exit
  return *s;
}

// Other threads may still be running: no static destruction, only the output flushed. The
// line said just before is written first, even while another thread holds the log's sink.
[[noreturn]] void ExitNow(int status) {
  logger::Flush();
  platform::EndProcessNow(status);
}

constexpr auto kForcedExitGrace = std::chrono::seconds(1);

void OnStopSignal(platform::StopSignal sig) {
  const std::string text = sig == platform::StopSignal::Interrupt ? "interrupt" : "terminated";
  auto& s = shutdown();
  std::unique_lock lk(s.mu);
  switch (s.phase) {
    case Phase::Starting:
      logger::Warnln("启动未完成, 收到信号, 退出:", text);
      ExitNow(0);
    case Phase::Accepting:
      if (s.first.empty()) s.first = text;
      s.cv.notify_all();
      return;
    case Phase::Stopping:
      if (s.forcing) return;
      s.forcing = true;
      // A quick shutdown still ends in order; a stuck one is cut short.
      if (!s.cv.wait_for(lk, kForcedExitGrace, [&] { return s.phase != Phase::Stopping; })) {
        logger::Errorln("关闭服务超时, 强制退出:", text);
        ExitNow(1);
      }
      s.forcing = false;
      return;
  }
}

}  // namespace

void AcceptShutdownSignals() {
  auto& s = shutdown();
  std::lock_guard lk(s.mu);
  if (s.phase == Phase::Starting) s.phase = Phase::Accepting;
}

void ShutdownDone() {
  {
    auto& s = shutdown();
    std::lock_guard lk(s.mu);
    s.phase = Phase::Accepting;
    s.first.clear();
    s.cv.notify_all();
  }
  platform::StopSignalWatcher::ShutdownDone();
}

void WatchShutdownSignals() { static platform::StopSignalWatcher watcher(OnStopSignal); }

std::string WaitForShutdownSignal() {
  WatchShutdownSignals();
  AcceptShutdownSignals();
  auto& s = shutdown();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.first.empty(); });
  s.phase = Phase::Stopping;
  return s.first;
}

}  // namespace driver
