// The OPC DA access: what the driver needs of an OPC DA server, whatever reaches it (COM on
// Windows, the simulation elsewhere). Backends are chosen by name through NewAccess.
//
// Threads: Open runs on the thread of DaServerClient::Connect (a supervision connect task) and may
// take long. AddItems runs on that same thread right after Open. ReadAll runs on the
// connection's sync-loop thread. Write runs on command-handler threads. IsConnected runs on
// read-job, command and supervision threads, concurrently with everything else. Close runs on
// the thread that cleans the client up (Connect on reconnect, Disconnect, destruction).
// Subscribe runs on the Connect thread after AddItems, Refresh on the sync-loop thread; change
// reports come on a thread of the backend's.
// AddItems, ReadAll, Write and Close of one connection never overlap: the backend runs them one
// at a time. No operation calls back into the driver, and none throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"

namespace opcda::access {

// Texts of failures the driver's users see.
inline constexpr std::string_view kTryConnectPrefix = "TryConnect was not successful: ";
inline constexpr std::string_view kConnectionFailedPrefix = "connection failed: ";

// "TryConnect was not successful: " and the reason of each node tried, joined by "; ".
// Each reason should begin with kConnectionFailedPrefix (see ConnectionFailed).
utils::Error TryConnectError(const std::vector<std::string>& reasons);
// "connection failed: 0x80040154 <description>": code as eight hex digits.
std::string ConnectionFailed(std::uint32_t code, std::string_view description);
// "failed to add tag %s: %s".
utils::Error AddTagError(std::string_view itemId, std::string_view reason);

// OPC quality word of a good value. The word's bits 6 and 7 give its class: 00 bad,
// 01 uncertain, 10 not used (taken as uncertain), 11 good; the bits above 8 are the vendor's.
inline constexpr std::uint16_t kQualityGood = 0xC0;
inline constexpr std::uint16_t kQualityBad = 0x00;
inline constexpr std::uint16_t kQualityUncertain = 0x40;

// Bad, "waiting for initial data": what a server gives each item after a connect until its
// first value comes. Not yet a value, and no fault.
inline constexpr std::uint16_t kQualityWaitingForInitialData = 0x20;

inline constexpr bool IsBadQuality(std::uint16_t q) { return (q & 0xC0) == 0; }
inline constexpr bool IsWaitingForInitialData(std::uint16_t q) {
  return (q & 0xFC) == kQualityWaitingForInitialData;
}
inline constexpr bool IsGoodQuality(std::uint16_t q) { return (q & 0xC0) == 0xC0; }
// "bad (comm failure) 0x0018", "uncertain 0x0040", "good 0x00C0".
std::string QualityName(std::uint16_t q);

struct ItemState {
  utils::Any value;  // converted by ToAny (variant.h); null for empty items
  std::uint16_t quality = 0;
  // The server's time of the value; none when it gave no time (a zero FILETIME, see
  // item_time.h) or the item could not be read.
  std::optional<utils::DateTime> timestamp;
  std::string error;  // why the item could not be read; empty when it was (value is then null)
};

using ReadResult = std::unordered_map<std::string, ItemState>;
// One state per item read, by position (see Connection::ReadIds).
using ReadStates = std::vector<ItemState>;

// One item's report of a subscription: its position in ReadIds and its new state.
struct ItemChange {
  std::size_t position = 0;
  ItemState state;
};
// Called by the backend with each report of a subscription, on a thread of the backend's. It
// may take the states; it must return quickly and must not call into the connection.
using ChangeCallback = std::function<void(std::vector<ItemChange>& changes)>;

struct SubscribeOptions {
  std::chrono::milliseconds updateRate{1000};  // how often the server looks for changes
  double deadbandPercent = 0;                  // of a number's range, below which it is no change
  ChangeCallback onChange;
};

// Text of the operations a backend does not have (yet).
inline constexpr std::string_view kNotSupported = "not supported by this backend";

// Browsing a server's address space (Connection::Browse).
struct BrowseItem {
  std::string itemId;    // fully qualified, as AddItems takes it
  std::string name;      // within its branch
  std::string dataType;  // canonical type, "VT_R8" and the like
  bool readable = true;
  bool writable = false;
  std::string units;        // engineering units, where the server gives them
  std::string description;  // where the server gives it
};

struct BrowseBranch {
  std::string name;  // within its parent; empty for the root
  std::string path;  // fully qualified; empty for the root
  // False for a branch at the depth limit: named, its contents not browsed.
  bool expanded = false;
  std::vector<BrowseBranch> branches;  // sorted by name
  std::vector<BrowseItem> items;       // sorted by name
};

// Deepest browse asked in one request, and the most items one answer holds by default.
inline constexpr int kMaxBrowseDepth = 16;
inline constexpr std::size_t kDefaultBrowseItems = 10'000;

struct BrowseRequest {
  std::string path;  // the branch to start at; empty: the root
  int depth = 1;     // 1: the branch's own items and branches; each more expands one level
  std::size_t maxItems = kDefaultBrowseItems;
};

struct BrowseResult {
  BrowseBranch root;       // the branch of request.path, expanded
  bool truncated = false;  // items were left out: more than maxItems
};

// One OPC DA server registered on a host (Access::Servers).
struct ServerInfo {
  std::string progId;
  std::string clsid;  // "{...}"
  std::string description;
};

class Connection {
 public:
  virtual ~Connection() = default;  // closes the connection when still open

  // Adds the items to the connection's group. Ids that fail are skipped and named in the
  // returned error ("failed to add tag %s: %s" per id, joined by "; "); the others are read
  // by ReadAll from then on. Ids already added are left as they are.
  virtual utils::Status AddItems(const std::vector<std::string>& itemIds) = 0;

  // The ids a read reads: those added through AddItems (not those only written, nor those
  // that failed), each once, in the order they were first added. Changes only with AddItems
  // and Close.
  virtual std::vector<std::string> ReadIds() = 0;

  // One synchronous read, from the server's cache, of every id of ReadIds, by position:
  // `out[i]` becomes the state of ReadIds()[i], reusing out's storage, so that a caller that
  // reads every cycle neither looks ids up nor allocates per item. An item that cannot be read
  // has its reason in `error` and never stops the others. A lost server gives no states; a read
  // that ends early gives those of the first ids only. Returns within a bounded time, and
  // early, with what it has, once ctx is done.
  virtual void ReadInto(const utils::Context& ctx, ReadStates& out) = 0;

  // ReadInto by item id.
  ReadResult ReadAll(const utils::Context& ctx);

  // One synchronous write. An id not yet in the group is added first, write-only (ReadAll
  // skips it); a failing add gives "failed to add tag %s: %s". Values are converted by
  // FromAny (variant.h); lists, maps and bytes fail without reaching the server.
  virtual utils::Status Write(const std::string& itemId, const utils::Any& value) = 0;

  // Makes the group active: from then on the server reports, at most once per update rate,
  // the items whose value or quality changed (numbers: beyond the deadband), each report to
  // onChange; the first report, of every item, comes before or soon after this returns.
  // Reports end with Close, which waits for one in progress. Items added later are reported
  // from their first change. Fails (kNotSupported where the backend has no subscriptions).
  virtual utils::Status Subscribe(const SubscribeOptions& options) {
    (void)options;
    return utils::Error(std::string(kNotSupported));
  }
  // Asks a subscribed group for a report of every item, changed or not.
  virtual utils::Status Refresh() { return utils::Error(std::string(kNotSupported)); }

  // True while the server reports itself running; false when it does not or cannot be asked.
  // Never waits for a running ReadAll/Write/Close.
  virtual bool IsConnected() = 0;

  // The branches and items under request.path, bounded by its depth and maxItems. Runs on any
  // thread, beside reads: it holds the connection's reads up for one chunk at a time at most.
  // An unknown path fails. Gives up early when ctx is done.
  virtual utils::Result<BrowseResult> Browse(const utils::Context& ctx,
                                             const BrowseRequest& request);

  // Releases the items and the group and disconnects; afterwards every operation fails or
  // reads nothing and IsConnected is false. Idempotent.
  virtual void Close() = 0;
};

class Access {
 public:
  virtual ~Access() = default;

  // Connects to `server` (ProgID or CLSID text) on each node in turn, the first success
  // winning; an empty node is the local machine. When none connects the error is
  // TryConnectError with one reason per node. `itemIds` are added as by AddItems; ids that
  // fail are skipped silently (callers that care use AddItems). Gives up early when ctx is
  // done, where the backend can.
  virtual utils::Result<std::shared_ptr<Connection>> Open(
      const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
      const std::vector<std::string>& itemIds) = 0;

  // The OPC DA servers registered on `host` (empty: this machine), sorted by ProgID.
  virtual utils::Result<std::vector<ServerInfo>> Servers(const utils::Context& ctx,
                                                         const std::string& host);
};

struct Options {
  std::string backend;  // "da", "com" or "sim"; empty: DefaultBackend()
  std::string simFile;  // the simulation's file, for "sim"
  // How often the server should refresh the values it reads for us (the sync interval).
  std::chrono::milliseconds updateRate{};
};

// "da" on Windows, "sim" elsewhere.
std::string DefaultBackend();

// The backend named by opts.backend. An unknown name, or "da"/"com" where they are not built,
// fails.
utils::Result<std::shared_ptr<Access>> NewAccess(const Options& opts);

}  // namespace opcda::access
