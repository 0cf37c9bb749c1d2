#include "opcda/access/com/com_access.h"

#ifdef _WIN32

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opcda/access/backends.h"
#include "opcda/access/com/apartment.h"
#include "opcda/access/com/call_thread.h"
#include "opcda/access/com/com.h"
#include "opcda/access/com/variant.h"
#include "opcda/access/variant.h"

namespace opcda::access {

namespace com {

namespace {

using Clock = CallThread::Clock;

constexpr SHORT kSourceCache = 1;  // OPCItem.Read from the server's cache
constexpr LONG kClientHandle = 1;
constexpr LONG kServerRunning = 1;  // OPC_STATUS_RUNNING

std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Read results shared between a waiting caller and the call thread, which may go on after
// the caller has given up.
struct ReadShare {
  std::mutex mu;
  ReadResult items;
  std::atomic<bool> giveUp{false};
};

struct AddShare {
  std::mutex mu;
  std::vector<std::string> failures;
  std::size_t done = 0;  // ids handled
  std::atomic<bool> giveUp{false};
};

// The automation objects of one connection. Only its call thread touches them.
class Session {
 public:
  utils::Status Open(const std::string& serverName, const std::vector<std::string>& nodes) {
    if (auto err = Create()) return err;
    std::vector<std::string> reasons;
    std::vector<std::string> tried = nodes.empty() ? std::vector<std::string>{""} : nodes;
    for (const auto& node : tried) {
      std::vector<Variant> args;
      args.push_back(Variant::Text(serverName));
      if (!node.empty()) args.push_back(Variant::Text(node));  // omitted: the local machine
      Variant ignored;
      if (auto f = InvokeRaw(server_.get(), L"Connect", DISPATCH_METHOD, args, ignored)) {
        reasons.push_back(ConnectionFailed(static_cast<std::uint32_t>(f->code), f->description));
        continue;
      }
      connected_ = true;
      break;
    }
    if (!connected_) {
      Close();
      return TryConnectError(reasons);
    }
    auto groups = GetObjectProperty(server_.get(), L"OPCGroups");
    if (!groups) return Fail("OPCGroups", groups.error());
    groups_ = std::move(groups).value();
    auto group = CallForObject(groups_.get(), L"Add");
    if (!group) return Fail("OPCGroups.Add", group.error());
    group_ = std::move(group).value();
    auto items = GetObjectProperty(group_.get(), L"OPCItems");
    if (!items) return Fail("OPCItems", items.error());
    items_ = std::move(items).value();
    return {};
  }

  // A second reference to the server object, for the status thread.
  Dispatch Server() const { return server_; }

  void AddItems(const std::vector<std::string>& ids, AddShare& share) {
    for (const auto& id : ids) {
      if (share.giveUp) return;
      std::optional<std::string> failure;
      if (auto it = index_.find(id); it != index_.end()) {
        list_[it->second].writeOnly = false;  // asked for reading now
      } else if (auto item = AddItem(id); !item) {
        failure = AddTagError(id, item.error().Text()).Text();
      } else {
        index_.emplace(id, list_.size());
        list_.push_back(Item{id, std::move(item).value(), false});
      }
      std::lock_guard lock(share.mu);
      if (failure) share.failures.push_back(std::move(*failure));
      ++share.done;
    }
  }

  void ReadAll(ReadShare& share) {
    for (const auto& item : list_) {
      if (item.writeOnly) continue;
      if (share.giveUp) return;
      Variant value, quality, timestamp;
      std::vector<Variant> args;
      args.push_back(Variant::Short(kSourceCache));
      args.push_back(Variant::RefTo(value));
      args.push_back(Variant::RefTo(quality));
      args.push_back(Variant::RefTo(timestamp));
      Variant ignored;
      if (InvokeRaw(item.obj.get(), L"Read", DISPATCH_METHOD, args, ignored)) return;
      ItemState state;
      state.value = ToAny(FromNative(*value));
      state.quality = Quality(FromNative(*quality));
      state.timestamp = Timestamp(FromNative(*timestamp));
      std::lock_guard lock(share.mu);
      share.items.insert_or_assign(item.id, std::move(state));
    }
  }

  utils::Status Write(const std::string& id, Variant& value) {
    if (!items_) return utils::Error("connection closed");
    IDispatch* target = nullptr;
    if (auto it = index_.find(id); it != index_.end()) {
      target = list_[it->second].obj.get();
    } else {
      auto item = AddItem(id);
      if (!item) return AddTagError(id, item.error().Text());
      index_.emplace(id, list_.size());
      list_.push_back(Item{id, std::move(item).value(), true});
      target = list_.back().obj.get();
    }
    std::vector<Variant> args;
    args.push_back(Variant::Attach(*value.get()));
    Variant ignored;
    auto f = InvokeRaw(target, L"Write", DISPATCH_METHOD, args, ignored);
    if (f) return utils::Error("failed to write tag " + id + ": " + f->Text());
    return {};
  }

  // Items, item collection and group first, then the server connection and object.
  void Close() {
    while (!list_.empty()) list_.pop_back();
    index_.clear();
    items_.Reset();
    group_.Reset();
    groups_.Reset();
    if (connected_) {
      Variant ignored;
      InvokeRaw(server_.get(), L"Disconnect", DISPATCH_METHOD, {}, ignored);
      connected_ = false;
    }
    server_.Reset();
  }

 private:
  struct Item {
    std::string id;
    Dispatch obj;
    bool writeOnly = false;
  };

  utils::Status Create() {
    std::vector<std::string> reasons;
    for (const wchar_t* progId : kAutomationProgIds) {
      CLSID clsid{};
      HRESULT hr = CLSIDFromProgID(progId, &clsid);
      if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, server_.ReceiveVoid());
      }
      if (SUCCEEDED(hr) && server_) return {};
      server_.Reset();
      reasons.push_back(Narrow(progId) + ": " + HresultText(FAILED(hr) ? hr : E_NOINTERFACE));
    }
    return utils::Error("cannot create the OPC automation object: " + Join(reasons, "; "));
  }

  utils::Status Fail(const char* step, const utils::Error& cause) {
    Close();
    return utils::Error::Wrap(std::string(step) + " failed: ", cause);
  }

  utils::Result<Dispatch> AddItem(const std::string& id) {
    std::vector<Variant> args;
    args.push_back(Variant::Text(id));
    args.push_back(Variant::Int(kClientHandle));
    return CallForObject(items_.get(), L"AddItem", args);
  }

  static std::uint16_t Quality(const access::Variant& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v.payload))
      return static_cast<std::uint16_t>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v.payload)) {
      return static_cast<std::uint16_t>(*u);
    }
    return 0;
  }

  static utils::DateTime Timestamp(const access::Variant& v) {
    if (const auto* d = std::get_if<double>(&v.payload); d != nullptr && v.vt == VarType::Date) {
      return OleDateToDateTime(*d);
    }
    return {};
  }

  Dispatch server_;
  bool connected_ = false;
  Dispatch groups_;
  Dispatch group_;
  Dispatch items_;
  std::vector<Item> list_;  // in order of addition
  std::unordered_map<std::string, std::size_t> index_;
};

// The status thread's own reference to the server object.
struct StatusSide {
  Dispatch server;
};

CallThread::Job EnterApartment(const std::shared_ptr<std::optional<Apartment>>& ap) {
  return [ap] { ap->emplace(); };
}
CallThread::Job LeaveApartment(const std::shared_ptr<std::optional<Apartment>>& ap) {
  return [ap] { ap->reset(); };
}

class ComConnection final : public Connection {
 public:
  explicit ComConnection(const ComOptions& opts)
      : opts_(opts),
        callApartment_(std::make_shared<std::optional<Apartment>>()),
        statusApartment_(std::make_shared<std::optional<Apartment>>()),
        calls_(EnterApartment(callApartment_), LeaveApartment(callApartment_)),
        status_(EnterApartment(statusApartment_), LeaveApartment(statusApartment_)) {}

  ~ComConnection() override { Close(); }

  utils::Status Open(const utils::Context& ctx, const std::string& server,
                     const std::vector<std::string>& nodes) {
    struct Out {
      utils::Status status;
      Dispatch server;
    };
    auto out = std::make_shared<Out>();
    auto job = [session = session_, out, server, nodes] {
      out->status = session->Open(server, nodes);
      if (!out->status) out->server = session->Server();
    };
    switch (calls_.Run(job, Deadline(ctx, opts_.openTimeout), ctx.StopToken())) {
      case CallThread::Outcome::kDone:
        if (out->status) return out->status;
        statusSide_->server = std::move(out->server);
        return {};
      case CallThread::Outcome::kTimedOut:
        if (auto err = ctx.Err()) return err;
        return utils::Error("connecting to " + server + " timed out after " +
                            Seconds(opts_.openTimeout));
      default:
        return utils::Error("connection closed");
    }
  }

  utils::Status AddItems(const std::vector<std::string>& itemIds) override {
    if (closed_) return utils::Error("connection closed");
    const auto deadline = Clock::now() + opts_.addTimeout;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Timeout("adding items", opts_.addTimeout);
    auto share = std::make_shared<AddShare>();
    auto job = [session = session_, share, itemIds] { session->AddItems(itemIds, *share); };
    const auto outcome = calls_.Run(job, deadline);
    if (outcome == CallThread::Outcome::kBusy) return NotResponding();
    if (outcome == CallThread::Outcome::kStopped) return utils::Error("connection closed");
    share->giveUp = true;
    std::lock_guard shareLock(share->mu);
    std::vector<std::string> failures = share->failures;
    if (outcome == CallThread::Outcome::kTimedOut) {
      const std::string reason = "timed out after " + Seconds(opts_.addTimeout);
      for (std::size_t i = share->done; i < itemIds.size(); ++i) {
        failures.push_back(AddTagError(itemIds[i], reason).Text());
      }
    }
    if (failures.empty()) return {};
    return utils::Error(Join(failures, "; "));
  }

  ReadResult ReadAll(const utils::Context& ctx) override {
    if (closed_ || ctx.Done()) return {};
    const auto deadline = Deadline(ctx, opts_.callTimeout);
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return {};
    auto share = std::make_shared<ReadShare>();
    auto job = [session = session_, share] { session->ReadAll(*share); };
    const auto outcome = calls_.Run(job, deadline, ctx.StopToken());
    if (outcome != CallThread::Outcome::kDone && outcome != CallThread::Outcome::kTimedOut) {
      return {};
    }
    share->giveUp = true;  // a hung read stops after the item it waits for
    std::lock_guard shareLock(share->mu);
    if (outcome == CallThread::Outcome::kDone) return std::move(share->items);
    return share->items;
  }

  utils::Status Write(const std::string& itemId, const utils::Any& value) override {
    if (closed_) return utils::Error("connection closed");
    auto portable = FromAny(value);
    if (!portable) return portable.error();
    auto native = ToNative(*portable);
    if (!native) return native.error();
    const auto deadline = Clock::now() + opts_.callTimeout;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Timeout("writing " + itemId, opts_.callTimeout);
    auto out = std::make_shared<utils::Status>();
    auto arg = std::make_shared<Variant>(std::move(native).value());
    auto job = [session = session_, out, arg, itemId] { *out = session->Write(itemId, *arg); };
    switch (calls_.Run(job, deadline)) {
      case CallThread::Outcome::kDone:
        return *out;
      case CallThread::Outcome::kTimedOut:
        return Timeout("writing " + itemId, opts_.callTimeout);
      case CallThread::Outcome::kBusy:
        return NotResponding();
      default:
        return utils::Error("connection closed");
    }
  }

  bool IsConnected() override {
    // A call given up on has not returned: the server is as good as gone.
    if (closed_ || calls_.Overdue()) return false;
    std::unique_lock lock(statusMu_, std::defer_lock);
    if (!lock.try_lock_for(opts_.statusTimeout)) return false;
    auto running = std::make_shared<bool>(false);
    auto job = [side = statusSide_, running] {
      Variant state;
      if (InvokeRaw(side->server.get(), L"ServerState", DISPATCH_PROPERTYGET, {}, state)) return;
      const access::Variant v = FromNative(*state);
      if (const auto* i = std::get_if<std::int64_t>(&v.payload)) *running = *i == kServerRunning;
      if (const auto* u = std::get_if<std::uint64_t>(&v.payload)) *running = *u == kServerRunning;
    };
    return status_.Run(job, opts_.statusTimeout) == CallThread::Outcome::kDone && *running;
  }

  void Close() override { Shutdown(opts_.closeTimeout); }

  bool Hung() const { return calls_.Overdue(); }

  // Ends both threads; each releases what it holds once its current call returns. Waits for
  // that at most `wait`, then leaves a hung thread to finish on its own.
  void Shutdown(std::chrono::milliseconds wait) {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    status_.Stop([side = statusSide_] { side->server.Reset(); }, wait);
    calls_.Stop([session = session_] { session->Close(); }, wait);
  }

 private:
  static Clock::time_point Deadline(const utils::Context& ctx, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    return deadline;
  }

  static utils::Error Timeout(const std::string& what, std::chrono::milliseconds limit) {
    return utils::Error(what + " timed out after " + Seconds(limit));
  }

  static utils::Error NotResponding() {
    return utils::Error("OPC server not responding: an earlier call has not returned");
  }

  const ComOptions opts_;
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  std::shared_ptr<StatusSide> statusSide_ = std::make_shared<StatusSide>();
  std::shared_ptr<std::optional<Apartment>> callApartment_;
  std::shared_ptr<std::optional<Apartment>> statusApartment_;
  CallThread calls_;   // Open, AddItems, ReadAll, Write, Close: one at a time
  CallThread status_;  // ServerState, beside whatever calls_ runs
  std::timed_mutex opMu_;
  std::timed_mutex statusMu_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
};

class ComAccess final : public Access {
 public:
  explicit ComAccess(const ComOptions& opts) : opts_(opts) {}

  utils::Result<std::shared_ptr<Connection>> Open(
      const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
      const std::vector<std::string>& itemIds) override {
    auto conn = std::make_shared<ComConnection>(opts_);
    if (auto err = conn->Open(ctx, server, nodes)) {
      // A Connect still running is not waited for: whatever it opens is released by its
      // thread once it returns.
      conn->Shutdown(conn->Hung() ? std::chrono::milliseconds(0) : opts_.closeTimeout);
      return *err;
    }
    if (!itemIds.empty()) conn->AddItems(itemIds);
    return std::shared_ptr<Connection>(std::move(conn));
  }

 private:
  const ComOptions opts_;
};

}  // namespace

std::shared_ptr<Access> NewAccess(const ComOptions& opts) {
  return std::make_shared<ComAccess>(opts);
}

}  // namespace com

utils::Result<std::shared_ptr<Access>> NewComAccess() { return com::NewAccess(); }

}  // namespace opcda::access

#endif  // _WIN32
