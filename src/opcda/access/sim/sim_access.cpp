#include "opcda/access/sim/sim_access.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "logger/logger.h"
#include "opcda/access/backends.h"
#include "opcda/access/browse.h"
#include "opcda/access/write_value.h"
#include "utils/strings.h"

namespace opcda::access::sim {

// Runtime state of one simulated item, kept by its id. A range's items are alike but for their
// ids, so they share one definition (its id left empty): a million items are a million of these.
struct ItemRt {
  static constexpr std::int64_t kNotWritten = std::numeric_limits<std::int64_t>::min();
  std::shared_ptr<const ItemDef> def;
  Variant current;
  utils::TimePoint start;                  // generator steps count from here
  std::int64_t writtenStep = kNotWritten;  // a write holds until the generator's next step
  std::uint64_t idHash = 0;                // seeds the random generator
};

namespace {

constexpr std::size_t kReadStartsKept = 1000;

using utils::EqualFold;

// Lets a CLSID match with or without its braces; a brace at one end only is left alone.
std::string_view StripBraces(std::string_view s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

// Scrambles the bits so that neighbouring seeds give unrelated numbers, yet the same seed gives
// the same one. The unsigned overflow is intended.
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

struct ServerRt {
  ServerDef def;  // items live in `items`
  std::uint64_t incarnation = 0;
  bool removed = false;
  // The incarnation while the server runs and is in the file, else 0; set with the world
  // locked, read without it, so that IsConnected never waits for a read in progress.
  std::atomic<std::uint64_t> liveIncarnation{0};
  std::unordered_map<std::string, ItemRt> items;
  std::uint64_t itemsVersion = 0;  // changes whenever `items` is replaced
  std::deque<utils::TimePoint> readStarts;
  std::unordered_map<std::string, std::uint64_t> reports;  // items' subscription reports
  // Raised by Open, lowered once by the connection's Close.
  std::size_t openConnections = 0;

  // The empty checks keep a definition without a ProgID or CLSID from matching an empty server
  // name.
  bool AnswersTo(std::string_view server) const {
    return (!def.progId.empty() && EqualFold(def.progId, server)) ||
           (!def.clsid.empty() && EqualFold(StripBraces(def.clsid), StripBraces(server)));
  }
  // A definition without a host answers on every node.
  bool AnswersOn(std::string_view node) const {
    return def.host.empty() || EqualFold(def.host, node);
  }
};

struct World {
  explicit World(std::shared_ptr<utils::Clock> c) : clock(utils::OrSteady(std::move(c))) {}

  // Time of generator steps, read stamps of the tests and the delays of the file.
  const std::shared_ptr<utils::Clock> clock;
  mutable std::mutex mu;  // never held while sleeping
  std::vector<std::shared_ptr<ServerRt>> servers;
  std::uint64_t nextIncarnation = 1;
  std::uint64_t opensStarted = 0;
  std::size_t closing = 0;  // connections in Close now, and the most at once
  std::size_t peakClosing = 0;
  std::size_t statusWaiting = 0;  // IsConnected callers held by statusHangs
  std::size_t statusRunOut = 0;   // ... that were let go by the limit

  // A delay of the file on the simulation's clock; true when ctx ended it.
  bool Sleep(const utils::Context& ctx, utils::Duration d) const {
    return utils::SleepUntil(*clock, ctx, clock->Now() + d);
  }

  // Goes by name alone and ignores the host, so the first match wins. Call with the world locked.
  std::shared_ptr<ServerRt> Find(std::string_view server) const {
    for (const auto& s : servers) {
      if (s->AnswersTo(server)) return s;
    }
    return nullptr;
  }

  void Apply(SimFile file) {
    const auto now = clock->Now();
    std::vector<std::shared_ptr<ServerRt>> next;
    for (auto& def : file.servers) {
      const std::string ident = ServerIdentity(def);
      std::shared_ptr<ServerRt> srv;
      for (auto& old : servers) {
        if (old && ServerIdentity(old->def) == ident) {
          srv = std::move(old);
          break;
        }
      }
      std::vector<ItemDef> items = std::move(def.items);
      def.items.clear();
      if (!srv) {
        srv = std::make_shared<ServerRt>();
        srv->incarnation = nextIncarnation++;
      } else if (!srv->def.running && def.running) {
        // A restarted server: connections made before the stop stay broken.
        srv->incarnation = nextIncarnation++;
      }
      srv->def = std::move(def);
      std::unordered_map<std::string, ItemRt> rts;
      rts.reserve(items.size());
      std::shared_ptr<const ItemDef> shared;  // the last definition made, for the next alike
      for (auto& it : items) {
        std::string id = std::move(it.id);
        it.id.clear();
        auto old = srv->items.find(id);
        if (old != srv->items.end() && *old->second.def == it) {
          rts.emplace(std::move(id), std::move(old->second));  // keeps written values
          continue;
        }
        if (!shared || !(*shared == it)) shared = std::make_shared<const ItemDef>(std::move(it));
        const std::uint64_t hash = std::hash<std::string>{}(id);
        rts.emplace(std::move(id), ItemRt{shared, shared->value, now, ItemRt::kNotWritten, hash});
      }
      items = {};  // before the old items go: one copy of the definitions at a time
      srv->items = std::move(rts);
      ++srv->itemsVersion;
      next.push_back(std::move(srv));
    }
    for (auto& old : servers) {
      if (old) {
        old->removed = true;
        old->liveIncarnation.store(0);
      }
    }
    for (auto& srv : next) srv->liveIncarnation.store(srv->def.running ? srv->incarnation : 0);
    servers = std::move(next);
  }
};

namespace {

std::int64_t StepOf(const ItemRt& it, const Generator& g, utils::TimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - it.start).count();
  return ms / g.stepMs;
}

// Depends only on the item, the generator and step n, so all reads within one step agree. For a
// ramp from 0 to 100 with periodS 6 and stepMs 500, step 3 is t = 1.5 s, a quarter of the period,
// giving 25.
double GeneratorValue(const ItemRt& it, const Generator& g, std::int64_t n) {
  const double t = static_cast<double>(n) * static_cast<double>(g.stepMs) / 1000.0;
  const double span = g.max - g.min;
  switch (g.kind) {
    case GeneratorKind::Ramp: {
      const double f = std::fmod(t, g.periodS) / g.periodS;
      return g.min + span * f;
    }
    case GeneratorKind::Sine:
      // Starts halfway up the range: from 0 to 10 with periodS 4 it gives 5 at 0 s, 10 at 1 s and
      // 0 at 3 s.
      return g.min + span * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * t / g.periodS));
    case GeneratorKind::Random: {
      const std::uint64_t seed = it.idHash ^ static_cast<std::uint64_t>(n);
      // Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 up to but
      // not including 1.
      const double u = static_cast<double>(SplitMix(seed) >> 11) * 0x1.0p-53;
      return g.min + span * u;
    }
    case GeneratorKind::Counter: {
      const double v = static_cast<double>(n) * g.step;
      // Adding one step to the span keeps max in the cycle: min 0, max 3, step 1 gives 0, 1, 2, 3,
      // 0. Without a range above min the counter never wraps.
      if (g.max > g.min) return g.min + std::fmod(v, span + g.step);
      return g.min + v;
    }
    case GeneratorKind::Toggle:
      return (n % 2) == 1 ? 1.0 : 0.0;
    case GeneratorKind::Constant:
      break;
  }
  return 0;
}

// The VARIANT a read sees now. Called with the world locked.
Variant ReadValue(ItemRt& it, utils::TimePoint now) {
  const auto& g = it.def->generator;
  if (!g || g->kind == GeneratorKind::Constant) return it.current;
  const std::int64_t n = StepOf(it, *g, now);
  if (it.writtenStep == n) return it.current;
  it.writtenStep = ItemRt::kNotWritten;
  auto v = Coerce(Variant{VarType::R8, GeneratorValue(it, *g, n)}, it.def->type);
  // A generator that leaves the item's range reads as an error value (null to the driver).
  return v ? *v : Variant{VarType::Error, std::int64_t{0}};
}

const char* const kUnknownItem = "0xC0040007 unknown item ID";
constexpr std::chrono::seconds kWriteWait{10};
const char* const kAddFails = "0xC0040008 simulated add failure";
const char* const kReadFails = "0x80004005 simulated read failure";
const char* const kBrowseFails = "0x80004001 not implemented: the server cannot be browsed";
// Buckets of a server's item table browsed per hold of the world.
constexpr std::size_t kBrowseChunk = 4096;
constexpr int kBrowseRestarts = 3;

class SimConnection : public Connection {
 public:
  SimConnection(std::shared_ptr<World> world, std::shared_ptr<ServerRt> srv)
      : world_(std::move(world)),
        srv_(std::move(srv)),
        incarnation_(srv_->incarnation),
        opened_(world_->clock->Now()) {}
  ~SimConnection() override { Close(); }

  utils::Status AddItems(const std::vector<std::string>& itemIds) override {
    std::lock_guard op(opMu_);
    if (closed_) return utils::Error("connection is closed");
    std::lock_guard lock(world_->mu);
    if (!AliveLocked()) return utils::Error("server is not running");
    std::vector<std::string> errors;
    for (const auto& id : itemIds) {
      if (readSet_.count(id) != 0) continue;
      if (const char* why = AddFailure(id)) {
        errors.push_back(AddTagError(id, why).Text());
        continue;
      }
      writeOnly_.erase(id);
      readItems_.push_back(id);
      readSet_.insert(readItems_.back());
    }
    if (errors.empty()) return {};
    return utils::Error(fmt::format("{}", fmt::join(errors, "; ")));
  }

  std::vector<std::string> ReadIds() override {
    std::lock_guard op(opMu_);
    return {readItems_.begin(), readItems_.end()};
  }

  void ReadInto(const utils::Context& ctx, ReadStates& out) override {
    // The states of the last read are reused as they are (fill sets every field of each);
    // only a read that gives nothing empties them.
    if (!fill(ctx, out)) out.clear();
  }

  utils::Status Write(const std::string& itemId, const utils::Any& value) override {
    auto v = FromAny(value);
    if (!v) return v.error();
    // Behind a hung read a write gives up as the COM backend's does.
    std::unique_lock op(opMu_, std::defer_lock);
    if (!op.try_lock_for(kWriteWait)) {
      return utils::Error("OPC server not responding: an earlier call has not returned");
    }
    if (closed_) return utils::Error("connection is closed");
    std::lock_guard lock(world_->mu);
    if (!AliveLocked()) return utils::Error("server is not running");
    const bool inGroup = writeOnly_.count(itemId) != 0 || readSet_.count(itemId) != 0;
    if (!inGroup) {
      if (const char* why = AddFailure(itemId)) return AddTagError(itemId, why);
      writeOnly_.insert(itemId);
    }
    auto it = srv_->items.find(itemId);
    if (it == srv_->items.end()) return utils::Error(fmt::format("{}: {}", itemId, kUnknownItem));
    ItemRt& rt = it->second;
    if (!rt.def->writable) {
      return utils::Error(fmt::format("0xC0040006 item {} is not writable", itemId));
    }
    // The driver's conversion to the item's type first, then the server's own, as a server
    // would store it (the same kind by then, but for an item of a kind we do not convert to).
    auto converted = ConvertForWrite(value, rt.def->type);
    if (!converted) {
      return utils::Error::Wrap(fmt::format("failed to write tag {}: ", itemId), converted.error());
    }
    auto stored = Coerce(*converted, rt.def->type);
    if (!stored) return utils::Error(fmt::format("{}: {}", itemId, stored.error().Text()));
    rt.current = *stored;
    if (rt.def->generator) rt.writtenStep = StepOf(rt, *rt.def->generator, world_->clock->Now());
    return {};
  }

  utils::Result<BrowseResult> Browse(const utils::Context& ctx,
                                     const BrowseRequest& request) override {
    if (auto bad = CheckBrowseRequest(request)) return *bad;
    std::optional<TreeBuilder> tree;
    std::size_t bucket = 0;
    std::uint64_t version = 0;
    int restarts = 0;
    while (true) {
      if (ctx.Done()) return utils::Error("browse abandoned: the request ended");
      // The world, and with it the connection's reads, is held for one chunk at a time.
      std::lock_guard lock(world_->mu);
      if (!AliveLocked()) return utils::Error("server is not running");
      if (srv_->def.browseFails) return utils::Error(kBrowseFails);
      if (!tree || version != srv_->itemsVersion) {
        // The file changed between chunks: its items are browsed afresh.
        if (tree && ++restarts > kBrowseRestarts) {
          return utils::Error("the address space kept changing during the browse");
        }
        tree.emplace(request);
        bucket = 0;
        version = srv_->itemsVersion;
      }
      const auto& items = srv_->items;
      const std::size_t end = std::min(items.bucket_count(), bucket + kBrowseChunk);
      for (; bucket < end; ++bucket) {
        for (auto it = items.begin(bucket); it != items.end(bucket); ++it) {
          if (!tree->Under(it->first)) continue;
          const ItemDef& def = *it->second.def;
          BrowseItem item{it->first, {}, VarTypeName(def.type), true, def.writable, {}, {}};
          if (def.text.text) {
            item.units = def.text.text->units;
            item.description = def.text.text->description;
          }
          tree->Add(std::move(item));
        }
      }
      if (bucket >= items.bucket_count()) break;
    }
    if (!tree->FoundPath()) return UnknownBranch(request.path, tree->PathIsItem());
    return tree->Finish();
  }

  utils::Status Subscribe(const SubscribeOptions& options) override {
    if (!options.onChange) return utils::Error("a subscription needs a callback");
    {
      std::lock_guard op(opMu_);
      if (closed_) return utils::Error("connection is closed");
      std::lock_guard lock(world_->mu);
      if (!AliveLocked()) return utils::Error("server is not running");
    }
    std::lock_guard one(subscribeMu_);
    {
      std::lock_guard lk(subMu_);
      if (subscriber_.joinable()) return utils::Error("the group is already subscribed");
      subOptions_ = options;
      if (subOptions_.updateRate <= std::chrono::milliseconds(0)) {
        subOptions_.updateRate = std::chrono::milliseconds(1000);
      }
    }
    refreshAsked_ = true;  // the first report is of every item
    report();
    std::lock_guard lk(subMu_);
    if (closed_) return utils::Error("connection is closed");
    try {
      subscriber_ = std::thread([this] { subscription(); });
    } catch (const std::system_error& e) {
      return utils::Error(fmt::format("cannot start the reports: {}", e.what()));
    }
    return {};
  }

  utils::Status Refresh() override {
    if (closed_) return utils::Error("connection is closed");
    {
      std::lock_guard lk(subMu_);
      if (!subscriber_.joinable()) return utils::Error("the group is not subscribed");
      refreshAsked_ = true;
    }
    subCv_.notify_all();
    return {};
  }

  bool IsConnected() override {
    if (statusHangs()) {
      // As the real backends' status call to a hung server: no answer until the close or the
      // status limit.
      const auto until = world_->clock->Now() + kStatusLimit;
      {
        std::lock_guard lock(world_->mu);
        ++world_->statusWaiting;
      }
      while (!closed_ && statusHangs() && world_->clock->Now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const bool runOut = !closed_ && world_->clock->Now() >= until;
      std::lock_guard lock(world_->mu);
      --world_->statusWaiting;
      if (runOut) ++world_->statusRunOut;
      return false;
    }
    return !closed_ && srv_->liveIncarnation.load() == incarnation_;
  }

  void Close() override {
    {
      std::lock_guard one(subscribeMu_);
      {
        std::lock_guard lk(subMu_);
        closed_ = true;  // no subscription starts after this
      }
      stopSubscription();
    }
    std::lock_guard op(opMu_);
    if (closedDone_) return;
    closedDone_ = true;
    readSet_.clear();
    readItems_.clear();
    writeOnly_.clear();
    std::int64_t delayMs = 0;
    {
      std::lock_guard lock(world_->mu);
      --srv_->openConnections;
      delayMs = srv_->def.closeDelayMs;
      world_->peakClosing = std::max(world_->peakClosing, ++world_->closing);
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard lock(world_->mu);
    --world_->closing;
  }

 private:
  // One read into out, resized to the items read; false when nothing was read.
  bool fill(const utils::Context& ctx, ReadStates& out) {
    std::lock_guard op(opMu_);
    if (closed_ || ctx.Done()) return false;
    std::int64_t delayMs = 0;
    {
      std::lock_guard lock(world_->mu);
      auto& starts = srv_->readStarts;
      starts.push_back(world_->clock->Now());
      if (starts.size() > kReadStartsKept) starts.pop_front();
      if (!AliveLocked()) return false;
      delayMs = srv_->def.readDelayMs;
    }
    if (delayMs > 0 && world_->Sleep(ctx, std::chrono::milliseconds(delayMs))) return false;
    if (!hangWhileAsked(ctx)) return false;
    std::lock_guard lock(world_->mu);
    if (!AliveLocked()) return false;
    const auto now = world_->clock->Now();
    const bool waiting = now - opened_ < std::chrono::milliseconds(srv_->def.initialDataMs);
    const utils::DateTime stamp{
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
    resolveLocked();
    out.resize(readItems_.size());
    // Item by item, with the results a group read gives: a failing item is that item's error.
    for (std::size_t i = 0; i < readItems_.size(); ++i) {
      stateOf(resolved_[i], now, waiting, stamp, out[i]);
    }
    return true;
  }

  // World locked.
  void resolveLocked() {
    // Items are looked up once per file version, not on every read.
    if (resolvedVersion_ != srv_->itemsVersion || resolved_.size() != readItems_.size()) {
      resolved_.clear();
      resolved_.reserve(readItems_.size());
      for (const auto& id : readItems_) {
        auto it = srv_->items.find(id);
        resolved_.push_back(it == srv_->items.end() ? nullptr : &it->second);
      }
      resolvedVersion_ = srv_->itemsVersion;
    }
  }

  static void stateOf(ItemRt* rt, utils::TimePoint now, bool waiting, const utils::DateTime& stamp,
                      ItemState& state) {
    state.timestamp = stamp;
    if (waiting && rt != nullptr) {
      // Never updated yet: a zero FILETIME, which is no time.
      state.value = utils::Any();
      state.quality = kQualityWaitingForInitialData;
      state.timestamp.reset();
      state.error.clear();
    } else if (rt == nullptr) {
      state.value = utils::Any();
      state.quality = 0;
      state.error = kUnknownItem;  // gone from the file since it was added
    } else if (rt->def->readFails) {
      state.value = utils::Any();
      state.quality = 0;
      state.error = kReadFails;
    } else {
      state.value = ToAny(ReadValue(*rt, now));
      state.quality = rt->def->quality;
      state.error.clear();
    }
  }

  static double NumberOf(const utils::Any& v) {
    if (v.IsSigned()) return static_cast<double>(v.SignedValue());
    if (v.IsInteger()) return static_cast<double>(v.UnsignedValue());
    if (const auto* f = v.As<float>()) return *f;
    if (const auto* d = v.As<double>()) return *d;
    return 0;
  }

  // Whether `now` is to be reported after `was`: a value or quality that changed, a number
  // only beyond the deadband of its generator's range (no range: any change).
  bool changed(const ItemRt* rt, const ItemState& was, const ItemState& now) const {
    if (was.quality != now.quality || was.error != now.error) return true;
    if (was.value == now.value) return false;
    const double band = subOptions_.deadbandPercent;
    if (band <= 0 || rt == nullptr || !rt->def->generator || !was.value.IsNumber() ||
        !now.value.IsNumber()) {
      return true;
    }
    const double range = rt->def->generator->max - rt->def->generator->min;
    return std::abs(NumberOf(now.value) - NumberOf(was.value)) > band / 100.0 * std::abs(range);
  }

  // One report of the subscription: the changed items, or every item when a refresh asked.
  void report() {
    std::vector<ItemChange> changes;
    {
      std::lock_guard op(opMu_);
      if (closed_) return;
      std::lock_guard lock(world_->mu);
      // A server that is gone reports nothing; the status check notices it.
      if (!AliveLocked()) return;
      const bool full = refreshAsked_.exchange(false);
      if (srv_->def.reportsSilent && !full) return;
      resolveLocked();
      const auto now = world_->clock->Now();
      const bool waiting = now - opened_ < std::chrono::milliseconds(srv_->def.initialDataMs);
      const utils::DateTime stamp{
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
      if (reported_.size() < readItems_.size()) reported_.resize(readItems_.size());
      ItemState state;
      for (std::size_t i = 0; i < readItems_.size(); ++i) {
        stateOf(resolved_[i], now, waiting, stamp, state);
        auto& last = reported_[i];
        if (!full && last && !changed(resolved_[i], *last, state)) continue;
        last = state;
        ++srv_->reports[readItems_[i]];
        changes.push_back(ItemChange{i, state});
      }
    }
    if (!changes.empty()) subOptions_.onChange(changes);
  }

  // The reporter thread: a report each update period, or at once when a refresh asks.
  void subscription() {
    utils::Clock& clock = *world_->clock;
    std::unique_lock lk(subMu_);
    utils::ClockWaiter attached(clock, subMu_, subCv_);
    while (!subStop_) {
      utils::WaitUntil(clock, lk, subCv_, clock.Now() + subOptions_.updateRate,
                       [this] { return subStop_ || refreshAsked_.load(); });
      if (subStop_) return;
      lk.unlock();
      report();
      lk.lock();
    }
  }

  // Ends the reports, waiting for one in progress. Not with opMu_ held: a report takes it.
  void stopSubscription() {
    std::thread t;
    {
      std::lock_guard lk(subMu_);
      t = std::move(subscriber_);
      subStop_ = true;
    }
    subCv_.notify_all();
    if (t.joinable()) t.join();
  }

  // While the server hangs its reads: waits until ctx ends (false) or the hang is lifted.
  bool hangWhileAsked(const utils::Context& ctx) {
    while (true) {
      {
        std::lock_guard lock(world_->mu);
        if (!srv_->def.readHangs) return true;
      }
      if (world_->Sleep(ctx, std::chrono::milliseconds(20))) return false;
    }
  }

  bool statusHangs() const {
    std::lock_guard lock(world_->mu);
    return srv_->def.statusHangs;
  }

  static constexpr std::chrono::seconds kStatusLimit{3};

  // World locked.
  bool AliveLocked() const {
    return !closed_ && !srv_->removed && srv_->def.running && srv_->incarnation == incarnation_;
  }
  const char* AddFailure(const std::string& id) const {
    auto it = srv_->items.find(id);
    if (it == srv_->items.end()) return kUnknownItem;
    if (it->second.def->addFails) return kAddFails;
    return nullptr;
  }

  const std::shared_ptr<World> world_;
  const std::shared_ptr<ServerRt> srv_;
  const std::uint64_t incarnation_;
  const utils::TimePoint opened_;

  std::timed_mutex opMu_;  // AddItems, ReadAll, Write and Close one at a time
  std::atomic<bool> closed_{false};
  // The ids in the order added; a deque, so that readSet_'s views stay valid as it grows.
  std::deque<std::string> readItems_;
  std::unordered_set<std::string_view> readSet_;  // the same ids, for lookups in large groups
  // readItems_' runtime items (null: gone from the file) as of the server's itemsVersion.
  std::vector<ItemRt*> resolved_;
  // A version no server starts with, so the first read resolves its items.
  std::uint64_t resolvedVersion_ = ~std::uint64_t{0};
  std::unordered_set<std::string> writeOnly_;

  // The subscription: its options and thread (under subMu_), and what each read position last
  // reported (report's, under opMu_).
  std::mutex subscribeMu_;  // one Subscribe or Close at a time
  std::mutex subMu_;
  std::condition_variable subCv_;
  bool subStop_ = false;
  SubscribeOptions subOptions_;
  std::atomic<bool> refreshAsked_{false};
  std::vector<std::optional<ItemState>> reported_;
  bool closedDone_ = false;
  std::thread subscriber_;  // joined by Close, which the destructor calls
};

}  // namespace

// An unreadable or missing file gives the default stamp, so its disappearance is noticed as a
// change once, not on each poll.
SimAccess::FileStamp SimAccess::StampOf(const std::string& path) {
  std::error_code ec;
  FileStamp s;
  s.mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  s.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  s.exists = true;
  return s;
}

SimAccess::SimAccess(std::string path, std::chrono::milliseconds poll,
                     std::shared_ptr<utils::Clock> clock)
    : path_(std::move(path)), poll_(poll), world_(std::make_shared<World>(std::move(clock))) {}

SimAccess::~SimAccess() = default;

utils::Result<std::shared_ptr<SimAccess>> SimAccess::New(std::string path,
                                                         std::chrono::milliseconds poll,
                                                         std::shared_ptr<utils::Clock> clock) {
  std::shared_ptr<SimAccess> a(new SimAccess(std::move(path), poll, std::move(clock)));
  a->lastStamp_ = StampOf(a->path_);
  auto file = LoadSimFile(a->path_);
  if (!file) return file.error();
  {
    std::lock_guard lock(a->world_->mu);
    a->world_->Apply(std::move(file).value());
  }
  a->watcher_ = std::jthread([raw = a.get()](const std::stop_token& st) { raw->Watch(st); });
  return a;
}

void SimAccess::Watch(const std::stop_token& stop) {
  while (true) {
    {
      std::unique_lock lock(watchMu_);
      watchCv_.wait_for(lock, stop, poll_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    const FileStamp now = StampOf(path_);  // the watcher alone touches lastStamp_
    if (now == lastStamp_) continue;
    lastStamp_ = now;
    (void)Reload();
  }
}

utils::Status SimAccess::Reload() {
  // Held from loading to applying, so that of two concurrent reloads the one that read the older
  // file cannot be applied last. The file is parsed without the world's lock, and reads go on
  // meanwhile.
  std::lock_guard one(reloadMu_);
  auto file = LoadSimFile(path_);
  utils::Status err;
  if (file) {
    std::lock_guard lock(world_->mu);
    world_->Apply(std::move(file).value());
  } else {
    err = file.error();
    logger::Default()->Errorf("{}; the previous simulation stays in force", err->Text());
  }
  {
    std::lock_guard lock(statusMu_);
    // Failed reloads count as well, so WaitReloads also wakes for a bad file. A good one clears
    // the last error.
    ++reloads_;
    lastError_ = err;
  }
  statusCv_.notify_all();
  return err;
}

std::uint64_t SimAccess::Reloads() const {
  std::lock_guard lock(statusMu_);
  return reloads_;
}

// Returns the count on timeout too, so compare it with above: with above 2, a result of 2 means
// that no further reload finished in time.
std::uint64_t SimAccess::WaitReloads(std::uint64_t above, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(statusMu_);
  statusCv_.wait_for(lock, timeout, [&] { return reloads_ > above; });
  return reloads_;
}

utils::Status SimAccess::LastError() const {
  std::lock_guard lock(statusMu_);
  return lastError_;
}

utils::Result<std::shared_ptr<Connection>> SimAccess::Open(
    const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
    const std::vector<std::string>& itemIds) {
  static const std::vector<std::string> kLocal{""};
  {
    std::lock_guard lock(world_->mu);
    ++world_->opensStarted;
  }
  std::vector<std::string> reasons;
  for (const auto& node : nodes.empty() ? kLocal : nodes) {
    if (ctx.Done()) {
      reasons.push_back(ConnectionFailed(0x800704C7, "the operation was canceled"));
      break;
    }
    std::shared_ptr<ServerRt> srv;
    std::int64_t delayMs = 0;
    bool otherHost = false;
    {
      std::lock_guard lock(world_->mu);
      for (const auto& s : world_->servers) {
        if (!s->AnswersTo(server)) continue;
        if (s->AnswersOn(node)) {
          srv = s;
          break;
        }
        otherHost = true;
      }
      if (srv) delayMs = srv->def.connectDelayMs;
    }
    if (!srv) {
      reasons.push_back(otherHost ? ConnectionFailed(0x800706BA, "the RPC server is unavailable")
                                  : ConnectionFailed(0x800401F3, "invalid class string"));
      continue;
    }
    // The world is not locked while the connect takes its time.
    if (delayMs > 0 && world_->Sleep(ctx, std::chrono::milliseconds(delayMs))) {
      reasons.push_back(ConnectionFailed(0x800704C7, "the operation was canceled"));
      break;
    }
    std::shared_ptr<SimConnection> conn;
    {
      std::lock_guard lock(world_->mu);
      if (srv->removed || !srv->def.running) {
        reasons.push_back(ConnectionFailed(0x80080005, "server execution failed"));
        continue;
      }
      conn = std::make_shared<SimConnection>(world_, srv);
      ++srv->openConnections;
    }
    if (!itemIds.empty()) (void)conn->AddItems(itemIds);
    return std::shared_ptr<Connection>(std::move(conn));
  }
  return TryConnectError(reasons);
}

utils::Result<std::vector<ServerInfo>> SimAccess::Servers(const utils::Context& /*ctx*/,
                                                          const std::string& host) {
  std::vector<ServerInfo> out;
  {
    std::lock_guard lock(world_->mu);
    for (const auto& s : world_->servers) {
      if (!s->AnswersOn(host)) continue;
      std::string clsid = s->def.clsid;
      if (!clsid.empty() && clsid.front() != '{') clsid.insert(0, "{").append("}");
      out.push_back({s->def.progId, std::move(clsid), s->def.description});
    }
  }
  std::sort(out.begin(), out.end(), [](const ServerInfo& a, const ServerInfo& b) {
    return std::tie(a.progId, a.clsid) < std::tie(b.progId, b.clsid);
  });
  return out;
}

std::vector<utils::TimePoint> SimAccess::ReadStarts(const std::string& server) const {
  std::lock_guard lock(world_->mu);
  auto srv = world_->Find(server);
  if (!srv) return {};
  return {srv->readStarts.begin(), srv->readStarts.end()};
}

std::uint64_t SimAccess::Reports(const std::string& server, const std::string& itemId) const {
  std::lock_guard lock(world_->mu);
  auto srv = world_->Find(server);
  if (!srv) return 0;
  auto it = srv->reports.find(itemId);
  return it == srv->reports.end() ? 0 : it->second;
}

std::size_t SimAccess::StatusWaiting() const {
  std::lock_guard lock(world_->mu);
  return world_->statusWaiting;
}

std::size_t SimAccess::StatusWaitsRunOut() const {
  std::lock_guard lock(world_->mu);
  return world_->statusRunOut;
}

std::size_t SimAccess::PeakClosing() const {
  std::lock_guard lock(world_->mu);
  return world_->peakClosing;
}

std::uint64_t SimAccess::OpensStarted() const {
  std::lock_guard lock(world_->mu);
  return world_->opensStarted;
}

std::size_t SimAccess::OpenConnections(const std::string& server) const {
  std::lock_guard lock(world_->mu);
  auto srv = world_->Find(server);
  return srv ? srv->openConnections : 0;
}

std::optional<Variant> SimAccess::ItemValue(const std::string& server,
                                            const std::string& itemId) const {
  std::lock_guard lock(world_->mu);
  auto srv = world_->Find(server);
  if (!srv) return std::nullopt;
  auto it = srv->items.find(itemId);
  if (it == srv->items.end()) return std::nullopt;
  return ReadValue(it->second, world_->clock->Now());
}

}  // namespace opcda::access::sim

namespace opcda::access {

utils::Result<std::shared_ptr<Access>> NewSimBackend(const std::string& simFile) {
  auto a = sim::SimAccess::New(simFile);
  if (!a) return a.error();
  return std::shared_ptr<Access>(std::move(a).value());
}

}  // namespace opcda::access
