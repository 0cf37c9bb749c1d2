#include "opcda/access/com/com_access.h"

#ifdef _WIN32

#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "opcda/access/backends.h"
#include "opcda/access/browse.h"
#include "opcda/access/com/apartment.h"
#include "opcda/access/com/call_thread.h"
#include "opcda/access/com/com.h"
#include "opcda/access/com/com_browse.h"
#include "opcda/access/com/group_events.h"
#include "opcda/access/com/variant.h"
#include "opcda/access/item_time.h"
#include "opcda/access/variant.h"
#include "opcda/access/write_value.h"

namespace opcda::access {

namespace com {

namespace {

// Calls into a server have limits of real time.
CallThread::TimePoint Now() { return utils::SteadyClock()->Now(); }

constexpr SHORT kSourceCache = 1;   // OPCItem.Read from the server's cache
constexpr SHORT kSourceDevice = 2;  // OPCGroup.AsyncRefresh from the devices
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

Variant BoolVariant(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return Variant::Attach(v);
}

// A CLSID in registry form, with or without its braces.
bool IsClsidText(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The ProgID this machine's registry gives the CLSID; the failure as a connection failure.
utils::Result<std::string> ProgIdOf(const std::string& clsidText) {
  const std::string braced = clsidText.front() == '{' ? clsidText : "{" + clsidText + "}";
  CLSID clsid{};
  HRESULT hr = CLSIDFromString(Widen(braced).c_str(), &clsid);
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(hr)) hr = ProgIDFromCLSID(clsid, &progId);
  if (FAILED(hr) || progId == nullptr) {
    const Failure f = FailureOf(FAILED(hr) ? hr : REGDB_E_CLASSNOTREG);
    return utils::Error(
        ConnectionFailed(static_cast<std::uint32_t>(f.code),
                         "no ProgID for " + braced + " on this machine (" + f.description + ")"));
  }
  std::string out = Narrow(progId);
  CoTaskMemFree(progId);
  return out;
}

// What one AddItems chunk did: the ids that are read from now on, and the failures.
struct AddOut {
  std::vector<std::string> readable;
  std::vector<LONG> handles;          // the client handle of each readable id
  std::vector<std::string> failures;  // "failed to add tag %s: %s"
};

// The wrapper runs on this machine and reaches remote servers itself. Without the remote
// context a local server's failure is reported as it is, not as "class not registered".
constexpr DWORD kWrapperContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;

// The automation objects of one connection. Only its call thread touches them.
class Session {
 public:
  utils::Status Open(const std::string& serverName, const std::vector<std::string>& nodes,
                     std::chrono::milliseconds updateRate) {
    // The wrapper's Connect takes ProgIDs only.
    std::string progId = serverName;
    if (IsClsidText(serverName)) {
      auto named = ProgIdOf(serverName);
      if (!named) return TryConnectError({named.error().Text()});
      progId = std::move(named).value();
    }
    if (auto err = Create()) return err;
    std::vector<std::string> reasons;
    std::vector<std::string> tried = nodes.empty() ? std::vector<std::string>{""} : nodes;
    for (const auto& node : tried) {
      std::vector<Variant> args;
      args.push_back(Variant::Text(progId));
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
    // An active group at our read rate keeps the server's cache as fresh as we read it; not
    // subscribed until Subscribe connects a sink for its events. A server that refuses a
    // setting still serves reads, so refusals are not fatal.
    const auto rate = std::clamp<std::int64_t>(updateRate.count(), 0, 0x7FFFFFFF);
    PutProperty(group_.get(), L"UpdateRate", Variant::Int(static_cast<LONG>(rate)));
    PutProperty(group_.get(), L"IsSubscribed", BoolVariant(false));
    PutProperty(group_.get(), L"IsActive", BoolVariant(true));
    auto items = GetObjectProperty(group_.get(), L"OPCItems");
    if (!items) return Fail("OPCItems", items.error());
    items_ = std::move(items).value();
    return {};
  }

  // A second reference to the server object, for the status thread.
  Dispatch Server() const { return server_; }

  // The automation object alone, not connected (for listing a host's servers).
  utils::Status CreateUnconnected() { return Create(); }

  // Adds the ids not yet in the group with one OPCItems.AddItems; ids there already (written
  // so far) are read from now on.
  AddOut AddItems(const std::vector<std::string>& ids) {
    AddOut out;
    std::vector<std::string> fresh;
    for (const auto& id : ids) {
      if (auto it = index_.find(id); it != index_.end()) {
        Item& item = list_[it->second];
        if (!item.writeOnly) continue;
        // Added by a write: its server handle is asked for once, to read it from now on.
        auto handle = GetProperty(item.obj.get(), L"ServerHandle");
        if (!handle) {
          out.failures.push_back(AddTagError(id, handle.error().Text()).Text());
          continue;
        }
        item.serverHandle = static_cast<LONG>(IntOf(**handle));
        item.writeOnly = false;
        out.readable.push_back(id);
        out.handles.push_back(item.clientHandle);
      } else if (std::find(fresh.begin(), fresh.end(), id) == fresh.end()) {
        fresh.push_back(id);
      }
    }
    if (fresh.empty()) return out;
    const std::size_t n = fresh.size();
    auto failAll = [&](const std::string& why) {
      for (const auto& id : fresh) out.failures.push_back(AddTagError(id, why).Text());
    };
    SafeArray idArray = SafeArray::Vector(VT_BSTR, n);
    SafeArray clientHandles = SafeArray::Vector(VT_I4, n);
    if (idArray.get() == nullptr || clientHandles.get() == nullptr) {
      failAll(HresultText(E_OUTOFMEMORY));
      return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
      LONG at = static_cast<LONG>(i + 1);
      Bstr text(fresh[i]);
      LONG handle = nextClientHandle_ + static_cast<LONG>(i);
      if (FAILED(SafeArrayPutElement(idArray.get(), &at, text.get())) ||
          FAILED(SafeArrayPutElement(clientHandles.get(), &at, &handle))) {
        failAll(HresultText(E_OUTOFMEMORY));
        return out;
      }
    }
    const LONG firstHandle = nextClientHandle_;
    SAFEARRAY* idsIn = idArray.get();
    SAFEARRAY* handlesIn = clientHandles.get();
    SafeArray serverHandles;
    SafeArray errors;
    std::vector<Variant> args;
    args.push_back(Variant::Int(static_cast<LONG>(n)));
    args.push_back(Variant::RefToArray(VT_BSTR, &idsIn));
    args.push_back(Variant::RefToArray(VT_I4, &handlesIn));
    args.push_back(Variant::RefToArray(VT_I4, serverHandles.Receive()));
    args.push_back(Variant::RefToArray(VT_I4, errors.Receive()));
    nextClientHandle_ += static_cast<LONG>(n);
    Variant ignored;
    auto f = InvokeRaw(items_.get(), L"AddItems", DISPATCH_METHOD, args, ignored);
    Adopt(idArray, idsIn);
    Adopt(clientHandles, handlesIn);
    if (f) {
      failAll(f->Text());
      return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto err = static_cast<HRESULT>(IntOf(*ElementAt(errors.get(), i)));
      if (i >= errors.Size() || i >= serverHandles.Size()) {
        out.failures.push_back(AddTagError(fresh[i], "no result from the server").Text());
      } else if (FAILED(err)) {
        out.failures.push_back(AddTagError(fresh[i], Describe(err)).Text());
      } else {
        const auto handle = static_cast<LONG>(IntOf(*ElementAt(serverHandles.get(), i)));
        const LONG client = firstHandle + static_cast<LONG>(i);
        index_.emplace(fresh[i], list_.size());
        list_.push_back(Item{fresh[i], Dispatch(), handle, client, false, std::nullopt});
        out.readable.push_back(fresh[i]);
        out.handles.push_back(client);
      }
    }
    return out;
  }

  // One OPCGroup.SyncRead from the cache of the given ids (those in the group for reading),
  // one state per id in their order. A failure of the whole call is every item's error.
  ReadStates ReadItems(const std::vector<std::string>& ids) {
    ReadStates out(ids.size());
    std::vector<const Item*> items;
    std::vector<std::size_t> at;  // each item's position in ids
    items.reserve(ids.size());
    at.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      auto it = index_.find(ids[k]);
      if (it != index_.end() && !list_[it->second].writeOnly) {
        items.push_back(&list_[it->second]);
        at.push_back(k);
      } else {
        out[k].error = "not in the group";
      }
    }
    if (items.empty()) return out;
    const std::size_t n = items.size();
    auto failAll = [&](const std::string& why) {
      for (std::size_t i = 0; i < n; ++i) out[at[i]].error = why;
    };
    SafeArray handles = SafeArray::Vector(VT_I4, n);
    if (handles.get() == nullptr) {
      failAll(HresultText(E_OUTOFMEMORY));
      return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
      LONG at = static_cast<LONG>(i + 1);
      LONG handle = items[i]->serverHandle;
      SafeArrayPutElement(handles.get(), &at, &handle);
    }
    SAFEARRAY* handlesIn = handles.get();
    SafeArray values;
    SafeArray errors;
    Variant qualities;
    Variant timestamps;
    std::vector<Variant> args;
    args.push_back(Variant::Short(kSourceCache));
    args.push_back(Variant::Int(static_cast<LONG>(n)));
    args.push_back(Variant::RefToArray(VT_I4, &handlesIn));
    args.push_back(Variant::RefToArray(VT_VARIANT, values.Receive()));
    args.push_back(Variant::RefToArray(VT_I4, errors.Receive()));
    args.push_back(Variant::RefTo(qualities));
    args.push_back(Variant::RefTo(timestamps));
    Variant ignored;
    auto f = InvokeRaw(group_.get(), L"SyncRead", DISPATCH_METHOD, args, ignored);
    Adopt(handles, handlesIn);
    if (f) {
      failAll(f->Text());
      return out;
    }
    const ArrayView valueAt(values.get());
    const ArrayView errorAt(errors.get());
    const ArrayView qualityAt(ArrayOf(qualities));
    const ArrayView stampAt(ArrayOf(timestamps));
    const std::size_t answered = std::min(valueAt.size(), errorAt.size());
    for (std::size_t i = 0; i < n; ++i) {
      ItemState st;
      const auto err = static_cast<HRESULT>(IntOf(errorAt.At(i)));
      if (i >= answered) {
        st.error = "no result from the server";
      } else if (FAILED(err)) {
        st.error = Describe(err);
      } else {
        st = StateOf(valueAt.At(i), qualityAt.At(i), stampAt.At(i));
      }
      out[at[i]] = std::move(st);
    }
    return out;
  }

  // Converts the value to the item's canonical type (asked of its OPCItem once) and writes it.
  utils::Status Write(const std::string& id, const utils::Any& value) {
    if (!items_) return utils::Error("connection closed");
    Item* item = nullptr;
    if (auto it = index_.find(id); it != index_.end()) {
      item = &list_[it->second];
      if (!item->obj) {
        // Added by AddItems: the item object is fetched once, by its server handle.
        std::vector<Variant> args;
        args.push_back(Variant::Int(item->serverHandle));
        auto obj = CallForObject(items_.get(), L"GetOPCItem", args);
        if (!obj) return utils::Error("failed to write tag " + id + ": " + obj.error().Text());
        item->obj = std::move(obj).value();
      }
    } else {
      const LONG client = nextClientHandle_++;
      auto added = AddItem(id, client);
      if (!added) return AddTagError(id, added.error().Text());
      index_.emplace(id, list_.size());
      list_.push_back(Item{id, std::move(added).value(), 0, client, true, std::nullopt});
      item = &list_.back();
    }
    if (!item->canonical) {
      // A wrapper without the property leaves the conversion to the server, as before.
      auto type = GetProperty(item->obj.get(), L"CanonicalDataType");
      item->canonical = type ? static_cast<VarType>(IntOf(**type)) : VarType::Empty;
    }
    auto converted = ConvertForWrite(value, *item->canonical);
    if (!converted)
      return utils::Error::Wrap("failed to write tag " + id + ": ", converted.error());
    auto native = ToNative(*converted);
    if (!native) return utils::Error::Wrap("failed to write tag " + id + ": ", native.error());
    std::vector<Variant> args;
    args.push_back(std::move(native).value());
    Variant ignored;
    auto f = InvokeRaw(item->obj.get(), L"Write", DISPATCH_METHOD, args, ignored);
    if (f) return utils::Error("failed to write tag " + id + ": " + Explain(*f));
    return {};
  }

  // Connects the sink to the group's DataChange events, then makes the group report: active,
  // subscribed, at the rate and deadband given. Asks for one report of every item (from the
  // server's cache), which servers do not all send of themselves when a group is subscribed;
  // `refreshed` says whether the server took that request.
  utils::Status Subscribe(std::chrono::milliseconds rate, double deadband, const Dispatch& sink,
                          bool& refreshed) {
    if (!group_) return utils::Error("connection closed");
    if (events_) return utils::Error("the group is already subscribed");
    ComPtr<IConnectionPointContainer> points;
    HRESULT hr = group_->QueryInterface(IID_IConnectionPointContainer, points.ReceiveVoid());
    if (FAILED(hr)) return utils::Error("the group has no events: " + Describe(hr));
    ComPtr<IConnectionPoint> point;
    hr = points->FindConnectionPoint(kGroupEventsIid, point.Receive());
    if (FAILED(hr) || !point) {
      return utils::Error("the group has no DataChange events: " +
                          Describe(FAILED(hr) ? hr : E_NOINTERFACE));
    }
    DWORD cookie = 0;
    hr = point->Advise(sink.get(), &cookie);
    if (FAILED(hr)) return utils::Error("connecting to the group's events failed: " + Describe(hr));
    events_ = std::move(point);
    eventsCookie_ = cookie;
    const auto ms = std::clamp<std::int64_t>(rate.count(), 0, 0x7FFFFFFF);
    Variant band;
    band.get()->vt = VT_R4;
    band.get()->fltVal = static_cast<float>(std::clamp(deadband, 0.0, 100.0));
    // The rate and deadband are the server's to revise; being subscribed is not.
    PutProperty(group_.get(), L"UpdateRate", Variant::Int(static_cast<LONG>(ms)));
    PutProperty(group_.get(), L"DeadBand", std::move(band));
    PutProperty(group_.get(), L"IsActive", BoolVariant(true));
    if (auto f = PutProperty(group_.get(), L"IsSubscribed", BoolVariant(true))) {
      Unsubscribe();
      return utils::Error("the group refuses to be subscribed: " + Explain(*f));
    }
    refreshed = !AsyncRefresh(kSourceCache).has_value();
    return {};
  }

  // OPCGroup.AsyncRefresh: the server reports every item through DataChange.
  std::optional<Failure> AsyncRefresh(SHORT source) {
    if (!group_) return Failure{E_FAIL, "connection closed"};
    LONG cancelId = 0;  // CancelID, [out] long
    VARIANT cancel;
    VariantInit(&cancel);
    cancel.vt = VT_BYREF | VT_I4;
    cancel.plVal = &cancelId;
    std::vector<Variant> args;
    args.push_back(Variant::Short(source));
    args.push_back(Variant::Int(++transaction_));
    args.push_back(Variant::Attach(cancel));
    Variant ignored;
    return InvokeRaw(group_.get(), L"AsyncRefresh", DISPATCH_METHOD, args, ignored);
  }

  // Disconnects the sink; the server drops its reference to it.
  void Unsubscribe() {
    if (!events_) return;
    if (group_) PutProperty(group_.get(), L"IsSubscribed", BoolVariant(false));
    events_->Unadvise(eventsCookie_);
    events_.Reset();
    eventsCookie_ = 0;
  }

  // Items, item collection and group first, then the server connection and object.
  void Close() {
    Unsubscribe();
    while (!list_.empty()) list_.pop_back();
    index_.clear();
    errorTexts_.clear();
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
    Dispatch obj;           // the OPCItem, fetched when first written
    LONG serverHandle = 0;  // from AddItems; 0 for an item added by a write
    LONG clientHandle = 0;  // ours, unique in the group: what change reports name
    bool writeOnly = false;
    std::optional<VarType> canonical;  // asked when first written; VT_EMPTY: not known
  };

  utils::Status Create() {
    std::vector<std::string> reasons;
    for (const wchar_t* progId : kAutomationProgIds) {
      CLSID clsid{};
      HRESULT hr = CLSIDFromProgID(progId, &clsid);
      if (SUCCEEDED(hr)) {
        hr =
            CoCreateInstance(clsid, nullptr, kWrapperContext, IID_IDispatch, server_.ReceiveVoid());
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

  // OPCItems.AddItem; the failure's text as Explain gives it.
  utils::Result<Dispatch> AddItem(const std::string& id, LONG clientHandle) {
    std::vector<Variant> args;
    args.push_back(Variant::Text(id));
    args.push_back(Variant::Int(clientHandle));
    Variant result;
    if (auto f = InvokeRaw(items_.get(), L"AddItem", DISPATCH_METHOD, args, result)) {
      return utils::Error(Explain(*f));
    }
    return AsDispatch(std::move(result), L"AddItem");
  }

  // The text of a code the server gave, asking the server first (OPCServer.GetErrorString).
  // Texts are kept per code: a thousand items failing alike ask once.
  std::string Describe(HRESULT hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    if (auto it = errorTexts_.find(code); it != errorTexts_.end()) return it->second;
    const CodeLookup server = [this](std::uint32_t c) { return ServerErrorString(c); };
    std::string text = FailureOf(hr, server).Text();
    if (errorTexts_.size() < kErrorTextsKept) errorTexts_.emplace(code, text);
    return text;
  }
  // A failed call's text: the callee's own description, else as Describe.
  std::string Explain(const Failure& f) { return f.fromCallee ? f.Text() : Describe(f.code); }

  std::string ServerErrorString(std::uint32_t code) {
    if (!server_ || !connected_) return {};
    std::vector<Variant> args;
    args.push_back(Variant::Int(static_cast<LONG>(code)));
    Variant text;
    if (InvokeRaw(server_.get(), L"GetErrorString", DISPATCH_METHOD, args, text)) return {};
    if (text.vt() != VT_BSTR) return {};
    return BstrText(text.get()->bstrVal);
  }

  Dispatch server_;
  bool connected_ = false;
  Dispatch groups_;
  Dispatch group_;
  Dispatch items_;
  std::vector<Item> list_;  // in order of addition
  LONG nextClientHandle_ = 1;
  ComPtr<IConnectionPoint> events_;  // the group's DataChange, while subscribed
  DWORD eventsCookie_ = 0;
  LONG transaction_ = 0;  // of the last AsyncRefresh
  std::unordered_map<std::string, std::size_t> index_;
  static constexpr std::size_t kErrorTextsKept = 256;
  std::unordered_map<std::uint32_t, std::string> errorTexts_;  // of this connection's server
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
    auto job = [session = session_, out, server, nodes, rate = opts_.updateRate] {
      out->status = session->Open(server, nodes, rate);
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
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!Waiting([&] { return lock.try_lock_until(Now() + opts_.addTimeout); })) {
      return Timeout("adding items", opts_.addTimeout);
    }
    std::vector<std::string> failures;
    const std::size_t chunk = std::max<std::size_t>(1, opts_.addChunk);
    for (std::size_t from = 0; from < itemIds.size(); from += chunk) {
      const std::size_t to = std::min(itemIds.size(), from + chunk);
      auto part =
          std::make_shared<std::vector<std::string>>(itemIds.begin() + from, itemIds.begin() + to);
      auto out = std::make_shared<AddOut>();
      auto job = [session = session_, out, part] { *out = session->AddItems(*part); };
      const auto outcome = calls_.Run(job, Now() + opts_.addTimeout);
      if (outcome == CallThread::Outcome::kDone) {
        const auto reports = Reports();
        for (std::size_t k = 0; k < out->readable.size(); ++k) {
          if (!readSet_.insert(out->readable[k]).second) continue;
          const LONG handle = k < out->handles.size() ? out->handles[k] : 0;
          positions_.emplace_back(handle, readIds_.size());
          if (reports) reports->Map(handle, readIds_.size());
          readIds_.push_back(std::move(out->readable[k]));
        }
        for (auto& f : out->failures) failures.push_back(std::move(f));
        continue;
      }
      if (outcome == CallThread::Outcome::kStopped) return utils::Error("connection closed");
      const std::string reason = outcome == CallThread::Outcome::kTimedOut
                                     ? "timed out after " + Seconds(opts_.addTimeout)
                                     : NotResponding().Text();
      for (std::size_t i = from; i < itemIds.size(); ++i) {
        failures.push_back(AddTagError(itemIds[i], reason).Text());
      }
      break;
    }
    if (failures.empty()) return {};
    return utils::Error(Join(failures, "; "));
  }

  std::vector<std::string> ReadIds() override {
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!Waiting([&] { return lock.try_lock_until(Now() + opts_.addTimeout); })) return {};
    return readIds_;
  }

  void ReadInto(const utils::Context& ctx, ReadStates& result) override {
    result.clear();
    if (closed_ || ctx.Done()) return;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!Waiting([&] { return LockUnlessDone(lock, ctx, Deadline(ctx, opts_.callTimeout)); })) {
      return;
    }
    result.reserve(readIds_.size());
    const std::size_t chunk = std::max<std::size_t>(1, opts_.readChunk);
    for (std::size_t from = 0; from < readIds_.size(); from += chunk) {
      const std::size_t to = std::min(readIds_.size(), from + chunk);
      auto part = std::make_shared<std::vector<std::string>>(readIds_.begin() + from,
                                                             readIds_.begin() + to);
      auto out = std::make_shared<ReadStates>();
      auto job = [session = session_, out, part] { *out = session->ReadItems(*part); };
      const auto outcome = calls_.Run(job, Deadline(ctx, opts_.callTimeout), ctx.StopToken());
      if (outcome == CallThread::Outcome::kDone) {
        std::move(out->begin(), out->end(), std::back_inserter(result));
        continue;
      }
      // A server that does not answer in time: every item not read says so. On a stop, or
      // when an earlier call still hangs, what was read is all there is.
      if (outcome == CallThread::Outcome::kTimedOut && !ctx.Done()) {
        const std::string why = "read timed out after " + Seconds(opts_.callTimeout);
        result.resize(readIds_.size());
        for (std::size_t i = from; i < readIds_.size(); ++i) result[i].error = why;
      }
      break;
    }
  }

  utils::Status Write(const std::string& itemId, const utils::Any& value) override {
    if (closed_) return utils::Error("connection closed");
    // Lists, maps and bytes never reach the call thread.
    if (auto plain = FromAny(value); !plain) return plain.error();
    const auto deadline = Now() + opts_.callTimeout;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!Waiting([&] { return lock.try_lock_until(deadline); })) {
      return Timeout("writing " + itemId, opts_.callTimeout);
    }
    auto out = std::make_shared<utils::Status>();
    auto job = [session = session_, out, value, itemId] { *out = session->Write(itemId, value); };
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

  utils::Status Subscribe(const SubscribeOptions& options) override {
    if (!options.onChange) return utils::Error("a subscription needs a callback");
    if (closed_) return utils::Error("connection closed");
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!Waiting([&] { return lock.try_lock_until(Now() + opts_.callTimeout); })) {
      return Timeout("subscribing", opts_.callTimeout);
    }
    if (Reports()) return utils::Error("the group is already subscribed");
    auto reports = std::make_shared<ChangeReports>(options.onChange);
    for (const auto& [handle, position] : positions_) reports->Map(handle, position);
    {
      // Set before the server may report, and for a Close that comes meanwhile to end.
      std::lock_guard r(reportsMu_);
      if (closed_) return utils::Error("connection closed");
      reports_ = reports;
    }
    auto out = std::make_shared<utils::Status>();
    auto refreshed = std::make_shared<bool>(false);
    auto job = [session = session_, out, refreshed,
                sink = NewGroupEventSink(reports, kGroupEventsIid), rate = options.updateRate,
                band = options.deadbandPercent] {
      *out = session->Subscribe(rate, band, sink, *refreshed);
    };
    utils::Status status;
    switch (calls_.Run(job, Now() + opts_.callTimeout)) {
      case CallThread::Outcome::kDone:
        status = *out;
        break;
      case CallThread::Outcome::kTimedOut:
        status = Timeout("subscribing", opts_.callTimeout);
        break;
      case CallThread::Outcome::kBusy:
        status = NotResponding();
        break;
      default:
        status = utils::Error("connection closed");
    }
    if (status) {
      std::lock_guard r(reportsMu_);
      if (reports_ == reports) reports_.reset();
      reports->Close();
      return status;
    }
    lock.unlock();
    // The first report of every item, from a read where the server refused to send it.
    if (!*refreshed) RefreshByRead(*reports);
    return {};
  }

  // OPCGroup.AsyncRefresh from the devices; a server without it is read instead (one read of
  // every item from its cache), the states handed over as one report.
  utils::Status Refresh() override {
    if (closed_) return utils::Error("connection closed");
    auto reports = Reports();
    if (!reports) return utils::Error("the group is not subscribed");
    auto out = std::make_shared<std::optional<Failure>>();
    {
      std::unique_lock lock(opMu_, std::defer_lock);
      const auto deadline = Now() + opts_.callTimeout;
      if (!Waiting([&] { return lock.try_lock_until(deadline); })) {
        return Timeout("refreshing", opts_.callTimeout);
      }
      auto job = [session = session_, out] { *out = session->AsyncRefresh(kSourceDevice); };
      switch (calls_.Run(job, deadline)) {
        case CallThread::Outcome::kDone:
          break;
        case CallThread::Outcome::kTimedOut:
          return Timeout("refreshing", opts_.callTimeout);
        case CallThread::Outcome::kBusy:
          return NotResponding();
        default:
          return utils::Error("connection closed");
      }
    }
    if (!out->has_value()) return {};
    const HRESULT code = (*out)->code;
    if (code != DISP_E_UNKNOWNNAME && code != DISP_E_MEMBERNOTFOUND && code != E_NOTIMPL) {
      return utils::Error("refresh failed: " + (*out)->Text());
    }
    if (!RefreshByRead(*reports)) return utils::Error("refresh by a read failed: nothing read");
    return {};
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

  // One chunk of browser calls at a time under opMu_; between chunks, the other operations
  // waiting for it go first.
  utils::Result<BrowseResult> Browse(const utils::Context& ctx,
                                     const BrowseRequest& request) override {
    if (auto bad = CheckBrowseRequest(request)) return *bad;
    auto browser = std::make_shared<std::optional<Browser>>();
    // The browser's objects are released on the call thread, or by a hung job when it returns.
    auto release = [&] {
      std::unique_lock lock(opMu_, std::defer_lock);
      if (lock.try_lock_for(opts_.closeTimeout)) {
        calls_.Run([browser] { browser->reset(); }, opts_.closeTimeout);
      }
    };
    while (true) {
      if (closed_) return utils::Error("connection closed");
      if (ctx.Done()) {
        release();
        return utils::Error("browse abandoned: the request ended");
      }
      std::unique_lock lock(opMu_, std::defer_lock);
      if (!LockUnlessDone(lock, ctx, Deadline(ctx, opts_.callTimeout))) {
        if (ctx.Done()) continue;
        return Timeout("browsing", opts_.callTimeout);
      }
      auto done = std::make_shared<bool>(false);
      auto job = [session = session_, browser, done, request, calls = opts_.browseChunk] {
        if (!*browser) browser->emplace(session->Server(), request);
        *done = (*browser)->Step(calls);
      };
      // A step is short and always waited for: one given up on would leave the call thread
      // overdue, and the connection taken for lost. The context is asked between steps.
      switch (calls_.Run(job, Now() + opts_.callTimeout)) {
        case CallThread::Outcome::kDone:
          break;
        case CallThread::Outcome::kTimedOut:
          return Timeout("browsing", opts_.callTimeout);
        case CallThread::Outcome::kBusy:
          return NotResponding();
        default:
          return utils::Error("connection closed");
      }
      if (*done) {
        auto out = (*browser)->Take();
        lock.unlock();
        release();
        return out;
      }
      lock.unlock();
      for (int i = 0; i < 100 && waiting_ > 0; ++i) std::this_thread::yield();
      while (waiting_ > 0 && !closed_ && !ctx.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  void Close() override { Shutdown(opts_.closeTimeout); }

  bool Hung() const { return calls_.Overdue(); }

  // Ends both threads at once; each releases what it holds once its current call returns.
  // Calls waiting on them give up now. Waits for both at most `wait` in all, then leaves a
  // hung thread to finish on its own: what it holds is leaked until its call returns.
  void Shutdown(std::chrono::milliseconds wait) {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    const auto deadline = Now() + wait;
    // Reports end first (a report in progress is waited for: it only copies); the server is
    // told on the call thread, with the rest.
    std::shared_ptr<ChangeReports> reports;
    {
      std::lock_guard r(reportsMu_);
      reports = std::move(reports_);
    }
    if (reports) reports->Close();
    status_.RequestStop([side = statusSide_] { side->server.Reset(); });
    calls_.RequestStop([session = session_] { session->Close(); });
    auto left = [&] { return std::max(utils::Duration::zero(), deadline - Now()); };
    status_.Stop(nullptr, left());
    calls_.Stop(nullptr, left());
  }

 private:
  static CallThread::TimePoint Deadline(const utils::Context& ctx,
                                        std::chrono::milliseconds limit) {
    auto deadline = Now() + limit;
    // The context's deadline counts when it is a time of the same, real clock.
    const bool real = &ctx.TimeSource() == utils::SteadyClock().get();
    if (auto d = ctx.Deadline(); d && real) deadline = std::min(deadline, *d);
    return deadline;
  }

  // Behind a write that hangs, a read waits for its turn until the deadline, and no longer
  // than its context: a stop must not wait out the write's time limit.
  static bool LockUnlessDone(std::unique_lock<std::timed_mutex>& lock, const utils::Context& ctx,
                             CallThread::TimePoint deadline) {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    while (!lock.try_lock_until(std::min(deadline, Now() + kSlice))) {
      if (ctx.Done() || Now() >= deadline) return false;
    }
    return true;
  }

  // Runs lockIt (which takes opMu_), counting the caller as waiting meanwhile.
  template <class F>
  bool Waiting(F lockIt) {
    ++waiting_;
    const bool got = lockIt();
    --waiting_;
    return got;
  }

  // One read of every item, handed to the subscriber as one report; false when nothing was read.
  bool RefreshByRead(ChangeReports& reports) {
    ReadStates states;
    ReadInto(utils::Context::Background(), states);
    if (states.empty()) return false;
    std::vector<ItemChange> changes(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) changes[i] = {i, std::move(states[i])};
    reports.Deliver(changes);
    return true;
  }

  std::shared_ptr<ChangeReports> Reports() {
    std::lock_guard r(reportsMu_);
    return reports_;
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
  CallThread calls_;       // Open, AddItems, ReadAll, Write, Close: one at a time
  CallThread status_;      // ServerState, beside whatever calls_ runs
  std::timed_mutex opMu_;  // AddItems, ReadAll, Write one at a time; guards the two below
  std::vector<std::string> readIds_;  // the items read, in order of addition
  std::unordered_set<std::string> readSet_;
  std::atomic<int> waiting_{0};  // callers waiting for opMu_, which a browse lets go first
  std::vector<std::pair<LONG, std::size_t>> positions_;  // client handle, read position
  std::mutex reportsMu_;
  std::shared_ptr<ChangeReports> reports_;  // while subscribed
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

  // GetOPCServers of an automation object of its own, on a thread of its own.
  utils::Result<std::vector<ServerInfo>> Servers(const utils::Context& ctx,
                                                 const std::string& host) override {
    auto apartment = std::make_shared<std::optional<Apartment>>();
    CallThread thread(EnterApartment(apartment), LeaveApartment(apartment));
    auto out = std::make_shared<utils::Result<std::vector<ServerInfo>>>(std::vector<ServerInfo>{});
    auto job = [out, host] {
      Session session;
      if (auto err = session.CreateUnconnected()) {
        *out = *err;
        return;
      }
      *out = ListServers(session.Server().get(), host);
      session.Close();
    };
    auto deadline = Now() + opts_.openTimeout;
    if (auto d = ctx.Deadline(); d && &ctx.TimeSource() == utils::SteadyClock().get()) {
      deadline = std::min(deadline, *d);
    }
    const auto outcome = thread.Run(job, deadline, ctx.StopToken());
    // A GetOPCServers still running is not waited for: its thread ends when it returns.
    thread.Stop(nullptr, outcome == CallThread::Outcome::kDone ? opts_.closeTimeout
                                                               : std::chrono::milliseconds(0));
    if (outcome == CallThread::Outcome::kDone) return *out;
    if (auto err = ctx.Err()) return *err;
    return utils::Error("listing the OPC servers of " +
                        (host.empty() ? std::string("this machine") : host) + " timed out after " +
                        Seconds(opts_.openTimeout));
  }

 private:
  const ComOptions opts_;
};

}  // namespace

std::shared_ptr<Access> NewAccess(const ComOptions& opts) {
  return std::make_shared<ComAccess>(opts);
}

}  // namespace com

utils::Result<std::shared_ptr<Access>> NewComAccess(std::chrono::milliseconds updateRate) {
  com::ComOptions opts;
  opts.updateRate = updateRate;
  return com::NewAccess(opts);
}

}  // namespace opcda::access

#endif  // _WIN32
