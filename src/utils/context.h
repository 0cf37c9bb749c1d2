// Request context: an immutable chain carrying cancellation, an optional deadline,
// outgoing gRPC metadata and logging values. Deriving never changes the parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// Keys are compared by address; declare one `static const ContextKey` per key.
struct ContextKey {
  const char* name;
};

inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineText = "context deadline exceeded";

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Derived contexts. The cancel function is idempotent and safe from any thread;
  // cancelling a parent cancels every child.
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  Context WithValue(const ContextKey* key, std::any value) const;
  // Appends one outgoing metadata pair (kept in order of addition).
  Context WithMetadata(std::string key, std::string value) const;

  // Cancelled, or past the deadline.
  bool Done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded" after.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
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

// Waits until `d` has passed or ctx is done, whichever comes first, without polling.
// Returns true when ctx is done.
bool WaitFor(const Context& ctx, Clock::duration d);
// Waits until ctx is done.
void WaitDone(const Context& ctx);

}  // namespace utils
