#include "opcda/access/da/da_access.h"

#ifdef _WIN32

#include <ocidl.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "opcda/access/com/variant.h"
#include "opcda/access/da/da_browse.h"
#include "opcda/access/da/da_callback.h"
#include "opcda/access/da/da_interfaces.h"
#include "opcda/access/error_text.h"
#include "opcda/access/item_time.h"
#include "opcda/access/variant.h"
#include "opcda/access/write_value.h"

namespace opcda::access {

namespace da {

namespace {

using com::CallThread;
using com::ComOptions;
using com::ComPtr;
using com::TaskMem;
// Calls into a server have limits of real time.
CallThread::TimePoint Now() { return utils::SteadyClock()->Now(); }

constexpr OPCHANDLE kClientGroup = 1;
// Server calls of a browse per chunk (about one item's id and properties each): what the
// connection's reads wait for at most.
constexpr std::size_t kBrowseUnits = 32;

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

std::uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The class of `server`: a CLSID in braces as it is, otherwise a ProgID of this machine.
HRESULT ClassOf(const std::string& server, CLSID& clsid) {
  const std::wstring text = com::Widen(server);
  if (!text.empty() && text.front() == L'{') return CLSIDFromString(text.c_str(), &clsid);
  return CLSIDFromProgID(text.c_str(), &clsid);
}

// What one AddItems chunk did: the ids that are read from now on, and the failures.
struct AddOut {
  std::vector<std::string> readable;
  std::vector<OPCHANDLE> clients;     // of each readable id: its client handle
  std::vector<std::string> failures;  // "failed to add tag %s: %s"
};

// The server's interfaces of one connection. Only its call thread touches them.
class Session {
 public:
  utils::Status Open(const std::string& serverName, const std::vector<std::string>& nodes,
                     std::chrono::milliseconds updateRate) {
    std::vector<std::string> reasons;
    const std::vector<std::string> tried = nodes.empty() ? std::vector<std::string>{""} : nodes;
    CLSID clsid{};
    const HRESULT classHr = ClassOf(serverName, clsid);
    for (const auto& node : tried) {
      if (FAILED(classHr)) {
        const auto f = com::FailureOf(classHr);
        reasons.push_back(ConnectionFailed(static_cast<std::uint32_t>(f.code), f.description));
        continue;
      }
      const HRESULT hr = Create(clsid, node);
      if (SUCCEEDED(hr)) break;
      const auto f = com::FailureOf(hr);
      reasons.push_back(ConnectionFailed(static_cast<std::uint32_t>(f.code), f.description));
    }
    if (!server_) return TryConnectError(reasons);

    // Optional: a server without IOPCCommon still serves; its errors then read as the system's.
    if (SUCCEEDED(server_->QueryInterface(__uuidof(IOPCCommon), common_.ReceiveVoid()))) {
      common_->SetClientName(kClientName);
    }
    // One private, active group at our read rate: the server keeps its cache as fresh as we
    // read it. A deadband of 0 takes every change.
    const auto rate =
        static_cast<DWORD>(std::clamp<std::int64_t>(updateRate.count(), 0, 0x7FFFFFFF));
    FLOAT deadband = 0.0f;
    DWORD revised = 0;
    const HRESULT hr = server_->AddGroup(
        L"", TRUE, rate, kClientGroup, nullptr, &deadband, LOCALE_SYSTEM_DEFAULT, &group_, &revised,
        __uuidof(IOPCItemMgt), reinterpret_cast<IUnknown**>(items_.Receive()));
    if (FAILED(hr) || !items_) return Fail("AddGroup", FAILED(hr) ? hr : E_NOINTERFACE);
    const HRESULT qi = items_->QueryInterface(__uuidof(IOPCSyncIO), sync_.ReceiveVoid());
    if (FAILED(qi) || !sync_) return Fail("IOPCSyncIO", FAILED(qi) ? qi : E_NOINTERFACE);
    return {};
  }

  // A second reference to the server, for the status thread (one apartment: no marshalling).
  ComPtr<IOPCServer> Server() const { return server_; }

  // Adds the ids not yet in the group with one IOPCItemMgt::AddItems, each in the server's own
  // type; ids there already (written so far) are read from now on.
  AddOut AddItems(const std::vector<std::string>& ids, bool writeOnly = false) {
    AddOut out;
    std::vector<std::string> fresh;
    for (const auto& id : ids) {
      if (auto it = index_.find(id); it != index_.end()) {
        Item& item = list_[it->second];
        if (!item.writeOnly || writeOnly) continue;
        item.writeOnly = false;
        out.readable.push_back(id);
        out.clients.push_back(ClientHandle(it->second));
      } else if (std::find(fresh.begin(), fresh.end(), id) == fresh.end()) {
        fresh.push_back(id);
      }
    }
    if (fresh.empty()) return out;
    if (!items_) {
      for (const auto& id : fresh)
        out.failures.push_back(AddTagError(id, "connection closed").Text());
      return out;
    }
    const std::size_t n = fresh.size();
    std::vector<std::wstring> wide(n);
    std::vector<OPCITEMDEF> defs(n);
    wchar_t noPath[] = L"";
    for (std::size_t i = 0; i < n; ++i) {
      wide[i] = com::Widen(fresh[i]);
      defs[i] = OPCITEMDEF{};
      defs[i].szAccessPath = noPath;
      defs[i].szItemID = wide[i].data();
      defs[i].bActive = TRUE;
      defs[i].hClient = ClientHandle(list_.size() + i);
      defs[i].vtRequestedDataType = VT_EMPTY;  // the server's canonical type
    }
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errors;
    const HRESULT hr =
        items_->AddItems(static_cast<DWORD>(n), defs.data(), results.Receive(), errors.Receive());
    for (std::size_t i = 0; results && i < n; ++i) CoTaskMemFree(results.get()[i].pBlob);
    if (FAILED(hr) || !results || !errors) {
      const std::string why = ErrorText(FAILED(hr) ? hr : E_POINTER);
      for (const auto& id : fresh) out.failures.push_back(AddTagError(id, why).Text());
      return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const HRESULT err = errors.get()[i];
      if (FAILED(err)) {
        out.failures.push_back(AddTagError(fresh[i], ErrorText(err)).Text());
        continue;
      }
      const OPCITEMRESULT& r = results.get()[i];
      if (!writeOnly) {
        out.readable.push_back(fresh[i]);
        out.clients.push_back(ClientHandle(list_.size()));
      }
      index_.emplace(fresh[i], list_.size());
      list_.push_back(Item{fresh[i], r.hServer, r.vtCanonicalDataType, writeOnly});
    }
    return out;
  }

  // One IOPCSyncIO::Read from the cache of the given ids (those in the group for reading), one
  // state per id in their order. A failure of the whole call is every item's error.
  ReadStates ReadItems(const std::vector<std::string>& ids) {
    ReadStates out(ids.size());
    std::vector<OPCHANDLE> handles;
    std::vector<std::size_t> at;  // each handle's position in ids
    handles.reserve(ids.size());
    at.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      auto it = index_.find(ids[k]);
      if (it != index_.end() && !list_[it->second].writeOnly) {
        handles.push_back(list_[it->second].server);
        at.push_back(k);
      } else {
        out[k].error = "not in the group";
      }
    }
    if (handles.empty()) return out;
    const std::size_t n = handles.size();
    auto failAll = [&](const std::string& why) {
      for (std::size_t i = 0; i < n; ++i) out[at[i]].error = why;
    };
    if (!sync_) {
      failAll("connection closed");
      return out;
    }
    TaskMem<OPCITEMSTATE> states;
    TaskMem<HRESULT> errors;
    const HRESULT hr = sync_->Read(OPC_DS_CACHE, static_cast<DWORD>(n), handles.data(),
                                   states.Receive(), errors.Receive());
    if (FAILED(hr) || !states || !errors) {
      for (std::size_t i = 0; states && i < n; ++i) VariantClear(&states.get()[i].vDataValue);
      failAll(ErrorText(FAILED(hr) ? hr : E_POINTER));
      return out;
    }
    for (std::size_t i = 0; i < n; ++i) {
      OPCITEMSTATE& s = states.get()[i];
      ItemState& st = out[at[i]];
      if (const HRESULT err = errors.get()[i]; FAILED(err)) {
        st.error = ErrorText(err);
      } else {
        st.value = ToAny(com::FromNative(s.vDataValue));
        st.quality = s.wQuality;
        st.timestamp = FileTimeToItemTime(Ticks(s.ftTimeStamp));
      }
      VariantClear(&s.vDataValue);
    }
    return out;
  }

  // Converts the value to the item's canonical type (known from AddItems) and writes it with
  // one IOPCSyncIO::Write; an id not in the group is added first, write-only.
  utils::Status Write(const std::string& id, const utils::Any& value) {
    if (!sync_) return utils::Error("connection closed");
    auto it = index_.find(id);
    if (it == index_.end()) {
      AddOut added = AddItems({id}, true);
      if (!added.failures.empty()) return utils::Error(added.failures.front());
      it = index_.find(id);
      if (it == index_.end()) return AddTagError(id, "no result from the server");
    }
    const Item& item = list_[it->second];
    auto converted = ConvertForWrite(value, static_cast<VarType>(item.canonical));
    if (!converted)
      return utils::Error::Wrap("failed to write tag " + id + ": ", converted.error());
    auto native = com::ToNative(*converted);
    if (!native) return utils::Error::Wrap("failed to write tag " + id + ": ", native.error());
    OPCHANDLE handle = item.server;
    TaskMem<HRESULT> errors;
    const HRESULT hr = sync_->Write(1, &handle, native->get(), errors.Receive());
    HRESULT err = hr;
    if (SUCCEEDED(hr)) err = errors ? errors.get()[0] : E_POINTER;
    if (FAILED(err)) return utils::Error("failed to write tag " + id + ": " + ErrorText(err));
    return {};
  }

  // A browse, in steps (da_browse.h); a new one replaces one given up on.
  void StartBrowse(const BrowseRequest& request) {
    browser_.reset();
    if (!server_) return;
    browser_ =
        std::make_unique<Browser>(server_, request, [this](HRESULT hr) { return ErrorText(hr); });
  }
  // True once the browse is over; its answer is then in `out`.
  bool BrowseStep(std::size_t units, utils::Result<BrowseResult>& out) {
    if (!browser_) {
      out = utils::Error("connection closed");
      return true;
    }
    if (!browser_->Step(units)) return false;
    out = browser_->Take();
    browser_.reset();
    return true;
  }
  void EndBrowse() { browser_.reset(); }

  // Makes the group report to `callback`: its state (active, the update rate, the deadband),
  // then the callback advised through the group's connection point, then a refresh from the
  // server's cache for the first report of every item (a server need not send one on its own).
  utils::Status Subscribe(IOPCDataCallback* callback, DWORD rate, FLOAT deadband) {
    if (!items_) return utils::Error("connection closed");
    if (point_) return utils::Error("the group is already subscribed");
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = items_->QueryInterface(__uuidof(IOPCGroupStateMgt), state.ReceiveVoid());
    if (FAILED(hr) || !state) return Failed("IOPCGroupStateMgt", FAILED(hr) ? hr : E_NOINTERFACE);
    DWORD revised = 0;
    BOOL active = TRUE;
    hr = state->SetState(&rate, &revised, &active, nullptr, &deadband, nullptr, nullptr);
    if (FAILED(hr)) return Failed("SetState", hr);
    ComPtr<IConnectionPointContainer> points;
    hr = items_->QueryInterface(IID_IConnectionPointContainer, points.ReceiveVoid());
    if (FAILED(hr) || !points) {
      return Failed("IConnectionPointContainer", FAILED(hr) ? hr : E_NOINTERFACE);
    }
    ComPtr<IConnectionPoint> point;
    hr = points->FindConnectionPoint(__uuidof(IOPCDataCallback), point.Receive());
    if (FAILED(hr) || !point) return Failed("FindConnectionPoint", FAILED(hr) ? hr : E_NOINTERFACE);
    DWORD cookie = 0;
    hr = point->Advise(callback, &cookie);
    if (FAILED(hr)) return Failed("Advise", hr);
    point_ = std::move(point);
    cookie_ = cookie;
    // Without IOPCAsyncIO2 the server's own reports are all there is: no refreshes.
    items_->QueryInterface(__uuidof(IOPCAsyncIO2), async_.ReceiveVoid());
    if (async_) {
      DWORD cancel = 0;
      async_->Refresh2(OPC_DS_CACHE, ++transaction_, &cancel);
    }
    return {};
  }

  // A report of every active item, read from the device; it comes as an OnDataChange.
  utils::Status Refresh() {
    if (!point_) return utils::Error("the group is not subscribed");
    if (!async_) return utils::Error("refresh failed: the server has no IOPCAsyncIO2");
    DWORD cancel = 0;
    const HRESULT hr = async_->Refresh2(OPC_DS_DEVICE, ++transaction_, &cancel);
    if (FAILED(hr)) return utils::Error("refresh failed: " + ErrorText(hr));
    return {};
  }

  // The browse, the subscription, then the items, then the group, then the server's interfaces.
  void Close() {
    browser_.reset();
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    async_.Reset();
    if (items_ && !list_.empty()) {
      std::vector<OPCHANDLE> handles;
      handles.reserve(list_.size());
      for (const auto& item : list_) handles.push_back(item.server);
      TaskMem<HRESULT> errors;
      items_->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), errors.Receive());
    }
    list_.clear();
    index_.clear();
    texts_.clear();
    sync_.Reset();
    items_.Reset();
    if (server_ && group_ != 0) server_->RemoveGroup(group_, FALSE);
    group_ = 0;
    common_.Reset();
    server_.Reset();
  }

  // The text of a code the server gave, asking the server first (IOPCCommon::GetErrorString).
  // Texts are kept per code: a thousand items failing alike ask once.
  std::string ErrorText(HRESULT hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    if (auto it = texts_.find(code); it != texts_.end()) return it->second;
    const CodeLookup server = [this](std::uint32_t c) { return ServerErrorString(c); };
    std::string text = com::FailureOf(hr, server).Text();
    if (texts_.size() < kErrorTextsKept) texts_.emplace(code, text);
    return text;
  }

 private:
  struct Item {
    std::string id;
    OPCHANDLE server = 0;
    VARTYPE canonical = VT_EMPTY;
    bool writeOnly = false;
  };

  static OPCHANDLE ClientHandle(std::size_t index) { return static_cast<OPCHANDLE>(index + 1); }

  utils::Status Failed(const char* step, HRESULT hr) {
    return utils::Error(std::string(step) + " failed: " + ErrorText(hr));
  }

  HRESULT Create(const CLSID& clsid, const std::string& node) {
    std::wstring host = com::Widen(node);
    COSERVERINFO info{};
    info.pwszName = host.data();
    MULTI_QI qi{&__uuidof(IOPCServer), nullptr, S_OK};
    // In-process, local or remote as the server registers; a named node is reached by DCOM.
    HRESULT hr =
        CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, node.empty() ? nullptr : &info, 1, &qi);
    if (SUCCEEDED(hr)) hr = qi.hr;
    if (FAILED(hr)) {
      if (qi.pItf != nullptr) qi.pItf->Release();
      return hr;
    }
    server_ = ComPtr<IOPCServer>::Attach(static_cast<IOPCServer*>(qi.pItf));
    return S_OK;
  }

  std::string ServerErrorString(std::uint32_t code) {
    if (!common_) return {};
    TaskMem<wchar_t> text;
    if (FAILED(common_->GetErrorString(static_cast<HRESULT>(code), text.Receive())) || !text) {
      return {};
    }
    return com::Narrow(text.get());
  }

  utils::Status Fail(const char* step, HRESULT hr) {
    const std::string why = ErrorText(hr);
    Close();
    return utils::Error(std::string(step) + " failed: " + why);
  }

  ComPtr<IOPCServer> server_;
  ComPtr<IOPCCommon> common_;
  OPCHANDLE group_ = 0;
  ComPtr<IOPCItemMgt> items_;
  ComPtr<IOPCSyncIO> sync_;
  ComPtr<IConnectionPoint> point_;  // advised: subscribed
  DWORD cookie_ = 0;
  ComPtr<IOPCAsyncIO2> async_;
  DWORD transaction_ = 0;
  std::vector<Item> list_;  // in order of addition; client handle: index + 1
  std::unordered_map<std::string, std::size_t> index_;
  static constexpr std::size_t kErrorTextsKept = 256;
  std::unordered_map<std::uint32_t, std::string> texts_;  // of this connection's server
  std::unique_ptr<Browser> browser_;
};

// The status thread's own reference to the server.
struct StatusSide {
  ComPtr<IOPCServer> server;
};

CallThread::Job EnterApartment(const std::shared_ptr<std::optional<com::Apartment>>& ap) {
  return [ap] { ap->emplace(); };
}
CallThread::Job LeaveApartment(const std::shared_ptr<std::optional<com::Apartment>>& ap) {
  return [ap] { ap->reset(); };
}

class DaConnection final : public Connection {
 public:
  explicit DaConnection(const ComOptions& opts)
      : opts_(opts),
        callApartment_(std::make_shared<std::optional<com::Apartment>>()),
        statusApartment_(std::make_shared<std::optional<com::Apartment>>()),
        calls_(EnterApartment(callApartment_), LeaveApartment(callApartment_)),
        status_(EnterApartment(statusApartment_), LeaveApartment(statusApartment_)) {}

  ~DaConnection() override { Close(); }

  utils::Status Open(const utils::Context& ctx, const std::string& server,
                     const std::vector<std::string>& nodes) {
    struct Out {
      utils::Status status;
      ComPtr<IOPCServer> server;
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
    if (!LockOp(lock, Now() + opts_.addTimeout)) {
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
        const std::shared_ptr<Reports> reports = Subscribed();
        for (std::size_t k = 0; k < out->readable.size(); ++k) {
          if (!readSet_.insert(out->readable[k]).second) continue;
          if (reports) reports->Map(out->clients[k], readIds_.size());
          readIds_.push_back(std::move(out->readable[k]));
          readClients_.push_back(out->clients[k]);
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
    if (!LockOp(lock, Now() + opts_.addTimeout)) return {};
    return readIds_;
  }

  void ReadInto(const utils::Context& ctx, ReadStates& result) override {
    result.clear();
    if (closed_ || ctx.Done()) return;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!LockOp(lock, Deadline(ctx, opts_.callTimeout))) return;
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
    if (!LockOp(lock, deadline)) return Timeout("writing " + itemId, opts_.callTimeout);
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
    const auto deadline = Now() + opts_.callTimeout;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Timeout("subscribing", opts_.callTimeout);
    if (Subscribed()) return utils::Error("the group is already subscribed");
    auto reports = std::make_shared<Reports>(options.onChange);
    for (std::size_t i = 0; i < readClients_.size(); ++i) reports->Map(readClients_[i], i);
    if (!reports->Start()) return utils::Error("cannot start the reports' thread");
    auto callback = ComPtr<IOPCDataCallback>::Attach(NewDataCallback(reports));
    if (!callback) return utils::Error("out of memory");
    const auto rate =
        static_cast<DWORD>(std::clamp<std::int64_t>(options.updateRate.count(), 0, 0x7FFFFFFF));
    const auto deadband = static_cast<FLOAT>(std::clamp(options.deadbandPercent, 0.0, 100.0));
    auto out = std::make_shared<utils::Status>();
    auto job = [session = session_, out, callback, rate, deadband] {
      *out = session->Subscribe(callback.get(), rate, deadband);
    };
    utils::Status status;
    switch (calls_.Run(job, deadline)) {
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
    // Given up on, the advise may still happen: its reports then go nowhere until the close.
    if (status) {
      reports->Stop();
      return status;
    }
    std::lock_guard sub(subMu_);
    if (closed_) {
      reports->Stop();
      return utils::Error("connection closed");
    }
    reports_ = std::move(reports);
    return {};
  }

  utils::Status Refresh() override {
    if (closed_) return utils::Error("connection closed");
    const auto deadline = Now() + opts_.callTimeout;
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Timeout("refreshing", opts_.callTimeout);
    auto out = std::make_shared<utils::Status>();
    auto job = [session = session_, out] { *out = session->Refresh(); };
    switch (calls_.Run(job, deadline)) {
      case CallThread::Outcome::kDone:
        return *out;
      case CallThread::Outcome::kTimedOut:
        return Timeout("refreshing", opts_.callTimeout);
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
      if (!side->server) return;
      TaskMem<OPCSERVERSTATUS> status;
      if (FAILED(side->server->GetStatus(status.Receive())) || !status) return;
      CoTaskMemFree(status.get()->szVendorInfo);
      *running = status.get()->dwServerState == OPC_STATUS_RUNNING;
    };
    return status_.Run(job, opts_.statusTimeout) == CallThread::Outcome::kDone && *running;
  }

  utils::Result<BrowseResult> Browse(const utils::Context& ctx,
                                     const BrowseRequest& request) override {
    if (auto bad = CheckBrowseRequest(request)) return *bad;
    // One browse at a time: the server keeps one browse position per connection.
    std::unique_lock one(browseMu_, std::defer_lock);
    while (!one.try_lock_for(std::chrono::milliseconds(50))) {
      if (closed_) return utils::Error("connection closed");
      if (ctx.Done()) return utils::Error("browse abandoned: the request ended");
    }
    bool first = true;
    while (true) {
      if (closed_) return utils::Error("connection closed");
      if (ctx.Done()) {
        EndBrowse();
        return utils::Error("browse abandoned: the request ended");
      }
      struct Out {
        bool done = false;
        utils::Result<BrowseResult> result = utils::Error("no answer");
      };
      auto out = std::make_shared<Out>();
      auto job = [session = session_, out, request, first] {
        if (first) session->StartBrowse(request);
        out->done = session->BrowseStep(kBrowseUnits, out->result);
      };
      CallThread::Outcome outcome;
      {
        // The reads wait for one chunk at most.
        std::unique_lock lock(opMu_, std::defer_lock);
        const auto deadline = Deadline(ctx, opts_.callTimeout);
        if (!LockOp(lock, deadline)) return Timeout("browsing", opts_.callTimeout);
        // A chunk is short: it runs to its end, so that the reads after it find the thread
        // free; the request's end is seen between chunks.
        outcome = calls_.Run(job, deadline);
      }
      switch (outcome) {
        case CallThread::Outcome::kDone:
          break;
        case CallThread::Outcome::kTimedOut:
          if (ctx.Done()) return utils::Error("browse abandoned: the request ended");
          return Timeout("browsing", opts_.callTimeout);
        case CallThread::Outcome::kBusy:
          return NotResponding();
        default:
          return utils::Error("connection closed");
      }
      if (out->done) return std::move(out->result);
      first = false;
      // Whoever waits for the connection goes first.
      while (opWaiting_.load() > 0 && !closed_ && !ctx.Done()) std::this_thread::yield();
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
    // Reports end first: the one being handed on is waited for, later ones are dropped.
    std::shared_ptr<Reports> reports;
    {
      std::lock_guard sub(subMu_);
      reports = std::move(reports_);
    }
    if (reports) reports->Stop();
    const auto deadline = Now() + wait;
    status_.RequestStop([side = statusSide_] { side->server.Reset(); });
    calls_.RequestStop([session = session_] { session->Close(); });
    auto left = [&] { return std::max(utils::Duration::zero(), deadline - Now()); };
    status_.Stop(nullptr, left());
    calls_.Stop(nullptr, left());
  }

 private:
  std::shared_ptr<Reports> Subscribed() {
    std::lock_guard sub(subMu_);
    return reports_;
  }

  static CallThread::TimePoint Deadline(const utils::Context& ctx,
                                        std::chrono::milliseconds limit) {
    auto deadline = Now() + limit;
    // The context's deadline counts when it is a time of the same, real clock.
    const bool real = &ctx.TimeSource() == utils::SteadyClock().get();
    if (auto d = ctx.Deadline(); d && real) deadline = std::min(deadline, *d);
    return deadline;
  }

  static utils::Error Timeout(const std::string& what, std::chrono::milliseconds limit) {
    return utils::Error(what + " timed out after " + Seconds(limit));
  }

  // Takes opMu_ by the deadline. Waits are counted: a browse lets them in between its chunks.
  bool LockOp(std::unique_lock<std::timed_mutex>& lock, CallThread::TimePoint deadline) {
    ++opWaiting_;
    const bool locked = lock.try_lock_until(deadline);
    --opWaiting_;
    return locked;
  }

  // A browse given up on between chunks lets go of what it holds of the server.
  void EndBrowse() {
    std::unique_lock lock(opMu_, std::defer_lock);
    if (!LockOp(lock, Now() + opts_.callTimeout)) return;
    calls_.Run([session = session_] { session->EndBrowse(); }, Now() + opts_.callTimeout);
  }

  static utils::Error NotResponding() {
    return utils::Error("OPC server not responding: an earlier call has not returned");
  }

  const ComOptions opts_;
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  std::shared_ptr<StatusSide> statusSide_ = std::make_shared<StatusSide>();
  std::shared_ptr<std::optional<com::Apartment>> callApartment_;
  std::shared_ptr<std::optional<com::Apartment>> statusApartment_;
  CallThread calls_;       // Open, AddItems, ReadAll, Write, Close: one at a time
  CallThread status_;      // GetStatus, beside whatever calls_ runs
  std::timed_mutex opMu_;  // AddItems, ReadAll, Write one at a time; guards the two below
  std::vector<std::string> readIds_;    // the items read, in order of addition
  std::vector<OPCHANDLE> readClients_;  // their client handles
  std::unordered_set<std::string> readSet_;
  std::atomic<int> opWaiting_{0};     // callers waiting for opMu_
  std::timed_mutex browseMu_;         // one Browse at a time
  std::mutex subMu_;                  // guards reports_ against Shutdown
  std::shared_ptr<Reports> reports_;  // while subscribed; set under opMu_ and subMu_
  std::timed_mutex statusMu_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
};

class DaAccess final : public Access {
 public:
  explicit DaAccess(const ComOptions& opts) : opts_(opts) {}

  utils::Result<std::shared_ptr<Connection>> Open(
      const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
      const std::vector<std::string>& itemIds) override {
    auto conn = std::make_shared<DaConnection>(opts_);
    if (auto err = conn->Open(ctx, server, nodes)) {
      // A create still running is not waited for: whatever it opens is released by its thread
      // once it returns.
      conn->Shutdown(conn->Hung() ? std::chrono::milliseconds(0) : opts_.closeTimeout);
      return *err;
    }
    if (!itemIds.empty()) conn->AddItems(itemIds);
    return std::shared_ptr<Connection>(std::move(conn));
  }

  // On a thread of its own, so that an unreachable host gives up in time.
  utils::Result<std::vector<ServerInfo>> Servers(const utils::Context& ctx,
                                                 const std::string& host) override {
    auto ap = std::make_shared<std::optional<com::Apartment>>();
    CallThread thread(EnterApartment(ap), LeaveApartment(ap));
    auto out = std::make_shared<utils::Result<std::vector<ServerInfo>>>(std::vector<ServerInfo>{});
    auto job = [out, host] { *out = ListServers(host); };
    auto deadline = Now() + opts_.openTimeout;
    const bool real = &ctx.TimeSource() == utils::SteadyClock().get();
    if (auto d = ctx.Deadline(); d && real) deadline = std::min(deadline, *d);
    const auto outcome = thread.Run(job, deadline, ctx.StopToken());
    // Joined once done; a call still hung in DCOM is left to end on its own.
    const bool done = outcome == CallThread::Outcome::kDone;
    thread.Stop(nullptr, done ? opts_.closeTimeout : std::chrono::milliseconds(0));
    if (done) return *out;
    if (auto err = ctx.Err()) return *err;
    return utils::Error("listing the servers on " +
                        (host.empty() ? std::string("this machine") : host) + " timed out after " +
                        Seconds(opts_.openTimeout));
  }

 private:
  const ComOptions opts_;
};

}  // namespace

std::shared_ptr<Access> NewAccess(const ComOptions& opts) {
  return std::make_shared<DaAccess>(opts);
}

}  // namespace da

utils::Result<std::shared_ptr<Access>> NewDaAccess(std::chrono::milliseconds updateRate) {
  com::ComOptions opts;
  opts.updateRate = updateRate;
  return da::NewAccess(opts);
}

}  // namespace opcda::access

#endif  // _WIN32
