#include "opcda/lib/da_server_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "opcda/entity/entity.h"

namespace opcda::lib {

DaServerClient::DaServerClient(std::shared_ptr<access::Access> access, std::string key,
                               std::string host, std::string server,
                               const std::vector<std::string>& itemIds,
                               DaServerClientOptions options)
    : access_(std::move(access)),
      options_(std::move(options)),
      host_(std::move(host)),
      server_(std::move(server)),
      key_(std::move(key)),
      logKey_(entity::LogConnectionKey(key_)),
      slot_(ProcessClientStats().Get(logKey_)) {
  if (slot_ != nullptr) slot_->instances.fetch_add(1);
  // Each id once, at its first place: sorted by (id, place), the first of equal ids stays.
  std::vector<std::uint32_t> order(itemIds.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = itemIds[a].compare(itemIds[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> keep(itemIds.size(), false);
  for (std::size_t k = 0; k < order.size(); ++k) {
    keep[order[k]] = k == 0 || itemIds[order[k]] != itemIds[order[k - 1]];
  }
  std::vector<std::uint32_t> place(itemIds.size());
  for (std::uint32_t i = 0; i < itemIds.size(); ++i) {
    if (!keep[i]) continue;
    place[i] = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(itemIds[i]);
  }
  byId_.reserve(ids_.size());
  for (const std::uint32_t i : order) {
    if (keep[i]) byId_.push_back(place[i]);
  }
  cache_.resize(ids_.size());
  health_.resize(ids_.size());
}

DaServerClient::~DaServerClient() {
  SyncLoop loop;
  std::shared_ptr<access::Connection> conn;
  {
    std::lock_guard s(stateMu_);
    closed_ = true;
    loop = std::exchange(loop_, SyncLoop{});
    conn = std::move(connection_);
  }
  stopLoop(loop);
  if (conn) conn->Close();
  if (slot_ != nullptr && slot_->instances.fetch_sub(1) == 1) slot_->connected.store(false);
}

std::shared_ptr<DaServerClient> NewDaServerClient(std::shared_ptr<access::Access> access,
                                                  std::string key, std::string host,
                                                  std::string server,
                                                  const std::vector<std::string>& itemIds,
                                                  DaServerClientOptions options) {
  return std::make_shared<DaServerClient>(std::move(access), std::move(key), std::move(host),
                                          std::move(server), itemIds, std::move(options));
}

std::vector<logger::Field> DaServerClient::LogFields() const {
  return {{"clientKey", utils::Any(logKey_)}, {"iter", utils::Any(options_.iter)}};
}

logger::Logger DaServerClient::log(bool identity) const {
  std::vector<logger::Field> fields;
  if (identity) {
    fields.push_back({"projectId", utils::Any(options_.project)});
    fields.push_back({"service", utils::Any(options_.service)});
    fields.push_back({"group", utils::Any(options_.group)});
  }
  for (auto& f : LogFields()) fields.push_back(std::move(f));
  return logger::Default()->WithFields(std::move(fields));
}

void DaServerClient::stopLoop(SyncLoop& loop) {
  if (loop.cancel) loop.cancel();
  if (loop.thread.joinable()) loop.thread.join();
  loop = SyncLoop{};
}

utils::Status DaServerClient::Connect() {
  std::unique_lock lock(mu_);
  utils::Context ctx;
  {
    std::lock_guard s(stateMu_);
    if (closed_) return utils::Error(kClosedText);
    auto [c, cancel] = utils::Context::Background(options_.clock).WithCancel();
    ctx = std::move(c);
    connectCancel_ = std::move(cancel);
  }
  auto opened = access_->Open(ctx, server_, {host_}, {});
  {
    std::lock_guard s(stateMu_);
    connectCancel_ = nullptr;
  }
  if (!opened) return opened.error();
  std::shared_ptr<access::Connection> conn = std::move(opened).value();

  // Replace the earlier connection and stop its loop; the item set and cache stay.
  {
    std::lock_guard change(changeMu_);
    SyncLoop oldLoop;
    std::shared_ptr<access::Connection> oldConn;
    bool closed = false;
    {
      std::lock_guard s(stateMu_);
      closed = closed_;
      if (!closed) {
        oldLoop = std::exchange(loop_, SyncLoop{});
        oldConn = std::exchange(connection_, conn);
        exists_ = true;
      }
    }
    if (closed) {
      // Disconnect ran meanwhile: this connection must not outlive the client.
      conn->Close();
      return utils::Error(kClosedText);
    }
    stopLoop(oldLoop);
    if (oldConn) oldConn->Close();
  }

  const std::vector<std::string> items = Items();
  if (auto st = conn->AddItems(items)) {
    log(true).Infof("客户端添加数据点时，部分数据点发现错误: {}", st->Text());
  } else if (logger::Default()->Enabled(logger::Level::Debug)) {
    log(false).Debugf("客户端添加数据点全部成功: [{}]", fmt::join(items, " "));
  }

  // Results come by position: each position's place in the cache is found here, once.
  ReadMap map;
  {
    const std::vector<std::string> read = conn->ReadIds();
    map.slots.reserve(read.size());
    for (const auto& id : read) {
      const auto at = Slot(id);
      map.slots.push_back(at ? static_cast<std::uint32_t>(*at) : kNoSlot);
    }
  }

  bool subscribed = false;
  auto first = std::make_shared<FirstReport>();
  if (options_.readMode == ReadMode::kSubscribe) {
    // The reports outlive this call: the map goes with the callback.
    auto shared = std::make_shared<const ReadMap>(map);
    access::SubscribeOptions so;
    so.updateRate = std::chrono::duration_cast<std::chrono::milliseconds>(options_.syncInterval);
    so.deadbandPercent = options_.deadband;
    so.onChange = [this, shared, first](std::vector<access::ItemChange>& changes) {
      storeChanges(changes, *shared);
      if (!first->came.load()) {
        std::lock_guard lk(first->mu);
        first->came = true;
        first->cv.notify_all();
      }
    };
    lastReport_ = now().time_since_epoch().count();
    if (auto st = conn->Subscribe(so)) {
      log(false).Warnf("read mode subscribe is not available ({}); polling instead", st->Text());
    } else {
      subscribed = true;
    }
  }

  std::lock_guard change(changeMu_);
  std::lock_guard s(stateMu_);
  // A cleanup since the swap has taken and closed this connection.
  if (closed_ || connection_ != conn) return utils::Error(kClosedText);
  if (slot_ != nullptr) slot_->connected.store(true);
  auto [loopCtx, cancel] = utils::Context::Background(options_.clock).WithCancel();
  try {
    loop_.thread = std::thread([this, conn, c = loopCtx, m = std::move(map), subscribed, first] {
      if (subscribed) {
        watchLoop(conn, c, *first);
      } else {
        syncLoop(conn, c, m);
      }
    });
  } catch (const std::system_error& e) {
    return utils::Error(fmt::format("cannot start the sync loop: {}", e.what()));
  }
  loop_.cancel = std::move(cancel);
  return {};
}

void DaServerClient::syncLoop(const std::shared_ptr<access::Connection>& conn,
                              const utils::Context& ctx, const ReadMap& map) {
  try {
    access::ReadStates states;  // reused by every read
    utils::Clock& clock = ctx.TimeSource();
    auto deadline = clock.Now() + options_.syncInterval;
    bool first = true;
    while (true) {
      if (logger::Default()->Enabled(logger::Level::Debug)) {
        log(true).Debugf("sync tags: host={}, server={}", host_, server_);
      }
      const auto readStart = clock.Now();
      conn->ReadInto(ctx, states);
      if (slot_ != nullptr) slot_->syncRead.Observe(clock.Now() - readStart);
      storeRead(states, map);
      if (first && options_.onFirstRead && !ctx.Err()) options_.onFirstRead();
      first = false;
      if (utils::SleepUntil(clock, ctx, deadline)) break;
      // Re-armed from the last expiry, so short reads keep a steady period; after a read
      // longer than the interval the next one starts at once, without catching up.
      const auto now = clock.Now();
      const auto interval = options_.syncInterval;
      deadline += interval;
      if (deadline <= now) deadline = now + interval;
    }
    log(false).Infof("sync tag context done!!");
  } catch (const std::exception& e) {
    log(false).Errorf("sync loop failed: {}", e.what());
  }
}

utils::Duration DaServerClient::silentAfter() const {
  if (options_.silentAfter > utils::Duration::zero()) return options_.silentAfter;
  // Servers report only changes: a plant whose values all hold still is silent too, so the
  // limit is long beside the update rate, and a refresh then costs one full report.
  return std::max<utils::Duration>(10 * options_.syncInterval, std::chrono::seconds(60));
}

void DaServerClient::watchLoop(const std::shared_ptr<access::Connection>& conn,
                               const utils::Context& ctx, FirstReport& first) {
  try {
    const auto limit = silentAfter();
    utils::Clock& clock = ctx.TimeSource();
    // The first report may come after Subscribe returned, or only as the answer to a refresh.
    bool signalled = !options_.onFirstRead;
    while (true) {
      bool reported = false;
      {
        std::unique_lock lk(first.mu);
        reported = utils::WaitUntil(clock, ctx, lk, first.cv, clock.Now() + options_.syncInterval,
                                    [&] { return !signalled && first.came.load(); });
      }
      if (ctx.Done()) break;
      if (reported) {
        signalled = true;
        options_.onFirstRead();
        continue;
      }
      const auto last = utils::TimePoint(utils::Duration(lastReport_.load()));
      const auto now = clock.Now();
      if (now - last < limit) continue;
      // A lost server is the supervision's to reconnect; a silent one is asked for everything.
      if (!conn->IsConnected()) continue;
      log(false).Warnf("subscription silent for {} ms, refreshing the group",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
      lastReport_ = now.time_since_epoch().count();
      if (auto st = conn->Refresh()) log(false).Warnf("refresh failed: {}", st->Text());
    }
    log(false).Infof("sync tag context done!!");
  } catch (const std::exception& e) {
    log(false).Errorf("subscription watch failed: {}", e.what());
  }
}

void DaServerClient::setHealth(ItemHealth& item, Health h) {
  auto failing = [](Health x) { return x == Health::kFailing ? 1 : 0; };
  auto bad = [](Health x) { return x == Health::kBadQuality || x == Health::kWaiting ? 1 : 0; };
  failingNow_ += failing(h) - failing(item.health);
  badNow_ += bad(h) - bad(item.health);
  item.health = h;
}

bool DaServerClient::judge(std::size_t at, access::ItemState& state, std::size_t& nowWaiting,
                           std::vector<std::string_view>& waitingIds) {
  ItemHealth& was = health_[at];
  const std::string_view id = ids_[at];
  if (state.error.empty() && access::IsWaitingForInitialData(state.quality)) {
    if (was.health != Health::kWaiting) {
      setHealth(was, Health::kWaiting);
      was.waitingReads = 0;
    }
    if (was.waitingReads < kWaitingCyclesLogged && ++was.waitingReads == kWaitingCyclesLogged) {
      if (++nowWaiting <= kWaitingIdsLogged) waitingIds.push_back(id);
    }
    return false;
  }
  Health h = Health::kFresh;
  std::string reason;
  if (!state.error.empty()) {
    h = Health::kFailing;
    reason = std::move(state.error);
  } else if (access::IsBadQuality(state.quality)) {
    h = Health::kBadQuality;
    reason = access::QualityName(state.quality);
  }
  const auto known = reasons_.find(static_cast<std::uint32_t>(at));
  const bool sameReason = known == reasons_.end() ? reason.empty() : known->second == reason;
  if (was.health != h || !sameReason) {
    // Logged at each change only, not every cycle; a recovery only after a warning.
    if (h != Health::kFresh) {
      log(false).Warnf("数据点无有效值,不发送: itemId={}, reason={}", id, reason);
      was.warned = true;
    } else if (was.warned) {
      log(false).Infof("数据点恢复有效值: itemId={}", id);
      was.warned = false;
    }
    setHealth(was, h);
    if (reason.empty()) {
      if (known != reasons_.end()) reasons_.erase(known);
    } else if (known != reasons_.end()) {
      known->second = std::move(reason);
    } else {
      reasons_.emplace(static_cast<std::uint32_t>(at), std::move(reason));
    }
  }
  return h == Health::kFresh;
}

void DaServerClient::storeChanges(std::vector<access::ItemChange>& changes, const ReadMap& map) {
  lastReport_ = now().time_since_epoch().count();
  std::size_t nowWaiting = 0;
  std::vector<std::string_view> waitingIds;
  std::vector<bool> fresh(changes.size(), false);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const std::size_t i = changes[k].position;
    if (i >= map.slots.size() || map.slots[i] == kNoSlot) continue;
    fresh[k] = judge(map.slots[i], changes[k].state, nowWaiting, waitingIds);
  }
  if (slot_ != nullptr) {
    slot_->itemsFailing.Set(failingNow_);
    slot_->itemsBadQuality.Set(badNow_);
  }
  std::unique_lock lk(cacheMu_);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const std::size_t i = changes[k].position;
    if (i >= map.slots.size() || map.slots[i] == kNoSlot) continue;
    auto& state = changes[k].state;
    cache_[map.slots[i]] = fresh[k] ? Entry{std::move(state.value), state.quality} : Entry{};
  }
}

void DaServerClient::storeRead(access::ReadStates& states, const ReadMap& map) {
  // Health is judged and logged before the lock is taken, so readers wait only for the moves.
  // An item that failed or is of bad quality has no value this cycle: its place is cleared,
  // so that nothing the server does not vouch for is published.
  const std::size_t n = std::min(states.size(), map.slots.size());
  std::size_t failing = 0;
  std::size_t bad = 0;
  std::size_t nowWaiting = 0;  // of those still waiting after kWaitingCyclesLogged reads
  std::vector<std::string_view> waitingIds;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t at = map.slots[i];
    if (at == kNoSlot) continue;
    access::ItemState& state = states[i];
    const bool failed = !state.error.empty();
    if (!judge(at, state, nowWaiting, waitingIds)) {
      ++(failed ? failing : bad);
    }
  }
  if (nowWaiting > 0) {
    log(false).Warnf("数据点仍在等待初始数据,不发送: count={}, itemIds=[{}{}]", nowWaiting,
                     fmt::join(waitingIds, " "), nowWaiting > waitingIds.size() ? " ..." : "");
  }
  if (slot_ != nullptr) {
    slot_->itemsFailing.Set(static_cast<std::int64_t>(failing));
    slot_->itemsBadQuality.Set(static_cast<std::int64_t>(bad));
  }
  std::unique_lock lk(cacheMu_);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t at = map.slots[i];
    if (at == kNoSlot) continue;
    if (health_[at].health == Health::kFresh) {
      cache_[at] = Entry{std::move(states[i].value), states[i].quality};
    } else {
      cache_[at] = Entry{};
    }
  }
}

bool DaServerClient::IsConnected() const {
  std::shared_ptr<access::Connection> conn;
  {
    std::lock_guard s(stateMu_);
    if (!exists_) return false;
    conn = connection_;
  }
  const bool up = conn && conn->IsConnected();
  if (slot_ != nullptr) slot_->connected.store(up, std::memory_order_relaxed);
  return up;
}

utils::Any DaServerClient::Read(const std::string& itemId) const {
  const auto at = Slot(itemId);
  return at ? ReadSlot(*at) : utils::Any();
}

std::optional<std::size_t> DaServerClient::Slot(const std::string& itemId) const {
  const auto it =
      std::lower_bound(byId_.begin(), byId_.end(), itemId,
                       [this](std::uint32_t at, const std::string& id) { return ids_[at] < id; });
  if (it == byId_.end() || ids_[*it] != itemId) return std::nullopt;
  return *it;
}

utils::Any DaServerClient::ReadSlot(std::size_t slot) const {
  std::shared_lock lk(cacheMu_);
  return slot < cache_.size() ? cache_[slot].value : utils::Any();
}

CachedValue DaServerClient::ReadCached(std::size_t slot) const {
  CachedValue out;
  std::uint16_t quality = access::kQualityGood;
  {
    std::shared_lock lk(cacheMu_);
    if (slot >= cache_.size()) return out;
    out.value = cache_[slot].value;
    quality = cache_[slot].quality;
  }
  if (!out.value.IsNull() && !access::IsGoodQuality(quality) && options_.qualityField) {
    out.quality = quality;
  }
  return out;
}

utils::Result<access::BrowseResult> DaServerClient::Browse(
    const utils::Context& ctx, const access::BrowseRequest& request) const {
  std::shared_ptr<access::Connection> conn;
  {
    std::lock_guard s(stateMu_);
    if (exists_) conn = connection_;
  }
  if (!conn || !conn->IsConnected()) return utils::Error(kNotConnectedText);
  return conn->Browse(ctx, request);
}

utils::Status DaServerClient::Write(const std::string& itemId, const utils::Any& value) {
  std::shared_ptr<access::Connection> conn;
  {
    std::lock_guard s(stateMu_);
    if (exists_) conn = connection_;
  }
  if (!conn || !conn->IsConnected()) return utils::Error(kNotConnectedText);
  if (auto st = conn->Write(itemId, value)) {
    log(false).Warnf("写入失败: {}", st->Text());
    return st;
  }
  return {};
}

std::vector<std::string> DaServerClient::Items() const {
  std::lock_guard s(stateMu_);
  return itemsListed_ ? ids_ : std::vector<std::string>{};
}

bool DaServerClient::Closed() const {
  std::lock_guard s(stateMu_);
  return closed_;
}

void DaServerClient::Disconnect() {
  {
    std::lock_guard s(stateMu_);
    closed_ = true;
    if (connectCancel_) connectCancel_();  // a slow open gives up early
  }
  if (mu_.try_lock()) {
    forceCleanUp();
    mu_.unlock();
    return;
  }
  // A connect is in progress (its open was cancelled above): an ordinary stop, no error.
  log(false).Debugf("connect in progress, cleanup anyway");
  forceCleanUp();
}

void DaServerClient::forceCleanUp() {
  std::lock_guard change(changeMu_);
  SyncLoop loop;
  std::shared_ptr<access::Connection> conn;
  if (slot_ != nullptr) slot_->connected.store(false);
  {
    std::lock_guard s(stateMu_);
    if (!exists_) return;
    loop = std::exchange(loop_, SyncLoop{});
    conn = std::move(connection_);
    exists_ = false;
    itemsListed_ = false;
  }
  if (loop.thread.joinable()) {
    log(false).Debugf("停止客户端刷新");
    stopLoop(loop);
  }
  // Closed first: a subscription's report must not fill the cache again.
  if (conn) conn->Close();
  std::unique_lock lk(cacheMu_);
  for (auto& e : cache_) e = Entry{};
}

utils::SlotTable<ClientStats>& ProcessClientStats() {
  static auto* table = new utils::SlotTable<ClientStats>;
  return *table;
}

}  // namespace opcda::lib
