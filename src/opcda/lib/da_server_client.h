// DaServerClient: the driver's handle on one OPC DA server (one connection key). It keeps the item
// ids to read, a cache of their last values and a sync loop that refreshes the whole cache
// once per sync interval. Read tasks only look at the cache; commands write through
// the client. The client never reconnects by itself: supervision calls Connect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "opcda/access/access.h"
#include "opcda/lib/client_stats.h"
#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"

namespace opcda::lib {

// How the cache learns the servers' values (client.readMode).
enum class ReadMode : std::uint8_t {
  kPoll,       // a read of every item each sync interval
  kSubscribe,  // the server reports changes; polling where the backend cannot
};

// What a client takes from the driver start that made it; fixed for the client's life.
struct DaServerClientOptions {
  utils::Duration syncInterval = std::chrono::seconds(1);  // period of the sync loop
  // Time of the sync loop: its period and how long a read took (null: the steady clock).
  std::shared_ptr<utils::Clock> clock;
  ReadMode readMode = ReadMode::kPoll;
  double deadband = 0;  // percent, for subscriptions (client.deadband)
  // A subscription without a report for this long, while the server answers, is refreshed;
  // zero: SilentAfter's default.
  utils::Duration silentAfter{};
  // Whether a value of other than good quality is published with its quality word
  // (opcda.qualityField).
  bool qualityField = false;
  std::int64_t iter = 0;  // the start generation, shown as "iter"
  // The identity some records carry: "projectId", "service", "group".
  std::string project, service, group;
  // Called on the sync loop's thread once the first read of each connection is in the cache
  // (subscribed: once its first report is), so that devices that found the server not yet
  // connected can be read at once.
  std::function<void()> onFirstRead;
};

// A cached value and, when it is to be published, its quality word: only for a value of
// other than good quality, and only with the qualityField option.
struct CachedValue {
  utils::Any value;
  std::optional<std::uint16_t> quality;
};

// Reads an item may wait for its initial data before it is logged as still waiting, and how
// many of those ids the line names.
inline constexpr std::uint32_t kWaitingCyclesLogged = 5;
inline constexpr std::size_t kWaitingIdsLogged = 10;

// Text of Write when no connection is up.
inline constexpr const char* kNotConnectedText = "连接未建立";
// Text of Connect on a client that Disconnect has cleaned up.
inline constexpr const char* kClosedText = "client is closed";

class DaServerClient {
 public:
  // Use NewDaServerClient.
  DaServerClient(std::shared_ptr<access::Access> access, std::string key, std::string host,
                 std::string server, const std::vector<std::string>& itemIds,
                 DaServerClientOptions options);
  // Stops the sync loop and closes the connection, if any.
  ~DaServerClient();
  DaServerClient(const DaServerClient&) = delete;
  DaServerClient& operator=(const DaServerClient&) = delete;

  // Opens a new connection (holding the client's lock for the whole run), replaces an earlier
  // one with its sync loop, adds the items and starts a sync loop on the new connection. On
  // failure the client stays as it was. Fails with kClosedText after Disconnect: a Connect
  // that overlaps a Disconnect closes its own connection and starts no loop.
  utils::Status Connect();
  // A connection exists and the server reports it running.
  bool IsConnected() const;
  // The cached value of the item; null when never read, last read as empty, or when its last
  // read failed or gave bad quality.
  utils::Any Read(const std::string& itemId) const;
  // The item's place in the cache, fixed for the client's life, so that a caller reading the
  // same items every cycle looks each id up once; none for an id the client does not read.
  std::optional<std::size_t> Slot(const std::string& itemId) const;
  // The cached value at a place given by Slot; as Read.
  utils::Any ReadSlot(std::size_t slot) const;
  // As ReadSlot, with the quality to publish.
  CachedValue ReadCached(std::size_t slot) const;
  // ReadCached of every place (none: a null value) under one lock, for a run that reads a
  // device's tags together: f(i, CachedValue&&) for slots[i], in order. f must not call into
  // the client; the sync loop waits for the lock while f runs.
  template <class F>
  void ReadCachedEach(const std::vector<std::optional<std::size_t>>& slots, F&& f) const {
    const bool qualityField = options_.qualityField;
    std::shared_lock lk(cacheMu_);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      CachedValue v;
      if (slots[i] && *slots[i] < cache_.size()) {
        const Entry& e = cache_[*slots[i]];
        v.value = e.value;
        if (!v.value.IsNull() && !access::IsGoodQuality(e.quality) && qualityField) {
          v.quality = e.quality;
        }
      }
      f(i, std::move(v));
    }
  }
  // Writes through the connection, or fails with kNotConnectedText when none is up.
  utils::Status Write(const std::string& itemId, const utils::Any& value);
  // The item ids, in no particular order.
  std::vector<std::string> Items() const;
  // A browse through the client's connection (beside its reads); fails when not connected.
  utils::Result<access::BrowseResult> Browse(const utils::Context& ctx,
                                             const access::BrowseRequest& request) const;
  // Releases the connection and empties the client. Never waits for a running Connect; no
  // sync-loop thread of this client is left when it returns.
  void Disconnect();
  // True once Disconnect has begun: a Connect failing now failed because of it.
  bool Closed() const;

  // "clientKey" (password left out) and "iter".
  std::vector<logger::Field> LogFields() const;

  const std::string& Key() const { return key_; }
  const std::string& Host() const { return host_; }
  const std::string& Server() const { return server_; }

 private:
  struct SyncLoop {
    utils::CancelFunc cancel;
    std::thread thread;
  };

  // A connection's read positions: each one's place in the cache (kNoSlot: an id this client
  // does not read; the others' ids are ids_[slot]). Made once per connection, owned by its
  // sync loop.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  struct ReadMap {
    std::vector<std::uint32_t> slots;
  };

  void forceCleanUp();
  // A subscription's first report, signalled to its watch loop.
  struct FirstReport {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> came{false};
  };
  // Signals the first report (onFirstRead) and watches the subscription for silence. Sync loop
  // thread.
  void watchLoop(const std::shared_ptr<access::Connection>& conn, const utils::Context& ctx,
                 FirstReport& first);
  // A subscription's report into the cache. The backend's thread.
  void storeChanges(std::vector<access::ItemChange>& changes, const ReadMap& map);

  // Judges an item's new state and logs a change of its health; true: the value is cached.
  bool judge(std::size_t at, access::ItemState& state, std::size_t& nowWaiting,
             std::vector<std::string_view>& waitingIds);
  utils::Duration silentAfter() const;
  utils::TimePoint now() const {
    return options_.clock ? options_.clock->Now() : utils::SteadyClock()->Now();
  }
  void syncLoop(const std::shared_ptr<access::Connection>& conn, const utils::Context& ctx,
                const ReadMap& map);
  // Takes one read of all items into the cache. Sync loop only.
  void storeRead(access::ReadStates& states, const ReadMap& map);
  static void stopLoop(SyncLoop& loop);
  logger::Logger log(bool identity) const;

  const std::shared_ptr<access::Access> access_;
  const DaServerClientOptions options_;
  const std::string host_;
  const std::string server_;
  const std::string key_;
  const std::string logKey_;
  ClientStats* const slot_;  // figures; null when the table is full

  std::shared_mutex mu_;  // held by Connect for its whole run; only tried by Disconnect
  // Serialises the state changes of Connect and cleanup that stop loops and close
  // connections, so cleanup returns only once nothing of the client runs any more.
  std::mutex changeMu_;
  // Short lock over the fields below; readers snapshot them without waiting for mu_.
  mutable std::mutex stateMu_;
  std::shared_ptr<access::Connection> connection_;
  bool itemsListed_ = true;  // Items() lists ids_ until a cleanup
  bool exists_ = false;
  bool closed_ = false;              // set by Disconnect, for good
  utils::CancelFunc connectCancel_;  // of the Connect in progress, if any
  SyncLoop loop_;

  // The cache: one value per item id of the constructor, in that order (null: none yet, or
  // none the server vouches for). Readers share the lock; the sync loop takes it once per
  // read of all items.
  struct Entry {
    utils::Any value;
    std::uint16_t quality = access::kQualityGood;
  };
  // The constructor's item ids, each once, in their first order, and their positions sorted by
  // id for Slot (a map of strings would cost more than the ids); fixed after construction.
  std::vector<std::string> ids_;
  std::vector<std::uint32_t> byId_;
  mutable std::shared_mutex cacheMu_;
  std::vector<Entry> cache_;

  // Why each item has no value, as last logged (empty: it has one); the sync loop's alone.
  // An item waiting for its initial data is not warned about: those still waiting after
  // kWaitingCyclesLogged reads are logged together, once.
  enum class Health : std::uint8_t { kFresh, kFailing, kBadQuality, kWaiting };
  struct ItemHealth {
    Health health = Health::kFresh;
    bool warned = false;  // a warning was logged and no recovery since
    std::uint32_t waitingReads = 0;
  };
  std::vector<ItemHealth> health_;
  // Items of health_ failing, and of bad quality or waiting: kept as healths change, so that a
  // report costs what it carries.
  std::int64_t failingNow_ = 0, badNow_ = 0;
  // Moves an item's health to h, keeping the counts above.
  void setHealth(ItemHealth& item, Health h);
  // The reason logged for each item failing or of bad quality, by place: few items have one.
  std::unordered_map<std::uint32_t, std::string> reasons_;
  // When the subscription last reported (ticks of the client's clock).
  std::atomic<utils::Duration::rep> lastReport_{0};
};

// A new client: every id once, empty cache, not connected, no sync loop. Contacts nothing.
std::shared_ptr<DaServerClient> NewDaServerClient(std::shared_ptr<access::Access> access,
                                                  std::string key, std::string host,
                                                  std::string server,
                                                  const std::vector<std::string>& itemIds,
                                                  DaServerClientOptions options = {});

}  // namespace opcda::lib
