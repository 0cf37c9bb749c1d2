// Request context: an immutable chain carrying cancellation, an optional deadline,
// outgoing gRPC metadata and logging values. Deriving never changes the parent. Deadlines are
// times of the root's clock.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace utils {

using CancelFunc = std::function<void()>;

// Keys are compared by address; declare one `static const ContextKey` per key.
struct ContextKey {
  const char* name;
};

inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineText = "context deadline exceeded";

class Context {
 public:
  // The background context: never cancelled, no deadline, no values, the steady clock.
  Context();
  static Context Background() { return Context(); }
  // A background context whose deadlines and waits run on clock (null: the steady clock).
  static Context Background(std::shared_ptr<Clock> clock);

  // Derived contexts. The cancel function is idempotent and safe from any thread;
  // cancelling a parent cancels every child.
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(TimePoint deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Duration timeout) const;
  Context WithValue(const ContextKey* key, std::any value) const;
  // Appends one outgoing metadata pair (kept in order of addition).
  Context WithMetadata(std::string key, std::string value) const;

  // Cancelled, or past the deadline.
  bool Done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded" after.
  Status Err() const;
  std::optional<TimePoint> Deadline() const;
  // The root's clock, which the deadline and WaitFor read.
  Clock& TimeSource() const;
  // Stops on cancellation (not on the deadline; use WaitFor or Done for that).
  std::stop_token StopToken() const;

  // The nearest value under key, or null.
  const std::any* Value(const ContextKey* key) const;
  template <class T>
  const T* ValueAs(const ContextKey* key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  // Outgoing metadata, oldest first.
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Waits until `d` has passed on ctx's clock or ctx is done, whichever comes first, without
// polling. Returns true when ctx is done.
bool WaitFor(const Context& ctx, Duration d);
// Waits until ctx is done.
void WaitDone(const Context& ctx);

// Waits until the clock reaches `until` or ctx is done; returns whether ctx is done.
bool SleepUntil(Clock& clock, const Context& ctx, TimePoint until);

// Waits on cv (with lk held on its mutex) until done() holds, the clock reaches `until` or
// ctx is done; returns done(). Whoever makes done() true notifies cv under the mutex.
template <class Pred>
bool WaitUntil(Clock& clock, const Context& ctx, std::unique_lock<std::mutex>& lk,
               std::condition_variable& cv, TimePoint until, Pred done) {
  // ctx's deadline ends the wait too when it is a time of the same clock.
  if (auto dl = ctx.Deadline(); dl && &ctx.TimeSource() == &clock && *dl < until) until = *dl;
  std::mutex& mu = *lk.mutex();
  lk.unlock();
  {
    // Attach and Detach never run under mu: moving a fake time takes the locks the other way.
    ClockWaiter attached(clock, mu, cv);
    // Registered without mu: a cancellation that is already there runs it at once.
    std::stop_callback onStop(ctx.StopToken(), [&mu, &cv] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    lk.lock();
    while (!done() && !ctx.Done() && clock.Now() < until) clock.WaitUntil(lk, cv, until);
    lk.unlock();  // before onStop goes: its callback may be waiting for mu
  }
  lk.lock();
  return done();
}

}  // namespace utils
