#include "da_stand_in.h"

#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <thread>

#include "da_stand_in_space.h"
#include "opcda/access/com/apartment.h"

namespace dastandin {

namespace {

template <class T>
T* TaskAlloc(std::size_t n) {
  auto* p = static_cast<T*>(CoTaskMemAlloc(n * sizeof(T)));
  if (p != nullptr) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
  return p;
}

wchar_t* TaskString(const std::wstring& s) {
  auto* p = TaskAlloc<wchar_t>(s.size() + 1);
  if (p != nullptr) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

FILETIME Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ft;
}

// Reference counting and the life count every stand-in object shares.
class Counted {
 public:
  Counted() { World::Get().Born(); }
  virtual ~Counted() { World::Get().Died(); }
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class Group;

// The group's one connection point, for IOPCDataCallback.
class DataPoint final : public Counted, public IConnectionPoint {
 public:
  explicit DataPoint(Group* group);
  ~DataPoint() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IConnectionPoint)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IConnectionPoint*>(this);
    AddRefImpl();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = __uuidof(IOPCDataCallback);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** e) override {
    if (e != nullptr) *e = nullptr;
    return E_NOTIMPL;
  }

 private:
  Group* const group_;  // one reference
};

// A private group: the items it holds by server handle (index + 1; empty once removed). Once a
// callback is advised, a thread of its own reports, every update period, the items whose
// state changed since they were last reported, and answers refreshes with every item.
class Group final : public Counted,
                    public IOPCItemMgt,
                    public IOPCSyncIO,
                    public IOPCGroupStateMgt,
                    public IConnectionPointContainer,
                    public IOPCAsyncIO2 {
 public:
  Group(OPCHANDLE handle, OPCHANDLE client, DWORD rate, BOOL active)
      : handle_(handle), client_(client), rate_(rate), active_(active) {}
  ~Group() override { stopReports(); }

  // IUnknown (one identity: IOPCItemMgt's).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IOPCItemMgt))) {
      *out = static_cast<IOPCItemMgt*>(this);
    } else if (IsEqualIID(riid, __uuidof(IOPCSyncIO))) {
      *out = static_cast<IOPCSyncIO*>(this);
    } else if (IsEqualIID(riid, __uuidof(IOPCGroupStateMgt))) {
      *out = static_cast<IOPCGroupStateMgt*>(this);
    } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(riid, __uuidof(IOPCAsyncIO2))) {
      *out = static_cast<IOPCAsyncIO2*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  // IOPCItemMgt
  HRESULT STDMETHODCALLTYPE AddItems(DWORD count, OPCITEMDEF* defs, OPCITEMRESULT** results,
                                     HRESULT** errors) override {
    if (results == nullptr || errors == nullptr || (count > 0 && defs == nullptr)) {
      return E_INVALIDARG;
    }
    World::Get().AddCalled(count);
    *results = TaskAlloc<OPCITEMRESULT>(count);
    *errors = TaskAlloc<HRESULT>(count);
    if (*results == nullptr || *errors == nullptr) return E_OUTOFMEMORY;
    bool all = true;
    std::lock_guard lock(mu_);
    for (DWORD i = 0; i < count; ++i) {
      const std::string id = com::Narrow(defs[i].szItemID != nullptr ? defs[i].szItemID : L"");
      VARTYPE canonical = VT_EMPTY;
      const HRESULT hr = World::Get().Add(id, defs[i].vtRequestedDataType, canonical);
      (*errors)[i] = hr;
      if (FAILED(hr)) {
        all = false;
        continue;
      }
      items_.push_back(id);
      clients_.push_back(defs[i].hClient);
      (*results)[i].hServer = static_cast<OPCHANDLE>(items_.size());
      (*results)[i].vtCanonicalDataType = canonical;
      (*results)[i].dwAccessRights = 3;  // readable and writable
    }
    return all ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**,
                                          HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveItems(DWORD count, OPCHANDLE* handles,
                                        HRESULT** errors) override {
    if (errors == nullptr || (count > 0 && handles == nullptr)) return E_INVALIDARG;
    *errors = TaskAlloc<HRESULT>(count);
    if (*errors == nullptr) return E_OUTOFMEMORY;
    std::size_t removed = 0;
    bool all = true;
    std::lock_guard lock(mu_);
    for (DWORD i = 0; i < count; ++i) {
      std::string* id = Find(handles[i]);
      if (id == nullptr) {
        (*errors)[i] = kInvalidHandle;
        all = false;
        continue;
      }
      id->clear();
      ++removed;
    }
    World::Get().Removed(removed);
    return all ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID, IUnknown** unk) override {
    if (unk != nullptr) *unk = nullptr;
    return E_NOTIMPL;
  }

  // IOPCSyncIO
  HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles,
                                 OPCITEMSTATE** values, HRESULT** errors) override {
    if (values == nullptr || errors == nullptr || (count > 0 && handles == nullptr)) {
      return E_INVALIDARG;
    }
    World::Get().ReadCalled(count, source);
    *values = TaskAlloc<OPCITEMSTATE>(count);
    *errors = TaskAlloc<HRESULT>(count);
    if (*values == nullptr || *errors == nullptr) return E_OUTOFMEMORY;
    std::vector<std::string> ids(count);
    {
      std::lock_guard lock(mu_);
      for (DWORD i = 0; i < count; ++i) {
        if (std::string* id = Find(handles[i])) ids[i] = *id;
      }
    }
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
      VariantInit(&(*values)[i].vDataValue);
      const HRESULT hr = ids[i].empty() ? kInvalidHandle : World::Get().Read(ids[i], (*values)[i]);
      (*errors)[i] = hr;
      if (FAILED(hr)) all = false;
    }
    return all ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(DWORD count, OPCHANDLE* handles, VARIANT* values,
                                  HRESULT** errors) override {
    if (errors == nullptr || (count > 0 && (handles == nullptr || values == nullptr))) {
      return E_INVALIDARG;
    }
    *errors = TaskAlloc<HRESULT>(count);
    if (*errors == nullptr) return E_OUTOFMEMORY;
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
      std::string id;
      {
        std::lock_guard lock(mu_);
        if (std::string* found = Find(handles[i])) id = *found;
      }
      const HRESULT hr = id.empty() ? kInvalidHandle : World::Get().Write(id, values[i]);
      (*errors)[i] = hr;
      if (FAILED(hr)) all = false;
    }
    return all ? S_OK : S_FALSE;
  }

  // IOPCGroupStateMgt
  HRESULT STDMETHODCALLTYPE GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias,
                                     FLOAT* deadband, DWORD* lcid, OPCHANDLE* client,
                                     OPCHANDLE* server) override {
    if (rate != nullptr) *rate = rate_;
    if (active != nullptr) *active = active_ ? TRUE : FALSE;
    if (name != nullptr) *name = TaskString(L"group");
    if (bias != nullptr) *bias = 0;
    if (deadband != nullptr) *deadband = 0;
    if (lcid != nullptr) *lcid = 0;
    if (client != nullptr) *client = 1;
    if (server != nullptr) *server = handle_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetState(DWORD* rate, DWORD* revised, BOOL* active, LONG*,
                                     FLOAT* deadband, DWORD*, OPCHANDLE*) override {
    if (rate != nullptr) rate_ = *rate;
    if (active != nullptr) active_ = *active != FALSE;
    if (deadband != nullptr) deadband_ = *deadband;
    if (revised != nullptr) *revised = rate_;
    World::Get().StateSet(rate_, active_, deadband_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR, REFIID, IUnknown** unk) override {
    if (unk != nullptr) *unk = nullptr;
    return E_NOTIMPL;
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** e) override {
    if (e != nullptr) *e = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (!IsEqualIID(riid, __uuidof(IOPCDataCallback))) return CONNECT_E_NOCONNECTION;
    *point = new (std::nothrow) DataPoint(this);
    return *point != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // IOPCAsyncIO2: refreshes only.
  HRESULT STDMETHODCALLTYPE Read(DWORD, OPCHANDLE*, DWORD, DWORD*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Write(DWORD, OPCHANDLE*, VARIANT*, DWORD, DWORD*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE source, DWORD transaction,
                                     DWORD* cancel) override {
    if (cancel == nullptr) return E_INVALIDARG;
    World::Get().RefreshCalled(source);
    std::lock_guard lk(reportMu_);
    if (!sink_) return CONNECT_E_NOCONNECTION;
    refreshes_.push_back(transaction);
    *cancel = transaction;
    reportCv_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel2(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetEnable(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEnable(BOOL*) override { return E_NOTIMPL; }

  // The connection point's.
  HRESULT AdviseSink(IUnknown* unk, DWORD* cookie) {
    if (unk == nullptr || cookie == nullptr) return E_POINTER;
    com::ComPtr<IOPCDataCallback> sink;
    if (FAILED(unk->QueryInterface(__uuidof(IOPCDataCallback), sink.ReceiveVoid()))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lk(reportMu_);
    if (sink_) return CONNECT_E_ADVISELIMIT;
    sink_ = std::move(sink);
    stop_ = false;
    reporter_ = std::thread([this] { reportLoop(); });
    *cookie = 1;
    World::Get().AdviseChanged(1);
    return S_OK;
  }
  HRESULT UnadviseSink(DWORD cookie) {
    {
      std::lock_guard lk(reportMu_);
      if (cookie != 1 || !sink_) return CONNECT_E_NOCONNECTION;
    }
    stopReports();
    World::Get().AdviseChanged(-1);
    return S_OK;
  }

 private:
  struct Sent {
    com::Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
  };

  // Waits for a report in progress, then drops the callback (a group released while advised
  // drops it uncounted: Advised() stays up).
  void stopReports() {
    std::thread reporter;
    {
      std::lock_guard lk(reportMu_);
      stop_ = true;
      reporter = std::move(reporter_);
    }
    reportCv_.notify_all();
    if (reporter.joinable()) reporter.join();
    std::lock_guard lk(reportMu_);
    sink_.Reset();
  }

  void reportLoop() {
    com::Apartment apartment;
    std::map<OPCHANDLE, Sent> sent;  // by server handle
    std::unique_lock lk(reportMu_);
    while (!stop_) {
      const auto period = std::chrono::milliseconds(rate_ > 0 ? rate_.load() : 100);
      reportCv_.wait_for(lk, period, [&] { return stop_ || !refreshes_.empty(); });
      if (stop_) break;
      std::vector<DWORD> refreshes = std::move(refreshes_);
      refreshes_.clear();
      com::ComPtr<IOPCDataCallback> sink = sink_;
      lk.unlock();
      for (DWORD t : refreshes) report(sink.get(), t, true, sent);
      if (refreshes.empty() && active_ && !World::Get().Silent()) {
        report(sink.get(), 0, false, sent);
      }
      lk.lock();
    }
  }

  // One OnDataChange: every item (a refresh) or those changed since last reported.
  void report(IOPCDataCallback* sink, DWORD transaction, bool all,
              std::map<OPCHANDLE, Sent>& sent) {
    std::vector<std::pair<OPCHANDLE, OPCHANDLE>> handles;  // server, client
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].empty()) continue;
        handles.emplace_back(static_cast<OPCHANDLE>(i + 1), clients_[i]);
        ids.push_back(items_[i]);
      }
    }
    std::vector<OPCHANDLE> clients;
    std::vector<com::Variant> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      OPCITEMSTATE st{};
      VariantInit(&st.vDataValue);
      const HRESULT hr = World::Get().Peek(ids[i], st);
      com::Variant value = com::Variant::Attach(st.vDataValue);
      Sent& last = sent[handles[i].first];
      const bool same =
          last.error == hr && last.quality == st.wQuality &&
          CompareFileTime(&last.time, &st.ftTimeStamp) == 0 && last.value.vt() == value.vt() &&
          (value.vt() == VT_EMPTY || VarCmp(last.value.get(), value.get(), LOCALE_USER_DEFAULT,
                                            0) == static_cast<HRESULT>(VARCMP_EQ));
      if (same && !all) continue;
      last = Sent{value, st.wQuality, st.ftTimeStamp, hr};
      clients.push_back(handles[i].second);
      values.push_back(std::move(value));
      qualities.push_back(st.wQuality);
      times.push_back(st.ftTimeStamp);
      errors.push_back(hr);
    }
    if (clients.empty()) return;
    std::vector<VARIANT> raw(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) raw[i] = *values[i].get();
    World::Get().Reported(clients.size());
    sink->OnDataChange(transaction, client_, S_OK, S_OK, static_cast<DWORD>(clients.size()),
                       clients.data(), raw.data(), qualities.data(), times.data(), errors.data());
  }

  std::string* Find(OPCHANDLE h) {
    if (h == 0 || h > items_.size() || items_[h - 1].empty()) return nullptr;
    return &items_[h - 1];
  }

  const OPCHANDLE handle_;
  const OPCHANDLE client_;
  std::atomic<DWORD> rate_;
  std::atomic<bool> active_;
  float deadband_ = 0;
  std::mutex mu_;
  std::vector<std::string> items_;
  std::vector<OPCHANDLE> clients_;  // of each item, by index
  std::mutex reportMu_;             // guards the reports' fields below
  std::condition_variable reportCv_;
  com::ComPtr<IOPCDataCallback> sink_;
  bool stop_ = false;
  std::vector<DWORD> refreshes_;  // transactions asked for
  std::thread reporter_;
};

DataPoint::DataPoint(Group* group) : group_(group) { group_->AddRef(); }
DataPoint::~DataPoint() { group_->Release(); }
HRESULT DataPoint::GetConnectionPointContainer(IConnectionPointContainer** c) {
  if (c == nullptr) return E_POINTER;
  return group_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(c));
}
HRESULT DataPoint::Advise(IUnknown* sink, DWORD* cookie) {
  return group_->AdviseSink(sink, cookie);
}
HRESULT DataPoint::Unadvise(DWORD cookie) { return group_->UnadviseSink(cookie); }

class Server final : public Counted, public IOPCServer, public IOPCCommon, public Browsing {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IOPCServer))) {
      *out = static_cast<IOPCServer*>(this);
    } else if (IsEqualIID(riid, __uuidof(IOPCCommon))) {
      *out = static_cast<IOPCCommon*>(this);
    } else if (void* browsing = BrowseInterface(riid)) {
      *out = browsing;
    } else {
      return E_NOINTERFACE;
    }
    AddRefImpl();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  // IOPCServer
  HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR, BOOL active, DWORD rate, OPCHANDLE client, LONG*,
                                     FLOAT*, DWORD, OPCHANDLE* server, DWORD* revised, REFIID riid,
                                     IUnknown** unk) override {
    if (unk == nullptr || server == nullptr || revised == nullptr) return E_INVALIDARG;
    *unk = nullptr;
    const OPCHANDLE handle = ++groups_;
    auto* group = new (std::nothrow) Group(handle, client, rate, active);
    if (group == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(unk));
    group->Release();
    if (FAILED(hr)) return hr;
    *server = handle;
    *revised = rate;
    World::Get().GroupAdded(rate, active != FALSE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT code, LCID, LPWSTR* text) override {
    return ErrorString(code, text);
  }
  HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR, REFIID, IUnknown** unk) override {
    if (unk != nullptr) *unk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = TaskAlloc<OPCSERVERSTATUS>(1);
    if (*out == nullptr) return E_OUTOFMEMORY;
    (*out)->ftStartTime = (*out)->ftCurrentTime = (*out)->ftLastUpdateTime = Now();
    (*out)->dwServerState = World::Get().State();
    (*out)->dwGroupCount = groups_;
    (*out)->wMajorVersion = 2;
    (*out)->szVendorInfo = TaskString(L"stand-in pid " + std::to_wstring(GetCurrentProcessId()) +
                                      L" reads " + std::to_wstring(World::Get().ItemsRead()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE, BOOL) override {
    World::Get().GroupRemoved();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown** unk) override {
    if (unk != nullptr) *unk = nullptr;
    return E_NOTIMPL;
  }

  // IOPCCommon
  HRESULT STDMETHODCALLTYPE SetLocaleID(LCID) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* lcid) override {
    if (lcid == nullptr) return E_INVALIDARG;
    *lcid = LOCALE_SYSTEM_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) override {
    if (count == nullptr || lcids == nullptr) return E_INVALIDARG;
    *count = 1;
    *lcids = TaskAlloc<LCID>(1);
    if (*lcids == nullptr) return E_OUTOFMEMORY;
    **lcids = LOCALE_SYSTEM_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT code, LPWSTR* text) override {
    return ErrorString(code, text);
  }
  HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR name) override {
    World::Get().ClientNamed(name != nullptr ? name : L"");
    return S_OK;
  }

 private:
  static HRESULT ErrorString(HRESULT code, LPWSTR* text) {
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    std::wstring s;
    if (!World::Get().ErrorText(code, s)) return E_INVALIDARG;
    *text = TaskString(s);
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  std::atomic<DWORD> groups_{0};
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* server = new (std::nothrow) Server;
    if (server == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = server->QueryInterface(riid, out);
    server->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory factory;
DWORD inProcCookie = 0;

std::wstring ClassesKey(const std::wstring& name) { return L"Software\\Classes\\" + name; }

bool SetDefaultValue(const std::wstring& path, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS st =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

}  // namespace

World& World::Get() {
  static World w;
  return w;
}

World::World() { GetSystemTimeAsFileTime(&startTime_); }

void World::Reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  state_ = OPC_STATUS_RUNNING;
  texts_.clear();
  released_ = false;
  hung_ = false;
  clientName_.clear();
  rate_ = 0;
  active_ = false;
  groupsAdded_ = groupsRemoved_ = 0;
  removed_ = 0;
  adds_.clear();
  reads_.clear();
  sources_.clear();
  writes_.clear();
  requested_.clear();
  silent_ = false;
  deadband_ = 0;
  advised_ = 0;
  reported_ = 0;
  refreshes_.clear();
}

void World::SetItem(const std::string& id, Item item) {
  std::lock_guard lock(mu_);
  items_[id] = std::move(item);
}
void World::SetState(OPCSERVERSTATE state) {
  std::lock_guard lock(mu_);
  state_ = state;
}
void World::SetErrorText(HRESULT code, const std::wstring& text) {
  std::lock_guard lock(mu_);
  texts_[code] = text;
}
void World::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}
bool World::WaitHung(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return hung_; });
}
long World::Live() {
  std::lock_guard lock(mu_);
  return live_;
}
bool World::WaitLive(long n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return live_ == n; });
}
std::wstring World::ClientName() {
  std::lock_guard lock(mu_);
  return clientName_;
}
DWORD World::UpdateRate() {
  std::lock_guard lock(mu_);
  return rate_;
}
bool World::GroupActive() {
  std::lock_guard lock(mu_);
  return active_;
}
int World::GroupsAdded() {
  std::lock_guard lock(mu_);
  return groupsAdded_;
}
int World::GroupsRemoved() {
  std::lock_guard lock(mu_);
  return groupsRemoved_;
}
std::size_t World::ItemsRemoved() {
  std::lock_guard lock(mu_);
  return removed_;
}
std::vector<std::size_t> World::AddSizes() {
  std::lock_guard lock(mu_);
  return adds_;
}
std::size_t World::ItemsRead() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (std::size_t r : reads_) n += r;
  return n;
}
std::vector<std::size_t> World::ReadSizes() {
  std::lock_guard lock(mu_);
  return reads_;
}
std::vector<OPCDATASOURCE> World::Sources() {
  std::lock_guard lock(mu_);
  return sources_;
}
std::vector<Written> World::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}
std::vector<VARTYPE> World::RequestedTypes() {
  std::lock_guard lock(mu_);
  return requested_;
}

void World::Born() {
  std::lock_guard lock(mu_);
  ++live_;
  cv_.notify_all();
}
void World::Died() {
  std::lock_guard lock(mu_);
  --live_;
  cv_.notify_all();
}
void World::ClientNamed(const std::wstring& name) {
  std::lock_guard lock(mu_);
  clientName_ = name;
}
void World::GroupAdded(DWORD rate, bool active) {
  std::lock_guard lock(mu_);
  rate_ = rate;
  active_ = active;
  ++groupsAdded_;
}
void World::GroupRemoved() {
  std::lock_guard lock(mu_);
  ++groupsRemoved_;
}
OPCSERVERSTATE World::State() {
  std::lock_guard lock(mu_);
  return state_;
}
bool World::ErrorText(HRESULT code, std::wstring& text) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(code);
  if (it == texts_.end()) return false;
  text = it->second;
  return true;
}
HRESULT World::Add(const std::string& id, VARTYPE requested, VARTYPE& canonical) {
  std::lock_guard lock(mu_);
  requested_.push_back(requested);
  auto it = items_.find(id);
  if (it == items_.end()) return kUnknownItem;
  if (FAILED(it->second.addError)) return it->second.addError;
  canonical = it->second.value.vt();
  return S_OK;
}
HRESULT World::Read(const std::string& id, OPCITEMSTATE& out) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return kInvalidHandle;
  if (it->second.hang) {
    hung_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  it = items_.find(id);  // Reset may have run meanwhile
  if (it == items_.end()) return kInvalidHandle;
  return current(it->second, out);
}
HRESULT World::Peek(const std::string& id, OPCITEMSTATE& out) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return kInvalidHandle;
  return current(it->second, out);
}
HRESULT World::current(const Item& item, OPCITEMSTATE& out) {
  if (FAILED(item.readError)) return item.readError;
  out.wQuality = item.quality;
  if (item.stepMs > 0) {
    const auto steps =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start_)
                                       .count() /
                                   item.stepMs);
    const std::uint64_t ticks =
        ((static_cast<std::uint64_t>(startTime_.dwHighDateTime) << 32) | startTime_.dwLowDateTime) +
        steps * static_cast<std::uint64_t>(item.stepMs) * 10'000;
    out.ftTimeStamp = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    out.vDataValue.vt = VT_R8;
    out.vDataValue.dblVal = static_cast<double>(steps);
    return S_OK;
  }
  out.ftTimeStamp = item.time;
  return VariantCopy(&out.vDataValue, const_cast<VARIANT*>(item.value.get()));
}
HRESULT World::Write(const std::string& id, const VARIANT& value) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return kInvalidHandle;
  Item& item = it->second;
  com::Variant arrived;
  VariantCopy(arrived.get(), const_cast<VARIANT*>(&value));
  writes_.push_back(Written{id, arrived});
  if (FAILED(item.writeError)) return item.writeError;
  // As a server does: the value is stored in the item's own type, or refused.
  com::Variant stored;
  if (FAILED(VariantChangeType(stored.get(), const_cast<VARIANT*>(&value), 0, item.value.vt()))) {
    return kBadType;
  }
  item.value = std::move(stored);
  item.quality = 0xC0;
  item.time = Now();
  return S_OK;
}
void World::Removed(std::size_t n) {
  std::lock_guard lock(mu_);
  removed_ += n;
}
void World::AddCalled(std::size_t n) {
  std::lock_guard lock(mu_);
  adds_.push_back(n);
}
void World::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}
bool World::Silent() {
  std::lock_guard lock(mu_);
  return silent_;
}
float World::Deadband() {
  std::lock_guard lock(mu_);
  return deadband_;
}
int World::Advised() {
  std::lock_guard lock(mu_);
  return advised_;
}
std::size_t World::ItemsReported() {
  std::lock_guard lock(mu_);
  return reported_;
}
std::vector<OPCDATASOURCE> World::Refreshes() {
  std::lock_guard lock(mu_);
  return refreshes_;
}
void World::StateSet(DWORD rate, bool active, float deadband) {
  std::lock_guard lock(mu_);
  rate_ = rate;
  active_ = active;
  deadband_ = deadband;
}
void World::AdviseChanged(int by) {
  std::lock_guard lock(mu_);
  advised_ += by;
}
void World::Reported(std::size_t n) {
  std::lock_guard lock(mu_);
  reported_ += n;
}
void World::RefreshCalled(OPCDATASOURCE source) {
  std::lock_guard lock(mu_);
  refreshes_.push_back(source);
}
void World::ReadCalled(std::size_t n, OPCDATASOURCE source) {
  std::lock_guard lock(mu_);
  reads_.push_back(n);
  sources_.push_back(source);
}

const CLSID kInProcClsid = {
    0x6e0b2b71, 0x93c4, 0x4f0d, {0xa8, 0xe5, 0x2c, 0x7d, 0x14, 0xb9, 0xf3, 0x01}};

CLSID LocalClsid(unsigned char n) {
  CLSID c = kInProcClsid;
  c.Data4[7] = static_cast<unsigned char>(0x80 | n);
  return c;
}

std::wstring ClsidText(const CLSID& clsid) {
  wchar_t text[64];
  if (StringFromGUID2(clsid, text, 64) == 0) return {};
  return text;
}

bool MapProgId(const std::wstring& progId, const CLSID& clsid) {
  return SetDefaultValue(ClassesKey(progId) + L"\\CLSID", ClsidText(clsid));
}

void UnmapProgId(const std::wstring& progId) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassesKey(progId).c_str());
}

bool RegisterInProcess(std::string& why) {
  const HRESULT hr = CoRegisterClassObject(kInProcClsid, &factory, CLSCTX_INPROC_SERVER,
                                           REGCLS_MULTIPLEUSE, &inProcCookie);
  if (FAILED(hr)) {
    why = "CoRegisterClassObject: " + com::HresultText(hr);
    return false;
  }
  if (!MapProgId(kProgId, kInProcClsid)) {
    why = "cannot write the ProgID key under HKLM\\Software\\Classes";
    return false;
  }
  return true;
}

void UnregisterInProcess() {
  if (inProcCookie != 0) CoRevokeClassObject(inProcCookie);
  inProcCookie = 0;
  UnmapProgId(kProgId);
}

bool RegisterLocalServer(const CLSID& clsid, const std::wstring& progId, const std::wstring& exe,
                         const std::wstring& args, std::string& why) {
  const std::wstring command =
      L"\"" + exe + L"\" --clsid " + ClsidText(clsid) + (args.empty() ? L"" : L" " + args);
  if (!SetDefaultValue(ClassesKey(L"CLSID\\" + ClsidText(clsid) + L"\\LocalServer32"), command) ||
      !MapProgId(progId, clsid)) {
    why = "cannot write the local server's keys under HKLM\\Software\\Classes";
    return false;
  }
  return true;
}

void UnregisterLocalServer(const CLSID& clsid, const std::wstring& progId) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassesKey(L"CLSID\\" + ClsidText(clsid)).c_str());
  UnmapProgId(progId);
}

bool RegisterProxyStub(const std::wstring& dll, bool install, std::string& why) {
  HMODULE m = LoadLibraryW(dll.c_str());
  if (m == nullptr) {
    why = "cannot load " + com::Narrow(dll) + ": " +
          com::HresultText(HRESULT_FROM_WIN32(GetLastError()));
    return false;
  }
  using Entry = HRESULT(STDAPICALLTYPE*)();
  auto entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(
      GetProcAddress(m, install ? "DllRegisterServer" : "DllUnregisterServer")));
  const HRESULT hr = entry != nullptr ? entry() : E_NOINTERFACE;
  FreeLibrary(m);
  if (FAILED(hr)) {
    why = "registering the proxy/stub: " + com::HresultText(hr);
    return false;
  }
  return true;
}

int ServeLocal(const CLSID& clsid, std::chrono::milliseconds idle) {
  HKEY key = nullptr;
  const std::wstring path = ClassesKey(L"CLSID\\" + ClsidText(clsid));
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    const DWORD pid = GetCurrentProcessId();
    RegSetValueExW(key, L"Pid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
    RegCloseKey(key);
  }
  DWORD cookie = 0;
  const HRESULT hr =
      CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return 1;
  // Ends once no object has lived for `idle`, or when none came within a minute of the start.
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

bool EndLocalServer(const CLSID& clsid) {
  DWORD pid = 0;
  DWORD bytes = sizeof pid;
  const std::wstring path = ClassesKey(L"CLSID\\" + ClsidText(clsid));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Pid", RRF_RT_REG_DWORD, nullptr, &pid,
                   &bytes) != ERROR_SUCCESS) {
    return true;  // never started
  }
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return true;  // ended already
  TerminateProcess(p, 0);
  const bool ended = WaitForSingleObject(p, 10'000) == WAIT_OBJECT_0;
  CloseHandle(p);
  return ended;
}

DWORD PidOf(const std::wstring& vendorInfo) {
  const std::wstring prefix = L"stand-in pid ";
  if (vendorInfo.rfind(prefix, 0) != 0) return 0;
  return static_cast<DWORD>(std::wcstoul(vendorInfo.c_str() + prefix.size(), nullptr, 10));
}

}  // namespace dastandin
