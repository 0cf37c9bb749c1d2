#include "utils/context.h"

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
  std::shared_ptr<CancelState> cancel;  // nearest cancellation state (may be null)
  std::optional<TimePoint> deadline;    // effective: the earliest in the chain
  std::shared_ptr<Clock> rootClock;     // set on a root made with a clock
  Clock* clock = nullptr;               // the root's; the parent chain keeps it alive
  const ContextKey* key = nullptr;
  std::any value;
  bool hasMetadata = false;
  std::pair<std::string, std::string> metadata;
};

Context::Context() {
  auto n = std::make_shared<Node>();
  n->clock = SteadyClock().get();  // a static: lives as long as every context
  node_ = std::move(n);
}

Context Context::Background(std::shared_ptr<Clock> clock) {
  auto n = std::make_shared<Node>();
  n->rootClock = OrSteady(std::move(clock));
  n->clock = n->rootClock.get();
  return Context(std::move(n));
}

namespace {

std::shared_ptr<Context::Node> Child(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->cancel = parent->cancel;
  n->deadline = parent->deadline;
  n->clock = parent->clock;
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

std::pair<Context, CancelFunc> Context::WithDeadline(TimePoint deadline) const {
  auto [ctx, cancel] = WithCancel();
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Duration timeout) const {
  return WithDeadline(node_->clock->Now() + timeout);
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
  if (node_->cancel && node_->cancel->source.stop_requested()) return Error(kCanceledText);
  if (node_->deadline && node_->clock->Now() >= *node_->deadline) return Error(kDeadlineText);
  return std::nullopt;
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

Clock& Context::TimeSource() const { return *node_->clock; }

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

bool WaitFor(const Context& ctx, Duration d) {
  Clock& clock = ctx.TimeSource();
  const TimePoint now = clock.Now();
  // A span past the end of time waits for ctx alone.
  const TimePoint until = d >= TimePoint::max() - now ? TimePoint::max() : now + d;
  return SleepUntil(clock, ctx, until);
}

bool SleepUntil(Clock& clock, const Context& ctx, TimePoint until) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  WaitUntil(clock, ctx, lk, cv, until, [] { return false; });
  return ctx.Done();
}

void WaitDone(const Context& ctx) {
  // Waits in steps of a day, since adding a huge duration to the current time would overflow. For
  // a context with neither cancellation nor deadline this does not return.
  while (!WaitFor(ctx, std::chrono::hours(24))) {
  }
}

}  // namespace utils
