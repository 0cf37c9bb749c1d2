#include "opcda/access/com/call_thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace opcda::access::com {

struct CallThread::State {
  std::mutex mu;
  std::condition_variable_any cv;
  Job job;                     // waiting to start
  std::uint64_t started = 0;   // jobs taken by the thread
  std::uint64_t finished = 0;  // jobs returned
  bool overdue = false;        // the running job was given up on
  bool stopping = false;
  bool exited = false;
  Job last;
  std::thread thread;
};

namespace {

void RunGuarded(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
    // Jobs report through what they captured; an escaped exception must not end the thread.
  }
}

}  // namespace

CallThread::CallThread(Job enter, Job leave) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_, enter = std::move(enter), leave = std::move(leave)] {
    RunGuarded(enter);
    std::unique_lock lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [&] { return s->job || s->stopping; });
      if (s->job) {
        Job job = std::exchange(s->job, nullptr);
        ++s->started;
        lock.unlock();
        RunGuarded(job);
        job = nullptr;  // drop what the job held before reporting it done
        lock.lock();
        ++s->finished;
        s->overdue = false;
        s->cv.notify_all();
        continue;
      }
      break;
    }
    Job last = std::exchange(s->last, nullptr);
    lock.unlock();
    RunGuarded(last);
    last = nullptr;
    RunGuarded(leave);
    lock.lock();
    s->exited = true;
    s->cv.notify_all();
  });
}

CallThread::~CallThread() { Stop(nullptr, Duration::zero()); }

CallThread::Outcome CallThread::Run(Job job, TimePoint deadline, std::stop_token stop) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return Outcome::kStopped;
  if (s.job || s.started != s.finished) return Outcome::kBusy;
  s.job = std::move(job);
  const std::uint64_t ticket = s.started + 1;
  s.cv.notify_all();
  const bool ended =
      s.cv.wait_until(lock, stop, deadline, [&] { return s.finished >= ticket || s.stopping; });
  if (s.finished >= ticket) return Outcome::kDone;
  s.overdue = true;
  return ended ? Outcome::kStopped : Outcome::kTimedOut;
}

bool CallThread::Overdue() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  return s.overdue;
}

void CallThread::RequestStop(Job last) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopping || !s.thread.joinable()) return;
  s.stopping = true;
  s.last = std::move(last);
  s.cv.notify_all();
}

bool CallThread::Stop(Job last, Duration timeout) {
  RequestStop(std::move(last));
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.thread.joinable()) return s.exited;
  const bool ended = s.cv.wait_for(lock, timeout, [&] { return s.exited; });
  std::thread t = std::move(s.thread);
  lock.unlock();
  if (ended) {
    t.join();
  } else {
    // Last resort: a server call that never returns must not hang the caller.
    t.detach();
  }
  return ended;
}

}  // namespace opcda::access::com
