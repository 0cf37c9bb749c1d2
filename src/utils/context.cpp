/*
 * Implements contexts as immutable nodes linked to their parents. A derived node copies the
 * nearest cancellation state and the effective deadline, so Err and Deadline look at one node,
 * while values and metadata are found by walking up the chain. Cancellation travels down through
 * stop callbacks; a deadline triggers nothing by itself and is noticed when Err compares it with
 * the clock or WaitFor times out.
 */
#include "utils/context.h"

#include <condition_variable>
#include <mutex>

namespace utils {

namespace {

struct CancelState {
  std::stop_source source;
  // Links this state to the parent's token; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;        // nearest cancellation state (may be null)
  std::optional<Clock::time_point> deadline;  // effective: the earliest in the chain
  const ContextKey* key = nullptr;
  std::any value;
  bool hasMetadata = false;
  std::pair<std::string, std::string> metadata;
};

Context::Context() : node_(std::make_shared<const Node>()) {}

namespace {

std::shared_ptr<Context::Node> Child(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->cancel = parent->cancel;
  n->deadline = parent->deadline;
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto n = Child(node_);
  auto state = std::make_shared<CancelState>();
  if (node_->cancel) {
    // The callback is stored inside the state it refers to, so a shared pointer here would form a
    // cycle and the state would never be freed. If the parent is already cancelled, emplace runs
    // the callback at once and the child starts out cancelled.
    std::weak_ptr<CancelState> weak = state;
    state->link.emplace(node_->cancel->source.get_token(), std::function<void()>([weak] {
                          if (auto s = weak.lock()) s->source.request_stop();
                        }));
  }
  n->cancel = state;
  // Holds the state itself, so it can still be called after the contexts are gone.
  CancelFunc cancel = [state] { state->source.request_stop(); };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  // Writing through the cast is allowed because Child created the node non-const and nobody else
  // has seen it yet.
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  // A child can only shorten the deadline: under a parent with 5 seconds left, asking for 10 keeps
  // the 5.
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(const ContextKey* key, std::any value) const {
  auto n = Child(node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithMetadata(std::string key, std::string value) const {
  auto n = Child(node_);
  n->hasMetadata = true;
  n->metadata = {std::move(key), std::move(value)};
  return Context(std::move(n));
}

bool Context::Done() const { return Err().has_value(); }

Status Context::Err() const {
  // Checked before the deadline, so a context that is both cancelled and expired reports
  // cancellation.
  if (node_->cancel && node_->cancel->source.stop_requested()) return Error(kCanceledText);
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error(kDeadlineText);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::stop_token Context::StopToken() const {
  // A default token never signals a stop, which suits a context nobody can cancel.
  return node_->cancel ? node_->cancel->source.get_token() : std::stop_token();
}

const std::any* Context::Value(const ContextKey* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The pointer leads into the node, so it is valid only while some context keeps that node
    // alive.
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Context::Metadata() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->hasMetadata) out.push_back(n->metadata);
  }
  // The walk meets the newest pair first; reversing it gives a, b for a added before b.
  return {out.rbegin(), out.rend()};
}

bool WaitFor(const Context& ctx, Clock::duration d) {
  auto until = Clock::now() + d;
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only a stop request or the time limit
  // ends the wait, not a spurious wakeup.
  cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
  return ctx.Done();
}

void WaitDone(const Context& ctx) {
  // Waits in steps of a day, since adding a huge duration to the current time would overflow. For
  // a context with neither cancellation nor deadline this does not return.
  while (!WaitFor(ctx, std::chrono::hours(24))) {
  }
}

}  // namespace utils
