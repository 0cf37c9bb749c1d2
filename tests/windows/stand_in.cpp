#include "stand_in.h"

#include <ocidl.h>
#include <olectl.h>

#include <algorithm>

#include <cwchar>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

using com::ComPtr;
using com::Dispatch;
using com::Narrow;
using com::Variant;

// {F5F5ACA7-C5C4-4070-A687-2BBEE4FE35B8}
const CLSID kAutomationClsid = {
    0xf5f5aca7, 0xc5c4, 0x4070, {0xa6, 0x87, 0x2b, 0xbe, 0xe4, 0xfe, 0x35, 0xb8}};
// {CAE5ED4B-7E21-4778-B716-D481E62F8A2F}
const CLSID kWrapperClsid = {
    0xcae5ed4b, 0x7e21, 0x4778, {0xb7, 0x16, 0xd4, 0x81, 0xe6, 0x2f, 0x8a, 0x2f}};

// ---- World ----

World& World::Get() {
  // There is one World per process, so objects served by another executable answer from that
  // executable's World and not from the one set up here.
  static World w;
  return w;
}

void World::Reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  state_ = 1;
  failState_ = false;
  refused_.clear();
  knownServer_.clear();
  errorStrings_.clear();
  errorStringCalls_ = 0;
  hangItem_.clear();
  hangConnect_ = false;
  hangState_ = false;
  hangWriteItem_.clear();
  released_ = false;
  hung_ = false;
  connects_.clear();
  writes_.clear();
  adds_.clear();
  sources_.clear();
  syncReads_.clear();
  addItems_.clear();
  group_ = GroupSettings{};
  disconnects_ = 0;
  createdBy_.clear();
  silent_ = false;
  asyncRefresh_ = true;
  refreshes_.clear();
  reported_.clear();
  reportsSent_ = 0;
  for (ChangeWatch* w : watches_) w->changed.clear();
}

void World::SetItem(const std::string& id, ItemSetup setup) {
  std::lock_guard lock(mu_);
  if (setup.canonical == VT_ILLEGAL) setup.canonical = setup.value.vt();
  items_.insert_or_assign(id, std::move(setup));
  MarkChanged(id);
}

void World::MarkChanged(const std::string& id) {
  for (ChangeWatch* w : watches_) w->changed.insert(id);
}

void World::Change(const std::string& id, com::Variant value, std::uint16_t quality,
                   DATE timestamp) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  it->second.value = std::move(value);
  it->second.quality = quality;
  it->second.timestamp = timestamp;
  MarkChanged(id);
}

void World::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void World::SetAsyncRefresh(bool supported) {
  std::lock_guard lock(mu_);
  asyncRefresh_ = supported;
}

bool World::AsyncRefreshSupported() {
  std::lock_guard lock(mu_);
  return asyncRefresh_;
}

void World::AsyncRefreshCalled(LONG source) {
  std::lock_guard lock(mu_);
  refreshes_.push_back(source);
}

std::vector<LONG> World::AsyncRefreshes() {
  std::lock_guard lock(mu_);
  return refreshes_;
}

void World::AddWatch(ChangeWatch* w) {
  std::lock_guard lock(mu_);
  watches_.insert(w);
}

void World::RemoveWatch(ChangeWatch* w) {
  std::lock_guard lock(mu_);
  watches_.erase(w);
}

void World::TakeChanged(ChangeWatch& w, std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (silent_) return;
  ids.assign(w.changed.begin(), w.changed.end());
  w.changed.clear();
}

bool World::Snapshot(const std::string& id, VARIANT* value, LONG& quality, DATE& timestamp) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  VariantCopy(value, it->second.value.get());
  quality = it->second.quality;
  timestamp = it->second.timestamp;
  return true;
}

void World::SinkConnected(int delta) {
  std::lock_guard lock(mu_);
  sinks_ += delta;
}

int World::Sinks() {
  std::lock_guard lock(mu_);
  return sinks_;
}

void World::ReportSent(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  ++reportsSent_;
  for (const auto& id : ids) ++reported_[id];
  cv_.notify_all();
}

int World::ReportsSent() {
  std::lock_guard lock(mu_);
  return reportsSent_;
}

int World::Reported(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = reported_.find(id);
  return it == reported_.end() ? 0 : it->second;
}

bool World::WaitReported(const std::string& id, int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = reported_.find(id);
    return it != reported_.end() && it->second >= n;
  });
}

void World::SetErrorString(HRESULT code, const std::string& text) {
  std::lock_guard lock(mu_);
  errorStrings_[code] = text;
}

bool World::ErrorString(HRESULT code, std::string& text) {
  std::lock_guard lock(mu_);
  ++errorStringCalls_;
  auto it = errorStrings_.find(code);
  if (it == errorStrings_.end()) return false;
  text = it->second;
  return true;
}

int World::ErrorStringCalls() {
  std::lock_guard lock(mu_);
  return errorStringCalls_;
}

VARTYPE World::Canonical(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? static_cast<VARTYPE>(VT_EMPTY) : it->second.canonical;
}

void World::SetServerState(LONG state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

void World::FailServerState(bool fail) {
  std::lock_guard lock(mu_);
  failState_ = fail;
}

void World::RefuseNode(const std::string& node) {
  std::lock_guard lock(mu_);
  refused_.insert(node);
}

void World::SetKnownServer(const std::string& name) {
  std::lock_guard lock(mu_);
  knownServer_ = name;
}

// Arms a hang for reads of one item. Both flags are cleared so that an earlier Release does not
// let the next read straight through, and so that WaitHung does not report a hang that is already
// over.
void World::HangRead(const std::string& id) {
  std::lock_guard lock(mu_);
  hangItem_ = id;
  released_ = false;
  hung_ = false;
}

void World::HangConnect() {
  std::lock_guard lock(mu_);
  hangConnect_ = true;
  released_ = false;
  hung_ = false;
}

void World::HangWrite(const std::string& id) {
  std::lock_guard lock(mu_);
  hangWriteItem_ = id;
  released_ = false;
  hung_ = false;
}

void World::HangServerState() {
  std::lock_guard lock(mu_);
  hangState_ = true;
  released_ = false;
  hung_ = false;
}

void World::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  hangItem_.clear();
  hangConnect_ = false;
  hangState_ = false;
  hangWriteItem_.clear();
  cv_.notify_all();
}

// Returns true once a call is being held, or false when the limit passes first. A test uses it to
// be sure the call has arrived before acting on it.
bool World::WaitHung(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return hung_; });
}

// The caller must hold mu_ through the given lock. The wait gives the mutex up, so other World
// methods, Release among them, can run meanwhile; it is held again on return, when the state may
// have changed.
void World::WaitWhileHung(std::unique_lock<std::mutex>& lock) {
  hung_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

// Waits for exactly n live objects, for example 0 to show that a client released all it had.
// ObjectDied wakes it after each destruction.
bool World::WaitLive(long n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return live_.load() == n; });
}

std::vector<ConnectCall> World::Connects() {
  std::lock_guard lock(mu_);
  return connects_;
}

std::vector<Written> World::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<std::pair<std::string, LONG>> World::Adds() {
  std::lock_guard lock(mu_);
  return adds_;
}

std::vector<LONG> World::ReadSources() {
  std::lock_guard lock(mu_);
  return sources_;
}

std::vector<std::size_t> World::SyncReadSizes() {
  std::lock_guard lock(mu_);
  return syncReads_;
}

std::vector<std::size_t> World::AddItemsSizes() {
  std::lock_guard lock(mu_);
  return addItems_;
}

GroupSettings World::Group() {
  std::lock_guard lock(mu_);
  return group_;
}

void World::SyncReadCalled(std::size_t n) {
  std::lock_guard lock(mu_);
  syncReads_.push_back(n);
}

void World::AddItemsCalled(std::size_t n) {
  std::lock_guard lock(mu_);
  addItems_.push_back(n);
}

void World::SetGroup(const GroupSettings& g) {
  std::lock_guard lock(mu_);
  group_ = g;
}

int World::Disconnects() {
  std::lock_guard lock(mu_);
  return disconnects_;
}

std::wstring World::CreatedBy() {
  std::lock_guard lock(mu_);
  return createdBy_;
}

void World::ObjectBorn() { ++live_; }

// The count drops under the mutex so that WaitLive cannot miss the notification between testing
// its condition and going to sleep.
void World::ObjectDied() {
  std::lock_guard lock(mu_);
  --live_;
  cv_.notify_all();
}

// Logs the call before anything can block or refuse it, so Connects shows it even while it hangs.
// The refusals are tested after the hang and so follow the settings in force at release. An
// unknown server name is reported ahead of a refused node, and an empty knownServer_ accepts every
// name.
HRESULT World::Connect(const ConnectCall& call, std::string& why) {
  std::unique_lock lock(mu_);
  connects_.push_back(call);
  if (hangConnect_) WaitWhileHung(lock);
  if (!knownServer_.empty() && call.server != knownServer_) {
    why = "Class not registered";
    return REGDB_E_CLASSNOTREG;
  }
  if (refused_.count(call.node) != 0) {
    why = "The RPC server is unavailable";
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  }
  return S_OK;
}

void World::Disconnected() {
  std::lock_guard lock(mu_);
  ++disconnects_;
}

LONG World::ServerState(bool& ok) {
  std::unique_lock lock(mu_);
  if (hangState_) WaitWhileHung(lock);
  ok = !failState_;
  return state_;
}

// Logs each attempt, including refused ones. An item that was not set up is refused just like one
// with failAdd.
bool World::AddItem(const std::string& id, LONG handle) {
  std::lock_guard lock(mu_);
  adds_.emplace_back(id, handle);
  auto it = items_.find(id);
  return it != items_.end() && !it->second.failAdd;
}

// Serves both Item's Read and Group's SyncRead. A null output is skipped, and on failure no output
// is touched, which SyncRead relies on to fill in defaults.
bool World::Read(const std::string& id, LONG source, VARIANT* value, VARIANT* quality,
                 VARIANT* timestamp) {
  std::unique_lock lock(mu_);
  sources_.push_back(source);
  if (id == hangItem_) WaitWhileHung(lock);
  // The lookup has to follow the hang: the mutex was free during the wait, so an iterator taken
  // earlier could have been invalidated by Reset.
  auto it = items_.find(id);
  if (it == items_.end() || it->second.failRead) return false;
  if (value != nullptr) {
    // The caller's variant may still own a string, array or object, which is freed before the new
    // contents go in.
    VariantClear(value);
    VariantCopy(value, it->second.value.get());
  }
  if (quality != nullptr) {
    VariantClear(quality);
    quality->vt = VT_I2;
    quality->iVal = static_cast<SHORT>(it->second.quality);
  }
  if (timestamp != nullptr) {
    VariantClear(timestamp);
    timestamp->vt = VT_DATE;
    timestamp->date = it->second.timestamp;
  }
  return true;
}

bool World::Write(const std::string& id, const VARIANT& value, HRESULT& code) {
  Variant copy;
  VariantCopyInd(copy.get(), const_cast<VARIANT*>(&value));
  std::unique_lock lock(mu_);
  if (id == hangWriteItem_) WaitWhileHung(lock);
  auto it = items_.find(id);
  if (it != items_.end() && FAILED(it->second.failWrite)) {
    code = it->second.failWrite;
    return false;
  }
  writes_.push_back(Written{id, copy});
  if (it != items_.end()) it->second.value = std::move(copy);
  MarkChanged(id);
  return true;
}

void World::Created(const std::wstring& progId) {
  std::lock_guard lock(mu_);
  createdBy_ = progId;
}

// ---- automation objects ----

namespace {

// IDispatch over a name table: DISPID n is entry n - 1.
class Object : public IDispatch {
 public:
  // Construction and destruction keep World's live count, which WaitLive and ServeLocal depend on.
  // Every automation object derives from this class and is therefore counted.
  Object() { World::Get().ObjectBorn(); }
  virtual ~Object() { World::Get().ObjectDied(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member no longer exists once the object has
    // deleted itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out != nullptr) *out = nullptr;
    return DISP_E_BADINDEX;
  }
  // Resolves just the first name, without regard to case: "write" on an Item matches the second
  // table entry and gives DISPID 2. Further names would be parameter names, which are not
  // supported, so a count above 1 returns DISP_E_UNKNOWNNAME even when the member itself was
  // found.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 0) return S_OK;
    const auto& table = Names();
    for (std::size_t n = 0; n < table.size(); ++n) {
      if (_wcsicmp(table[n], names[0]) == 0) ids[0] = static_cast<DISPID>(n + 1);
    }
    if (ids[0] == DISPID_UNKNOWN || count > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
  }
  // Turns the DISPID back into its name and leaves the work to the derived class's Call. With
  // Item's table, id 2 picks entry 1, "Write". Zero and negative ids, including DISPID_UNKNOWN,
  // are refused before the table is indexed.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* ei, UINT*) override {
    if (params == nullptr) return E_POINTER;
    // Automation passes the new value of a property as one argument named DISPID_PROPERTYPUT. That
    // is the single named argument accepted here; any other use of names is refused below.
    const bool put = (flags & DISPATCH_PROPERTYPUT) != 0 && params->cNamedArgs == 1 &&
                     params->rgdispidNamedArgs != nullptr &&
                     params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
    if (params->cNamedArgs != 0 && !put) return DISP_E_NONAMEDARGS;
    if (id < 1 || static_cast<std::size_t>(id) > Names().size()) return DISP_E_MEMBERNOTFOUND;
    try {
      // C++ exceptions must not cross a COM boundary, so whatever Call throws becomes
      // E_UNEXPECTED.
      return Call(Names()[static_cast<std::size_t>(id) - 1], flags, *params, result, ei);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 protected:
  virtual const std::vector<const wchar_t*>& Names() const = 0;
  virtual HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& params,
                       VARIANT* result, EXCEPINFO* ei) = 0;

  static bool IsMethod(WORD flags) { return (flags & DISPATCH_METHOD) != 0; }
  static bool IsGet(WORD flags) { return (flags & DISPATCH_PROPERTYGET) != 0; }
  static bool IsPut(WORD flags) { return (flags & DISPATCH_PROPERTYPUT) != 0; }

  // The array an argument holds, by value or by reference; null when it holds none.
  static SAFEARRAY* InArray(const VARIANT* v) {
    // The result is borrowed: the array still belongs to the argument and must not be destroyed by
    // the caller.
    if (v == nullptr || (v->vt & VT_ARRAY) == 0) return nullptr;
    return (v->vt & VT_BYREF) != 0 ? (v->pparray != nullptr ? *v->pparray : nullptr) : v->parray;
  }
  // Hands an array out through a SAFEARRAY* or VARIANT* argument; false when it cannot.
  static bool OutArray(const VARIANT* v, com::SafeArray a) {
    if (v == nullptr) return true;  // optional and left out
    if ((v->vt & VT_BYREF) == 0) return false;
    // A typed by-reference array argument: the array already there is destroyed and replaced, and
    // Detach passes ownership of the new one to the client.
    if ((v->vt & VT_ARRAY) != 0 && v->pparray != nullptr) {
      if (*v->pparray != nullptr) SafeArrayDestroy(*v->pparray);
      *v->pparray = a.Detach();
      return true;
    }
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
      // For a by-reference variant the element type has to be put into the tag, so an array of
      // VT_I4 arrives as VT_ARRAY | VT_I4.
      VARTYPE vt = VT_EMPTY;
      SafeArrayGetVartype(a.get(), &vt);
      VariantClear(v->pvarVal);
      v->pvarVal->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
      v->pvarVal->parray = a.Detach();
      return true;
    }
    return false;
  }
  // Element i (from 0) of an array of longs or variants, as a long.
  static bool LongAt(SAFEARRAY* a, std::size_t i, LONG& out) {
    LONG lo = 0;
    VARTYPE vt = VT_EMPTY;
    if (a == nullptr || FAILED(SafeArrayGetLBound(a, 1, &lo)) ||
        FAILED(SafeArrayGetVartype(a, &vt))) {
      return false;
    }
    // Clients choose their own lower bound, so the offset is added to it: with bounds starting at
    // 1, i = 2 reads index 3.
    LONG at = lo + static_cast<LONG>(i);
    if (vt == VT_I4) return SUCCEEDED(SafeArrayGetElement(a, &at, &out));
    // Script-like clients send arrays of variants; each element is converted as a single argument
    // would be, so a VT_I2 element is accepted too.
    Variant v;
    if (vt != VT_VARIANT || FAILED(SafeArrayGetElement(a, &at, v.get()))) return false;
    return Int(v.get(), out);
  }

  // Argument i in natural order, or null when left out.
  static const VARIANT* Arg(const DISPPARAMS& p, UINT i) {
    if (i >= p.cArgs) return nullptr;
    // DISPPARAMS stores arguments last to first: of four arguments, number 0 is rgvarg[3] and
    // number 3 is rgvarg[0].
    const VARIANT* v = &p.rgvarg[p.cArgs - 1 - i];
    // A client skips an optional argument in the middle by sending this error value in its place,
    // so it counts as absent.
    if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND) return nullptr;
    return v;
  }
  static bool Text(const VARIANT* v, std::string& out) {
    if (v == nullptr) return false;
    if (v->vt == VT_BSTR) {
      out = com::BstrText(v->bstrVal);
      return true;
    }
    if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal != nullptr) {
      out = com::BstrText(*v->pbstrVal);
      return true;
    }
    return false;
  }
  // Accepts whatever Automation can convert to VT_I4, and leaves out untouched when the conversion
  // fails or the argument is absent.
  static bool Int(const VARIANT* v, LONG& out) {
    if (v == nullptr) return false;
    Variant n;
    if (FAILED(VariantChangeType(n.get(), const_cast<VARIANT*>(v), 0, VT_I4))) return false;
    out = n.get()->lVal;
    return true;
  }
  // Reports failure the Automation way: the return value is always DISP_E_EXCEPTION, while the
  // specific code and text travel in EXCEPINFO. The strings become the caller's to free.
  static HRESULT Raise(EXCEPINFO* ei, HRESULT code, const std::string& text) {
    if (ei != nullptr) {
      *ei = EXCEPINFO{};
      ei->scode = code;
      ei->bstrSource = SysAllocString(L"StandIn");
      ei->bstrDescription = com::Bstr(text).Detach();
    }
    return DISP_E_EXCEPTION;
  }
  // Adds a reference for the result variant, so callers pass a pointer they merely borrow and keep
  // their own reference.
  static HRESULT ReturnObject(VARIANT* result, IDispatch* obj) {
    if (result != nullptr) {
      VariantClear(result);
      result->vt = VT_DISPATCH;
      result->pdispVal = obj;
      obj->AddRef();
    }
    return S_OK;
  }
  static HRESULT ReturnLong(VARIANT* result, LONG x) {
    if (result != nullptr) {
      VariantClear(result);
      result->vt = VT_I4;
      result->lVal = x;
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

template <class T, class... A>
ComPtr<IDispatch> Make(A&&... args) {
  // A new object starts with a count of 1, and Attach takes over that reference without adding
  // another; otherwise the object would never be deleted.
  return ComPtr<IDispatch>::Attach(new T(std::forward<A>(args)...));
}

class Item final : public Object {
 public:
  Item(std::string id, LONG serverHandle) : id_(std::move(id)), serverHandle_(serverHandle) {}
  const std::string& Id() const { return id_; }

 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"Read", L"Write", L"ItemID", L"ServerHandle",
                                                   L"CanonicalDataType"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& p, VARIANT* result,
               EXCEPINFO* ei) override {
    if (name == L"Read" && IsMethod(flags)) {
      LONG source = 0;
      if (!Int(Arg(p, 0), source)) return DISP_E_TYPEMISMATCH;
      VARIANT* outs[3] = {nullptr, nullptr, nullptr};
      for (UINT i = 0; i < 3; ++i) {
        const VARIANT* a = Arg(p, i + 1);
        if (a == nullptr) continue;
        if (a->vt != (VT_BYREF | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
        outs[i] = a->pvarVal;
      }
      if (!World::Get().Read(id_, source, outs[0], outs[1], outs[2])) {
        return Raise(ei, E_FAIL, "read of " + id_ + " failed");
      }
      return S_OK;
    }
    if (name == L"Write" && IsMethod(flags)) {
      const VARIANT* v = Arg(p, 0);
      if (v == nullptr) return DISP_E_BADPARAMCOUNT;
      HRESULT code = S_OK;
      // As wrappers do: the server's code, without its text.
      if (!World::Get().Write(id_, *v, code)) return Raise(ei, code, "");
      return S_OK;
    }
    if (name == L"CanonicalDataType" && IsGet(flags)) {
      if (result != nullptr) {
        VariantClear(result);
        result->vt = VT_I2;
        result->iVal = static_cast<SHORT>(World::Get().Canonical(id_));
      }
      return S_OK;
    }
    if (name == L"ItemID" && IsGet(flags)) {
      if (result != nullptr) *result = Variant::Text(id_).Detach();
      return S_OK;
    }
    if (name == L"ServerHandle" && IsGet(flags)) return ReturnLong(result, serverHandle_);
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::string id_;
  LONG serverHandle_;
};

class Items final : public Object {
 public:
  // The item of a server handle; null when there is none.
  Item* ByHandle(LONG handle) const {
    std::lock_guard lock(mu_);
    auto it = byHandle_.find(handle);
    return it == byHandle_.end() ? nullptr : it->second;
  }
  // Client handle and id of every item, or of those with the given ids; for reports, which
  // run beside the calls that add items.
  std::vector<std::pair<LONG, std::string>> Clients() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<LONG, std::string>> out;
    for (const auto& [id, handles] : byId_) {
      for (LONG h : handles) out.emplace_back(h, id);
    }
    return out;
  }
  std::vector<std::pair<LONG, std::string>> Clients(const std::vector<std::string>& ids) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<LONG, std::string>> out;
    for (const auto& id : ids) {
      auto it = byId_.find(id);
      if (it == byId_.end()) continue;
      for (LONG h : it->second) out.emplace_back(h, id);
    }
    return out;
  }

 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"AddItem", L"Count", L"AddItems",
                                                   L"GetOPCItem"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& p, VARIANT* result,
               EXCEPINFO* ei) override {
    if (name == L"AddItem" && IsMethod(flags)) {
      std::string id;
      LONG handle = 0;
      if (!Text(Arg(p, 0), id) || !Int(Arg(p, 1), handle)) return DISP_E_TYPEMISMATCH;
      if (!World::Get().AddItem(id, handle)) {
        return Raise(ei, static_cast<HRESULT>(0xC0040007),
                     "The item ID is not defined in the server address space");
      }
      return ReturnObject(result, Add(id, handle));
    }
    if (name == L"AddItems" && IsMethod(flags)) {
      // AddItems(NumItems, ItemIDs(), ClientHandles(), ServerHandles() out, Errors() out),
      // arrays numbered from 1.
      LONG n = 0;
      SAFEARRAY* ids = InArray(Arg(p, 1));
      SAFEARRAY* clients = InArray(Arg(p, 2));
      if (!Int(Arg(p, 0), n) || n < 0 || ids == nullptr || clients == nullptr) {
        return DISP_E_TYPEMISMATCH;
      }
      World::Get().AddItemsCalled(static_cast<std::size_t>(n));
      auto handles = com::SafeArray::Vector(VT_I4, static_cast<std::size_t>(n));
      auto errors = com::SafeArray::Vector(VT_I4, static_cast<std::size_t>(n));
      LONG lo = 0;
      SafeArrayGetLBound(ids, 1, &lo);
      for (LONG i = 0; i < n; ++i) {
        BSTR text = nullptr;
        LONG at = lo + i;
        LONG client = 0;
        if (FAILED(SafeArrayGetElement(ids, &at, &text))) return DISP_E_BADINDEX;
        const std::string id = com::BstrText(text);
        SysFreeString(text);
        LongAt(clients, static_cast<std::size_t>(i), client);
        LONG handle = 0;
        LONG err = S_OK;
        if (World::Get().AddItem(id, client)) {
          Add(id, client);
          handle = next_ - 1;
        } else {
          err = static_cast<LONG>(0xC0040007);
        }
        LONG out = i + 1;
        SafeArrayPutElement(handles.get(), &out, &handle);
        SafeArrayPutElement(errors.get(), &out, &err);
      }
      if (!OutArray(Arg(p, 3), std::move(handles)) || !OutArray(Arg(p, 4), std::move(errors))) {
        return DISP_E_TYPEMISMATCH;
      }
      return S_OK;
    }
    if (name == L"GetOPCItem" && IsMethod(flags)) {
      LONG handle = 0;
      if (!Int(Arg(p, 0), handle)) return DISP_E_TYPEMISMATCH;
      std::lock_guard lock(mu_);
      auto it = objects_.find(handle);
      if (it == objects_.end()) return Raise(ei, E_INVALIDARG, "no item of that server handle");
      return ReturnObject(result, it->second.get());
    }
    if (name == L"Count" && IsGet(flags)) {
      std::lock_guard lock(mu_);
      return ReturnLong(result, static_cast<LONG>(objects_.size()));
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  IDispatch* Add(const std::string& id, LONG clientHandle) {
    std::lock_guard lock(mu_);
    const LONG handle = next_++;
    auto* item = new Item(id, handle);
    objects_.emplace(handle, ComPtr<IDispatch>::Attach(item));
    byHandle_.emplace(handle, item);
    byId_[id].push_back(clientHandle);
    return item;
  }

  mutable std::mutex mu_;
  LONG next_ = 1;
  std::map<LONG, ComPtr<IDispatch>> objects_;
  std::map<LONG, Item*> byHandle_;                 // the same items
  std::map<std::string, std::vector<LONG>> byId_;  // their client handles
};

class Group;

// The group's one connection point: DataChange to the sink advised there.
class EventPoint final : public IConnectionPoint {
 public:
  explicit EventPoint(Group* group);
  ~EventPoint();
  EventPoint(const EventPoint&) = delete;
  EventPoint& operator=(const EventPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
      *out = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = com::kGroupEventsIid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::atomic<ULONG> refs_{1};
  Group* group_;  // held by a reference of the point's own
};

// OPCGroup, with the DataChange events of the automation wrapper: every UpdateRate, while the
// group is active and subscribed, one report of the items changed since the last one; on
// AsyncRefresh, one report of every item with the refresh's transaction id.
class Group final : public Object, public IConnectionPointContainer {
 public:
  Group() { World::Get().AddWatch(&watch_); }
  ~Group() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (reporter_.joinable()) reporter_.join();
    World::Get().RemoveWatch(&watch_);
    if (sink_) World::Get().SinkConnected(-1);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && IsEqualIID(riid, IID_IConnectionPointContainer)) {
      *out = static_cast<IConnectionPointContainer*>(this);
      AddRef();
      return S_OK;
    }
    return Object::QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, com::kGroupEventsIid)) return CONNECT_E_NOCONNECTION;
    *out = new EventPoint(this);
    return S_OK;
  }

  // As servers built on the usual connection point code do: the sink is asked for the event
  // interface, and for IDispatch where that cannot be had (a sink in another process whose
  // event interface has no proxy registered).
  HRESULT Advise(IUnknown* unk, DWORD* cookie) {
    if (unk == nullptr || cookie == nullptr) return E_POINTER;
    Dispatch sink;
    if (FAILED(unk->QueryInterface(com::kGroupEventsIid, sink.ReceiveVoid())) &&
        FAILED(unk->QueryInterface(IID_IDispatch, sink.ReceiveVoid()))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(mu_);
    if (sink_) return CONNECT_E_ADVISELIMIT;
    sink_ = std::move(sink);
    World::Get().SinkConnected(1);
    *cookie = ++cookie_;
    if (!reporter_.joinable()) reporter_ = std::thread([this] { Report(); });
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) {
    Dispatch gone;
    {
      std::lock_guard lock(mu_);
      if (!sink_ || cookie != cookie_) return CONNECT_E_NOCONNECTION;
      gone = std::move(sink_);
      World::Get().SinkConnected(-1);
    }
    return S_OK;  // the sink is released outside the lock: in another process that is a call
  }

 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"OPCItems",    L"SyncRead",     L"UpdateRate",
                                                   L"IsActive",    L"IsSubscribed", L"DeadBand",
                                                   L"AsyncRefresh"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& p, VARIANT* result,
               EXCEPINFO* ei) override {
    if (name == L"OPCItems" && IsGet(flags)) return ReturnObject(result, items_.get());
    if (name == L"SyncRead" && IsMethod(flags)) return SyncRead(p);
    if (name == L"AsyncRefresh" && IsMethod(flags)) return AsyncRefresh(p, ei);
    GroupSettings g = World::Get().Group();
    if (IsPut(flags)) {
      Variant x;
      const VARIANT* arg = Arg(p, 0);
      if (arg == nullptr ||
          FAILED(VariantChangeType(x.get(), const_cast<VARIANT*>(arg), 0, VT_R8))) {
        return DISP_E_TYPEMISMATCH;
      }
      const double v = x.get()->dblVal;
      if (name == L"UpdateRate") g.updateRate = static_cast<LONG>(v);
      if (name == L"IsActive") g.active = v != 0;
      if (name == L"IsSubscribed") g.subscribed = v != 0;
      if (name == L"DeadBand") g.deadband = v;
      World::Get().SetGroup(g);
      std::lock_guard lock(mu_);
      cv_.notify_all();  // a new rate counts from now
      return S_OK;
    }
    if (IsGet(flags)) {
      if (name == L"UpdateRate") return ReturnLong(result, g.updateRate);
      if (name == L"IsActive") return ReturnLong(result, g.active ? -1 : 0);
      if (name == L"IsSubscribed") return ReturnLong(result, g.subscribed ? -1 : 0);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  // AsyncRefresh(Source, TransactionID, CancelID out): answered later, by the reporter.
  HRESULT AsyncRefresh(const DISPPARAMS& p, EXCEPINFO* ei) {
    if (!World::Get().AsyncRefreshSupported()) return DISP_E_MEMBERNOTFOUND;
    LONG source = 0;
    LONG transaction = 0;
    if (!Int(Arg(p, 0), source) || !Int(Arg(p, 1), transaction)) return DISP_E_TYPEMISMATCH;
    World::Get().AsyncRefreshCalled(source);
    const GroupSettings g = World::Get().Group();
    std::lock_guard lock(mu_);
    if (!sink_ || !g.active || !g.subscribed) {
      return Raise(ei, E_FAIL, "the group is not active and subscribed");
    }
    if (const VARIANT* cancel = Arg(p, 2); cancel != nullptr) {
      if (cancel->vt == (VT_BYREF | VT_I4) && cancel->plVal != nullptr) {
        *cancel->plVal = transaction;
      } else if (cancel->vt == (VT_BYREF | VT_VARIANT) && cancel->pvarVal != nullptr) {
        VariantClear(cancel->pvarVal);
        cancel->pvarVal->vt = VT_I4;
        cancel->pvarVal->lVal = transaction;
      }
    }
    refreshes_.push_back(transaction);
    cv_.notify_all();
    return S_OK;
  }

  // The reporter thread: refreshes as they are asked for, changes once per update period.
  void Report() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto rate =
          std::chrono::milliseconds(std::max<LONG>(10, World::Get().Group().updateRate));
      cv_.wait_until(lock, next, [&] { return stop_ || !refreshes_.empty(); });
      if (stop_) break;
      std::vector<LONG> refreshes = std::exchange(refreshes_, {});
      const bool due = std::chrono::steady_clock::now() >= next;
      if (due) next = std::chrono::steady_clock::now() + rate;
      Dispatch sink = sink_;
      lock.unlock();
      for (LONG tx : refreshes) Send(sink, tx, itemsImpl_->Clients());
      const GroupSettings g = World::Get().Group();
      if (due && g.active && g.subscribed && sink) {
        std::vector<std::string> ids;
        World::Get().TakeChanged(watch_, ids);
        if (!ids.empty()) Send(sink, 0, itemsImpl_->Clients(ids));
      }
      sink.Reset();
      lock.lock();
    }
  }

  // DataChange(TransactionID, NumItems, ClientHandles, ItemValues, Qualities, TimeStamps), the
  // arrays numbered from 1 and passed by reference, as the wrapper passes them.
  void Send(const Dispatch& sink, LONG transaction,
            const std::vector<std::pair<LONG, std::string>>& items) {
    if (!sink || items.empty()) return;
    const std::size_t n = items.size();
    auto handles = com::SafeArray::Vector(VT_I4, n);
    auto values = com::SafeArray::Vector(VT_VARIANT, n);
    auto qualities = com::SafeArray::Vector(VT_I4, n);
    auto stamps = com::SafeArray::Vector(VT_DATE, n);
    std::vector<std::string> ids;
    ids.reserve(n);
    LONG at = 1;
    for (const auto& [handle, id] : items) {
      Variant value;
      LONG quality = 0;
      DATE stamp = 0;
      if (!World::Get().Snapshot(id, value.get(), quality, stamp)) continue;
      LONG h = handle;
      SafeArrayPutElement(handles.get(), &at, &h);
      SafeArrayPutElement(values.get(), &at, value.get());
      SafeArrayPutElement(qualities.get(), &at, &quality);
      SafeArrayPutElement(stamps.get(), &at, &stamp);
      ids.push_back(id);
      ++at;
    }
    SAFEARRAY* arrays[4] = {handles.get(), values.get(), qualities.get(), stamps.get()};
    const VARTYPE kinds[4] = {VT_I4, VT_VARIANT, VT_I4, VT_DATE};
    VARIANT args[6];  // last argument first
    for (auto& a : args) VariantInit(&a);
    for (int i = 0; i < 4; ++i) {
      args[3 - i].vt = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | kinds[i]);
      args[3 - i].pparray = &arrays[i];
    }
    args[4].vt = VT_I4;
    args[4].lVal = static_cast<LONG>(ids.size());
    args[5].vt = VT_I4;
    args[5].lVal = transaction;
    DISPPARAMS params{args, nullptr, 6, 0};
    sink->Invoke(com::kDataChangeId, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                 nullptr, nullptr, nullptr);
    // The callee may have replaced an array: destroy whatever is there now.
    com::SafeArray* owners[4] = {&handles, &values, &qualities, &stamps};
    for (int i = 0; i < 4; ++i) {
      if (arrays[i] != owners[i]->get()) {
        owners[i]->Detach();
        *owners[i] = com::SafeArray(arrays[i]);
      }
    }
    World::Get().ReportSent(ids);
  }

  // SyncRead(Source, NumItems, ServerHandles(), Values() out, Errors() out, Qualities out,
  // TimeStamps out), arrays numbered from 1.
  HRESULT SyncRead(const DISPPARAMS& p) {
    LONG source = 0;
    LONG n = 0;
    SAFEARRAY* handles = InArray(Arg(p, 2));
    if (!Int(Arg(p, 0), source) || !Int(Arg(p, 1), n) || n < 0 || handles == nullptr) {
      return DISP_E_TYPEMISMATCH;
    }
    // One entry per batch, in contrast to World's Read, which logs the source again for each item
    // with a valid handle.
    World::Get().SyncReadCalled(static_cast<std::size_t>(n));
    const auto count = static_cast<std::size_t>(n);
    auto values = com::SafeArray::Vector(VT_VARIANT, count);
    auto errors = com::SafeArray::Vector(VT_I4, count);
    auto qualities = com::SafeArray::Vector(VT_I2, count);
    auto stamps = com::SafeArray::Vector(VT_DATE, count);
    for (LONG i = 0; i < n; ++i) {
      LONG handle = 0;
      LONG err = S_OK;
      Variant value, quality, stamp;
      // A handle that cannot be read as a long is treated like one that names no item, so it costs
      // that entry alone and not the batch.
      const Item* item = LongAt(handles, static_cast<std::size_t>(i), handle)
                             ? itemsImpl_->ByHandle(handle)
                             : nullptr;
      if (item == nullptr) {
        err = static_cast<LONG>(0xC0040001);  // invalid handle
      } else if (!World::Get().Read(item->Id(), source, value.get(), quality.get(), stamp.get())) {
        err = E_FAIL;
      }
      LONG at = i + 1;
      // SafeArrayPutElement copies the variant, so the local one may be cleared at the end of each
      // pass. A failed item gets an empty value here.
      SafeArrayPutElement(values.get(), &at, value.get());
      SafeArrayPutElement(errors.get(), &at, &err);
      // After a failed read the variant is still empty, so quality and timestamp fall back to 0
      // and all four arrays keep one entry per requested handle.
      SHORT q = quality.vt() == VT_I2 ? quality.get()->iVal : 0;
      SafeArrayPutElement(qualities.get(), &at, &q);
      DATE d = stamp.vt() == VT_DATE ? stamp.get()->date : 0;
      SafeArrayPutElement(stamps.get(), &at, &d);
    }
    if (!OutArray(Arg(p, 3), std::move(values)) || !OutArray(Arg(p, 4), std::move(errors)) ||
        !OutArray(Arg(p, 5), std::move(qualities)) || !OutArray(Arg(p, 6), std::move(stamps))) {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }

  Items* itemsImpl_ = new Items();
  ComPtr<IDispatch> items_ = ComPtr<IDispatch>::Attach(itemsImpl_);
  ChangeWatch watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Dispatch sink_;
  DWORD cookie_ = 0;
  std::vector<LONG> refreshes_;  // transaction ids asked for
  std::thread reporter_;
};

EventPoint::EventPoint(Group* group) : group_(group) {
  group_->AddRef();
  World::Get().ObjectBorn();
}

EventPoint::~EventPoint() {
  group_->Release();
  World::Get().ObjectDied();
}

HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  return group_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
}

HRESULT EventPoint::Advise(IUnknown* sink, DWORD* cookie) { return group_->Advise(sink, cookie); }

HRESULT EventPoint::Unadvise(DWORD cookie) { return group_->Unadvise(cookie); }

class Groups final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"Add", L"Count"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS&, VARIANT* result,
               EXCEPINFO*) override {
    if (name == L"Add" && IsMethod(flags)) {
      // The collection keeps its own reference, so a group outlives the client's release of it
      // until the collection itself goes.
      groups_.push_back(Make<Group>());
      return ReturnObject(result, groups_.back().get());
    }
    if (name == L"Count" && IsGet(flags)) {
      return ReturnLong(result, static_cast<LONG>(groups_.size()));
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::vector<ComPtr<IDispatch>> groups_;
};

// ---- browse: OPCBrowser and OPCServer's browse and property members ----

class Browser final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{
        L"Organization", L"ShowBranches", L"ShowLeafs",  L"Count",     L"Item",
        L"MoveDown",     L"MoveUp",       L"MoveToRoot", L"GetItemID", L"CurrentPosition"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& p, VARIANT* result,
               EXCEPINFO* ei) override {
    auto& space = BrowseSpace::Get();
    space.BrowserCalled();
    if (name == L"Organization" && IsGet(flags)) return ReturnLong(result, space.Flat() ? 2 : 1);
    if (name == L"ShowBranches" && IsMethod(flags)) {
      shown_ = space.Branches(at_);
      return S_OK;
    }
    if (name == L"ShowLeafs" && IsMethod(flags)) {
      shown_ = space.Leaves(at_);
      return S_OK;
    }
    if (name == L"Count" && IsGet(flags))
      return ReturnLong(result, static_cast<LONG>(shown_.size()));
    if (name == L"Item" && (IsMethod(flags) || IsGet(flags))) {
      LONG i = 0;
      if (!Int(Arg(p, 0), i)) return DISP_E_TYPEMISMATCH;
      if (i < 1 || static_cast<std::size_t>(i) > shown_.size()) return E_INVALIDARG;
      return ReturnText(result, shown_[static_cast<std::size_t>(i) - 1]);
    }
    if (name == L"MoveDown" && IsMethod(flags)) {
      std::string branch;
      if (!Text(Arg(p, 0), branch)) return DISP_E_TYPEMISMATCH;
      const auto branches = space.Branches(at_);
      if (std::find(branches.begin(), branches.end(), branch) == branches.end()) {
        return Raise(ei, E_INVALIDARG, "no branch " + branch + " here");
      }
      at_.push_back(branch);
      return S_OK;
    }
    if (name == L"MoveUp" && IsMethod(flags)) {
      if (!at_.empty()) at_.pop_back();
      return S_OK;
    }
    if (name == L"MoveToRoot" && IsMethod(flags)) {
      at_.clear();
      return S_OK;
    }
    if (name == L"GetItemID" && IsMethod(flags)) {
      std::string leaf;
      if (!Text(Arg(p, 0), leaf)) return DISP_E_TYPEMISMATCH;
      return ReturnText(result, space.Flat() ? leaf : Position(leaf));
    }
    if (name == L"CurrentPosition" && IsGet(flags)) return ReturnText(result, Position(""));
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  static HRESULT ReturnText(VARIANT* result, const std::string& text) {
    if (result != nullptr) {
      VariantClear(result);
      *result = Variant::Text(text).Detach();
    }
    return S_OK;
  }
  std::string Position(const std::string& leaf) const {
    const std::string sep(1, BrowseSpace::Get().Separator());
    std::string out;
    for (const auto& b : at_) out += (out.empty() ? "" : sep) + b;
    if (!leaf.empty()) out += (out.empty() ? "" : sep) + leaf;
    return out;
  }

  std::vector<std::string> at_;  // the branches from the root
  std::vector<std::string> shown_;
};

class Server final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{
        L"Connect",        L"Disconnect",    L"ServerState",   L"OPCGroups",
        L"GetErrorString", L"CreateBrowser", L"GetOPCServers", L"GetItemProperties"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS& p, VARIANT* result,
               EXCEPINFO* ei) override {
    if (name == L"Connect" && IsMethod(flags)) {
      ConnectCall call;
      call.argCount = p.cArgs;
      if (!Text(Arg(p, 0), call.server)) return DISP_E_TYPEMISMATCH;
      if (Arg(p, 1) != nullptr && !Text(Arg(p, 1), call.node)) return DISP_E_TYPEMISMATCH;
      std::string why;
      const HRESULT hr = World::Get().Connect(call, why);
      if (FAILED(hr)) return Raise(ei, hr, why);
      connected_ = true;
      return S_OK;
    }
    if (name == L"Disconnect" && IsMethod(flags)) {
      if (connected_) World::Get().Disconnected();
      connected_ = false;
      groups_.Reset();
      return S_OK;
    }
    if (name == L"ServerState" && IsGet(flags)) {
      bool ok = false;
      const LONG state = World::Get().ServerState(ok);
      if (!ok) return Raise(ei, E_FAIL, "server status unavailable");
      return ReturnLong(result, connected_ ? state : 6);  // 6: disconnected
    }
    if (name == L"GetErrorString" && IsMethod(flags)) {
      LONG code = 0;
      if (!Int(Arg(p, 0), code)) return DISP_E_TYPEMISMATCH;
      std::string text;
      if (!World::Get().ErrorString(static_cast<HRESULT>(code), text)) return E_INVALIDARG;
      if (result != nullptr) {
        VariantClear(result);
        *result = Variant::Text(text).Detach();
      }
      return S_OK;
    }
    if (name == L"OPCGroups" && IsGet(flags)) {
      if (!connected_) return Raise(ei, E_FAIL, "not connected");
      if (!groups_) groups_ = Make<Groups>();
      return ReturnObject(result, groups_.get());
    }
    if (name == L"CreateBrowser" && IsMethod(flags)) {
      if (!connected_) return Raise(ei, E_FAIL, "not connected");
      // As a server without browsing does: the code alone.
      if (const HRESULT hr = BrowseSpace::Get().BrowseFailure(); FAILED(hr)) return hr;
      auto browser = Make<Browser>();
      return ReturnObject(result, browser.get());
    }
    if (name == L"GetOPCServers" && IsMethod(flags)) return Servers(p, result, ei);
    if (name == L"GetItemProperties" && IsMethod(flags)) return ItemProperties(p);
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  // GetOPCServers(Node optional): a variant array of ProgID texts.
  static HRESULT Servers(const DISPPARAMS& p, VARIANT* result, EXCEPINFO* ei) {
    std::string host;
    if (Arg(p, 0) != nullptr && !Text(Arg(p, 0), host)) return DISP_E_TYPEMISMATCH;
    std::vector<std::string> progIds;
    if (const HRESULT hr = BrowseSpace::Get().Servers(host, progIds); FAILED(hr)) {
      return Raise(ei, hr, "The RPC server is unavailable");
    }
    auto list = com::SafeArray::Vector(VT_VARIANT, progIds.size());
    for (std::size_t i = 0; i < progIds.size(); ++i) {
      LONG at = static_cast<LONG>(i + 1);
      Variant text = Variant::Text(progIds[i]);
      SafeArrayPutElement(list.get(), &at, text.get());
    }
    if (result != nullptr) {
      VariantClear(result);
      result->vt = VT_ARRAY | VT_VARIANT;
      result->parray = list.Detach();
    }
    return S_OK;
  }

  // GetItemProperties(ItemID, Count, PropertyIDs(), PropertyValues() out, Errors() out),
  // arrays numbered from 1. Units and description fail where the item has none.
  static HRESULT ItemProperties(const DISPPARAMS& p) {
    std::string id;
    LONG n = 0;
    SAFEARRAY* ids = InArray(Arg(p, 2));
    if (!Text(Arg(p, 0), id) || !Int(Arg(p, 1), n) || n < 0 || ids == nullptr) {
      return DISP_E_TYPEMISMATCH;
    }
    BrowseItemSetup item;
    if (!BrowseSpace::Get().Item(id, item)) return static_cast<HRESULT>(0xC0040007);
    const auto count = static_cast<std::size_t>(n);
    auto values = com::SafeArray::Vector(VT_VARIANT, count);
    auto errors = com::SafeArray::Vector(VT_I4, count);
    for (std::size_t i = 0; i < count; ++i) {
      LONG pid = 0;
      LONG err = S_OK;
      Variant value;
      LongAt(ids, i, pid);
      if (pid == 1) {
        value.get()->vt = VT_I2;
        value.get()->iVal = static_cast<SHORT>(item.type);
      } else if (pid == 5) {
        value = Variant::Int(item.rights);
      } else if (pid == 100 && !item.units.empty()) {
        value = Variant::Text(item.units);
      } else if (pid == 101 && !item.description.empty()) {
        value = Variant::Text(item.description);
      } else {
        err = static_cast<LONG>(0xC0040203);  // invalid property id
      }
      LONG at = static_cast<LONG>(i + 1);
      SafeArrayPutElement(values.get(), &at, value.get());
      SafeArrayPutElement(errors.get(), &at, &err);
    }
    if (!OutArray(Arg(p, 3), std::move(values)) || !OutArray(Arg(p, 4), std::move(errors))) {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }

  bool connected_ = false;
  ComPtr<IDispatch> groups_;
};

class Factory final : public IClassFactory {
 public:
  // Stores only the pointer, so the text must outlive the factory; the string literals used below
  // do.
  explicit Factory(const wchar_t* progId) : progId_(progId) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // The factories are static objects that no Release may delete, so the counts are constants and
  // QueryInterface has no need to call AddRef.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto server = Make<Server>();
    World::Get().Created(progId_);
    // QueryInterface takes the client's reference, and the local one is dropped on return. If the
    // interface is not supported, that drop destroys the new object.
    return server->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  const wchar_t* progId_;
};

// The factories all create the same Server and differ in the text passed to World's Created, by
// which a test sees which class the client chose.
Factory automationFactory(L"OPC.Automation.1");
Factory localFactory(L"stand_in_server.exe");
Factory wrapperFactory(L"Graybox.OPC.DAWrapper.1");
// Zero means not registered, which lets Unregister handle a Register that failed partway.
DWORD automationCookie = 0;
DWORD wrapperCookie = 0;

std::wstring ClassesKey(const wchar_t* progId) {
  return std::wstring(L"Software\\Classes\\") + progId;
}

std::wstring ClsidText(const CLSID& clsid) {
  wchar_t text[64];
  if (StringFromGUID2(clsid, text, 64) == 0) return {};
  return text;
}

bool SetDefaultValue(HKEY root, const std::wstring& path, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and includes the terminating null, as REG_SZ requires: with two-byte
  // characters, a value of 3 characters takes 8 bytes.
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS st =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

}  // namespace

bool RegisterServerProgId(const std::wstring& clsid, const std::wstring& progId) {
  return SetDefaultValue(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + clsid + L"\\ProgID",
                         progId);
}

void UnregisterServerProgId(const std::wstring& clsid) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\CLSID\\" + clsid).c_str());
}

// Writes the class id as the default value of the ProgID's CLSID key, where CLSIDFromProgID looks
// it up. The key is machine-wide, so the process needs the right to write under HKLM.
bool MapProgId(const wchar_t* progId, const CLSID& clsid) {
  wchar_t text[64];
  if (StringFromGUID2(clsid, text, 64) == 0) return false;
  HKEY key = nullptr;
  const std::wstring path = ClassesKey(progId) + L"\\CLSID";
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const auto bytes = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
  const LSTATUS st =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

void UnmapProgId(const wchar_t* progId) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassesKey(progId).c_str());
}

// Registers the class objects before the ProgIDs, so that a name written here already has a
// factory behind it. A failure leaves the earlier steps in place, and the caller is expected to
// call Unregister.
bool Register(std::string& why) {
  HRESULT hr = CoRegisterClassObject(kAutomationClsid, &automationFactory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &automationCookie);
  if (SUCCEEDED(hr)) {
    hr = CoRegisterClassObject(kWrapperClsid, &wrapperFactory, CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE, &wrapperCookie);
  }
  if (FAILED(hr)) {
    why = "CoRegisterClassObject: " + com::HresultText(hr);
    return false;
  }
  if (!MapProgId(L"OPC.Automation.1", kAutomationClsid) ||
      !MapProgId(L"Graybox.OPC.DAWrapper.1", kWrapperClsid)) {
    why = "cannot write the ProgID keys under HKLM\\Software\\Classes";
    return false;
  }
  return true;
}

// Works after a full, partial or failed Register: cookies of 0 are skipped and then zeroed again,
// so a second call revokes nothing twice. COM must still be initialized at this point.
void Unregister() {
  if (automationCookie != 0) CoRevokeClassObject(automationCookie);
  if (wrapperCookie != 0) CoRevokeClassObject(wrapperCookie);
  automationCookie = wrapperCookie = 0;
  UnmapProgId(L"OPC.Automation.1");
  UnmapProgId(L"Graybox.OPC.DAWrapper.1");
}

namespace {

std::wstring ClsidKey(const CLSID& clsid) {
  return L"Software\\Classes\\CLSID\\" + ClsidText(clsid);
}

bool WriteLocalServerKeys(HKEY root, const CLSID& clsid, const std::wstring& command) {
  return SetDefaultValue(root, ClsidKey(clsid) + L"\\LocalServer32", command) &&
         SetDefaultValue(root, ClassesKey(L"OPC.Automation.1") + L"\\CLSID", ClsidText(clsid));
}

// The ProgID names the local server and COM can find how to start it.
bool ResolvesToLocalServer(const CLSID& want) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"OPC.Automation.1", &clsid)) || !IsEqualCLSID(clsid, want)) {
    return false;
  }
  HKEY key = nullptr;
  const std::wstring path = L"CLSID\\" + ClsidText(want) + L"\\LocalServer32";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// The machine-wide mapping of the ProgID before RegisterLocalServer replaced it, if it did.
struct MachineMapping {
  bool replaced = false;
  std::wstring previous;  // empty: there was none
};
MachineMapping machineMapping;
// The registrations this process made, oldest first.
std::vector<CLSID> registered;

std::wstring DefaultValue(HKEY root, const std::wstring& path) {
  wchar_t buf[256];
  DWORD bytes = sizeof buf;
  // A missing value, one of another type and one too long for the buffer all come back as an empty
  // string, which callers take as no mapping.
  if (RegGetValueW(root, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  return buf;
}

constexpr const wchar_t* kPidValue = L"ServerPid";

// Ends the server started for clsid, if one runs, and waits until it has ended.
void EndLocalServer(const CLSID& clsid) {
  const DWORD pid = LocalServerPid(clsid);
  if (pid == 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;  // ended already
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

void RemoveLocalServer(const CLSID& clsid) {
  EndLocalServer(clsid);
  RegDeleteTreeW(HKEY_CURRENT_USER, ClsidKey(clsid).c_str());
  if (machineMapping.replaced) RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClsidKey(clsid).c_str());
}

}  // namespace

DWORD LocalServerPid(const CLSID& clsid) {
  DWORD pid = 0;
  DWORD bytes = sizeof pid;
  if (RegGetValueW(HKEY_CURRENT_USER, ClsidKey(clsid).c_str(), kPidValue, RRF_RT_REG_DWORD, nullptr,
                   &pid, &bytes) != ERROR_SUCCESS) {
    return 0;
  }
  return pid;
}

bool RegisterLocalServer(const std::wstring& exePath, const std::wstring& args, std::string& why,
                         CLSID* clsidOut) {
  CLSID clsid{};
  if (FAILED(CoCreateGuid(&clsid))) {
    why = "CoCreateGuid failed";
    return false;
  }
  const std::wstring command =
      L"\"" + exePath + L"\" --clsid " + ClsidText(clsid) + (args.empty() ? L"" : L" " + args);
  if (!WriteLocalServerKeys(HKEY_CURRENT_USER, clsid, command)) {
    why = "cannot write the local server's keys under HKCU\\Software\\Classes";
    return false;
  }
  registered.push_back(clsid);
  if (clsidOut != nullptr) *clsidOut = clsid;
  if (ResolvesToLocalServer(clsid)) return true;
  // A COM runtime that does not merge all of the user's classes into HKCR (Wine) sees only
  // the machine's: register there too, and put the earlier mapping back on unregistering.
  if (!machineMapping.replaced) {
    machineMapping.previous =
        DefaultValue(HKEY_LOCAL_MACHINE, ClassesKey(L"OPC.Automation.1") + L"\\CLSID");
  }
  machineMapping.replaced = true;
  if (!WriteLocalServerKeys(HKEY_LOCAL_MACHINE, clsid, command) || !ResolvesToLocalServer(clsid)) {
    why = "OPC.Automation.1 does not resolve to the local server after registering it";
    return false;
  }
  return true;
}

void UnregisterLocalServer() {
  if (registered.empty()) {
    // Another process registered it (stand_in_server.exe --register): the one the ProgID names.
    CLSID clsid{};
    if (SUCCEEDED(CLSIDFromProgID(L"OPC.Automation.1", &clsid))) {
      machineMapping.replaced = true;
      RemoveLocalServer(clsid);
    }
  }
  for (const CLSID& clsid : registered) RemoveLocalServer(clsid);
  registered.clear();
  RegDeleteTreeW(HKEY_CURRENT_USER, ClassesKey(L"OPC.Automation.1").c_str());
  if (!machineMapping.replaced) return;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassesKey(L"OPC.Automation.1").c_str());
  if (!machineMapping.previous.empty()) {
    SetDefaultValue(HKEY_LOCAL_MACHINE, ClassesKey(L"OPC.Automation.1") + L"\\CLSID",
                    machineMapping.previous);
  }
  machineMapping = MachineMapping{};
}

void RecordLocalServerPid(const CLSID& clsid) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, ClsidKey(clsid).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD pid = GetCurrentProcessId();
  RegSetValueExW(key, kPidValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
}

int ServeLocal(const CLSID& clsid, std::chrono::milliseconds idle) {
  DWORD cookie = 0;
  const HRESULT hr =
      CoRegisterClassObject(clsid, &localFactory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return 1;
  // Ends once no object has lived for `idle` (the clients are gone), or when none came within
  // a minute of the start.
  auto quietSince = std::chrono::steady_clock::now();
  bool served = false;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = std::chrono::steady_clock::now();
    if (World::Get().Live() > 0) {
      served = true;
      quietSince = now;
    } else if (now - quietSince >= (served ? idle : std::chrono::minutes(1))) {
      break;
    }
  }
  CoRevokeClassObject(cookie);
  return 0;
}

}  // namespace standin
