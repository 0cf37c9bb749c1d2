#include "stand_in.h"

#include <cwchar>
#include <utility>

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
  hangItem_.clear();
  hangConnect_ = false;
  released_ = false;
  hung_ = false;
  connects_.clear();
  writes_.clear();
  adds_.clear();
  sources_.clear();
  disconnects_ = 0;
  createdBy_.clear();
}

void World::SetItem(const std::string& id, ItemSetup setup) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(id, std::move(setup));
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

void World::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  hangItem_.clear();
  hangConnect_ = false;
  cv_.notify_all();
}

bool World::WaitHung(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return hung_; });
}

void World::WaitWhileHung(std::unique_lock<std::mutex>& lock) {
  hung_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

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

int World::Disconnects() {
  std::lock_guard lock(mu_);
  return disconnects_;
}

std::wstring World::CreatedBy() {
  std::lock_guard lock(mu_);
  return createdBy_;
}

void World::ObjectBorn() { ++live_; }

void World::ObjectDied() {
  std::lock_guard lock(mu_);
  --live_;
  cv_.notify_all();
}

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
  std::lock_guard lock(mu_);
  ok = !failState_;
  return state_;
}

bool World::AddItem(const std::string& id, LONG handle) {
  std::lock_guard lock(mu_);
  adds_.emplace_back(id, handle);
  auto it = items_.find(id);
  return it != items_.end() && !it->second.failAdd;
}

bool World::Read(const std::string& id, LONG source, VARIANT* value, VARIANT* quality,
                 VARIANT* timestamp) {
  std::unique_lock lock(mu_);
  sources_.push_back(source);
  if (id == hangItem_) WaitWhileHung(lock);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.failRead) return false;
  if (value != nullptr) {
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

void World::Write(const std::string& id, const VARIANT& value) {
  Variant copy;
  VariantCopyInd(copy.get(), const_cast<VARIANT*>(&value));
  std::lock_guard lock(mu_);
  writes_.push_back(Written{id, copy});
  if (auto it = items_.find(id); it != items_.end()) it->second.value = std::move(copy);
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
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* ei, UINT*) override {
    if (params == nullptr) return E_POINTER;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (id < 1 || static_cast<std::size_t>(id) > Names().size()) return DISP_E_MEMBERNOTFOUND;
    try {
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

  // Argument i in natural order, or null when left out.
  static const VARIANT* Arg(const DISPPARAMS& p, UINT i) {
    if (i >= p.cArgs) return nullptr;
    const VARIANT* v = &p.rgvarg[p.cArgs - 1 - i];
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
  static bool Int(const VARIANT* v, LONG& out) {
    if (v == nullptr) return false;
    Variant n;
    if (FAILED(VariantChangeType(n.get(), const_cast<VARIANT*>(v), 0, VT_I4))) return false;
    out = n.get()->lVal;
    return true;
  }
  static HRESULT Raise(EXCEPINFO* ei, HRESULT code, const std::string& text) {
    if (ei != nullptr) {
      *ei = EXCEPINFO{};
      ei->scode = code;
      ei->bstrSource = SysAllocString(L"StandIn");
      ei->bstrDescription = com::Bstr(text).Detach();
    }
    return DISP_E_EXCEPTION;
  }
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
  return ComPtr<IDispatch>::Attach(new T(std::forward<A>(args)...));
}

class Item final : public Object {
 public:
  explicit Item(std::string id) : id_(std::move(id)) {}

 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"Read", L"Write", L"ItemID"};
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
      World::Get().Write(id_, *v);
      return S_OK;
    }
    if (name == L"ItemID" && IsGet(flags)) {
      if (result != nullptr) *result = Variant::Text(id_).Detach();
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::string id_;
};

class Items final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"AddItem", L"Count"};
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
      items_.push_back(Make<Item>(id));
      return ReturnObject(result, items_.back().get());
    }
    if (name == L"Count" && IsGet(flags))
      return ReturnLong(result, static_cast<LONG>(items_.size()));
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::vector<ComPtr<IDispatch>> items_;
};

class Group final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"OPCItems"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS&, VARIANT* result,
               EXCEPINFO*) override {
    if (name == L"OPCItems" && IsGet(flags)) return ReturnObject(result, items_.get());
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  ComPtr<IDispatch> items_ = Make<Items>();
};

class Groups final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"Add", L"Count"};
    return names;
  }
  HRESULT Call(std::wstring_view name, WORD flags, const DISPPARAMS&, VARIANT* result,
               EXCEPINFO*) override {
    if (name == L"Add" && IsMethod(flags)) {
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

class Server final : public Object {
 protected:
  const std::vector<const wchar_t*>& Names() const override {
    static const std::vector<const wchar_t*> names{L"Connect", L"Disconnect", L"ServerState",
                                                   L"OPCGroups"};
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
    if (name == L"OPCGroups" && IsGet(flags)) {
      if (!connected_) return Raise(ei, E_FAIL, "not connected");
      if (!groups_) groups_ = Make<Groups>();
      return ReturnObject(result, groups_.get());
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  bool connected_ = false;
  ComPtr<IDispatch> groups_;
};

class Factory final : public IClassFactory {
 public:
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
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto server = Make<Server>();
    World::Get().Created(progId_);
    return server->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  const wchar_t* progId_;
};

Factory automationFactory(L"OPC.Automation.1");
Factory wrapperFactory(L"Graybox.OPC.DAWrapper.1");
DWORD automationCookie = 0;
DWORD wrapperCookie = 0;

std::wstring ClassesKey(const wchar_t* progId) {
  return std::wstring(L"Software\\Classes\\") + progId;
}

}  // namespace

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

void Unregister() {
  if (automationCookie != 0) CoRevokeClassObject(automationCookie);
  if (wrapperCookie != 0) CoRevokeClassObject(wrapperCookie);
  automationCookie = wrapperCookie = 0;
  UnmapProgId(L"OPC.Automation.1");
  UnmapProgId(L"Graybox.OPC.DAWrapper.1");
}

}  // namespace standin
