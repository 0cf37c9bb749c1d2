#include "da_stand_in_space.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>
#include <thread>
#include <utility>

#include "da_stand_in.h"
#include "opcda/access/da/da_browse.h"
#include "plant_tree.h"

namespace dastandin {

namespace {

constexpr HRESULT kInvalidPid = static_cast<HRESULT>(0xC0040203);

template <class T>
T* Alloc(std::size_t n) {
  auto* p = static_cast<T*>(CoTaskMemAlloc((n == 0 ? 1 : n) * sizeof(T)));
  if (p != nullptr) std::memset(static_cast<void*>(p), 0, (n == 0 ? 1 : n) * sizeof(T));
  return p;
}

wchar_t* Copy(const std::wstring& s) {
  auto* p = Alloc<wchar_t>(s.size() + 1);
  if (p != nullptr) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Counted in World's life count, so that the tests see what the backend leaves unreleased.
class Object {
 public:
  Object() { World::Get().Born(); }
  virtual ~Object() { World::Get().Died(); }
  ULONG Up() { return ++refs_; }
  ULONG Down() {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An enumerator (IEnumString, IOPCEnumGUID) over its own copy of the elements; Out hands one
// to the caller (a string in memory the caller frees, a GUID by value).
template <class Interface, class T, class Element, Element (*Out)(const T&)>
class Enumerator final : public Object, public Interface {
 public:
  explicit Enumerator(std::vector<T> items, std::size_t at = 0)
      : items_(std::move(items)), at_(at) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, __uuidof(Interface))) {
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    Up();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Up(); }
  ULONG STDMETHODCALLTYPE Release() override { return Down(); }
  HRESULT STDMETHODCALLTYPE Next(ULONG n, Element* out, ULONG* fetched) override {
    if (out == nullptr || (fetched == nullptr && n != 1)) return E_INVALIDARG;
    ULONG i = 0;
    for (; i < n && at_ < items_.size(); ++i) out[i] = Out(items_[at_++]);
    if (fetched != nullptr) *fetched = i;
    return i == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    at_ = std::min(items_.size(), at_ + n);
    return at_ < items_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = new (std::nothrow) Enumerator(items_, at_);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::vector<T> items_;
  std::size_t at_;
};

GUID Same(const GUID& g) { return g; }

using Strings = Enumerator<IEnumString, std::wstring, LPOLESTR, Copy>;
using Guids = Enumerator<IOPCEnumGUID, GUID, GUID, Same>;

class ServerList final : public Object, public IOPCServerList2 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, __uuidof(IOPCServerList2))) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IOPCServerList2*>(this);
    Up();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Up(); }
  ULONG STDMETHODCALLTYPE Release() override { return Down(); }
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG n, GUID* cats, ULONG, GUID*,
                                                    IOPCEnumGUID** out) override {
    if (out == nullptr || (n > 0 && cats == nullptr)) return E_INVALIDARG;
    Space::Get().Asked(cats, n);
    std::vector<GUID> found;
    for (const auto& l : Space::Get().ListedServers()) found.push_back(l.clsid);
    *out = new (std::nothrow) Guids(std::move(found));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType,
                                            LPOLESTR* independent) override {
    if (progId == nullptr || userType == nullptr || independent == nullptr) return E_INVALIDARG;
    *progId = *userType = *independent = nullptr;
    for (const auto& l : Space::Get().ListedServers()) {
      if (!IsEqualCLSID(l.clsid, clsid)) continue;
      *progId = Copy(l.progId);
      *userType = Copy(l.userType);
      *independent = Copy(l.progId.substr(0, l.progId.rfind(L'.')));
      return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) override {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    for (const auto& l : Space::Get().ListedServers()) {
      if (l.progId == progId) {
        *clsid = l.clsid;
        return S_OK;
      }
    }
    return CO_E_CLASSSTRING;
  }
};

class ListFactory final : public IClassFactory {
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
    auto* list = new (std::nothrow) ServerList;
    if (list == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = list->QueryInterface(riid, out);
    list->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

ListFactory listFactory;
DWORD listCookie = 0;

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = path.find('.', start);
    out.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

HRESULT Enumerate(std::vector<std::wstring> names, IEnumString** out) {
  const bool any = !names.empty();
  *out = new (std::nothrow) Strings(std::move(names));
  if (*out == nullptr) return E_OUTOFMEMORY;
  return any ? S_OK : S_FALSE;
}

}  // namespace

Space& Space::Get() {
  static Space s;
  return s;
}

void Space::Reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  flat_ = fails_ = false;
  browsable_ = true;
  idPrefix_.clear();
  noIds_ = false;
  delay_ = std::chrono::milliseconds(0);
  calls_ = 0;
  listed_.clear();
  asked_.clear();
}

void Space::Set(const std::string& id, SpaceItem item) {
  std::lock_guard lock(mu_);
  items_[id] = std::move(item);
}
void Space::SetFlat(bool flat) {
  std::lock_guard lock(mu_);
  flat_ = flat;
}
void Space::SetFails(bool fails) {
  std::lock_guard lock(mu_);
  fails_ = fails;
}
void Space::SetBrowsable(bool browsable) {
  std::lock_guard lock(mu_);
  browsable_ = browsable;
}
void Space::SetDelay(std::chrono::milliseconds perCall) {
  std::lock_guard lock(mu_);
  delay_ = perCall;
}
void Space::SetIdPrefix(const std::string& prefix) {
  std::lock_guard lock(mu_);
  idPrefix_ = prefix;
}
void Space::SetNoIds(bool none) {
  std::lock_guard lock(mu_);
  noIds_ = none;
}
std::string Space::Unprefix(const std::string& id) {
  std::lock_guard lock(mu_);
  return Unprefixed(id);
}
std::string Space::IdPrefix() {
  std::lock_guard lock(mu_);
  return idPrefix_;
}
bool Space::NoIds() {
  std::lock_guard lock(mu_);
  return noIds_;
}
std::size_t Space::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}
void Space::SetListed(std::vector<Listed> listed) {
  std::lock_guard lock(mu_);
  listed_ = std::move(listed);
}
std::vector<Listed> Space::ListedServers() {
  std::lock_guard lock(mu_);
  return listed_;
}
std::vector<GUID> Space::CategoriesAsked() {
  std::lock_guard lock(mu_);
  return asked_;
}
bool Space::Flat() {
  std::lock_guard lock(mu_);
  return flat_;
}
bool Space::Fails() {
  std::lock_guard lock(mu_);
  return fails_;
}
bool Space::Browsable() {
  std::lock_guard lock(mu_);
  return browsable_;
}
void Space::Called() {
  std::lock_guard lock(mu_);
  ++calls_;
}
void Space::Delay() {
  std::chrono::milliseconds d;
  {
    std::lock_guard lock(mu_);
    d = delay_;
  }
  if (d.count() > 0) std::this_thread::sleep_for(d);
}
std::map<std::string, SpaceItem> Space::Items() {
  std::lock_guard lock(mu_);
  return items_;
}
bool Space::Find(const std::string& id, SpaceItem& out) {
  std::lock_guard lock(mu_);
  auto it = items_.find(Unprefixed(id));
  if (it == items_.end()) return false;
  out = it->second;
  return true;
}
std::string Space::Unprefixed(const std::string& id) {
  if (!idPrefix_.empty() && id.rfind(idPrefix_, 0) == 0) return id.substr(idPrefix_.size());
  return id;
}
void Space::Asked(const GUID* cats, ULONG n) {
  std::lock_guard lock(mu_);
  asked_.assign(cats, cats + n);
}

void* Browsing::BrowseInterface(REFIID riid) {
  if (!Space::Get().Browsable()) return nullptr;
  if (IsEqualIID(riid, __uuidof(IOPCBrowseServerAddressSpace))) {
    return static_cast<IOPCBrowseServerAddressSpace*>(this);
  }
  if (IsEqualIID(riid, __uuidof(IOPCItemProperties))) {
    return static_cast<IOPCItemProperties*>(this);
  }
  return nullptr;
}

std::string Browsing::Prefix() { return planttree::PrefixOf(at_); }

HRESULT Browsing::QueryOrganization(OPCNAMESPACETYPE* type) {
  Space::Get().Called();
  if (type == nullptr) return E_INVALIDARG;
  *type = Space::Get().Flat() ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
  return S_OK;
}

HRESULT Browsing::ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR name) {
  Space::Get().Called();
  if (Space::Get().Fails() || Space::Get().Flat()) return E_FAIL;
  const std::string text = com::Narrow(name != nullptr ? name : L"");
  const auto items = Space::Get().Items();
  std::lock_guard lock(mu_);
  switch (dir) {
    case OPC_BROWSE_UP:
      if (at_.empty()) return E_FAIL;
      at_.pop_back();
      return S_OK;
    case OPC_BROWSE_DOWN:
      if (!planttree::IsBranch(items, Prefix() + text)) return E_INVALIDARG;
      at_.push_back(text);
      return S_OK;
    case OPC_BROWSE_TO:
      if (text.empty()) {
        at_.clear();
        return S_OK;
      }
      if (!planttree::IsBranch(items, Space::Get().Unprefix(text))) return E_INVALIDARG;
      at_ = Split(Space::Get().Unprefix(text));
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT Browsing::BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR, VARTYPE, DWORD, IEnumString** out) {
  Space::Get().Called();
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (Space::Get().Fails()) return E_FAIL;
  const auto items = Space::Get().Items();
  std::vector<std::wstring> names;
  std::string prefix;
  {
    std::lock_guard lock(mu_);
    prefix = Prefix();
  }
  std::vector<std::string> found;
  if (Space::Get().Flat()) {
    if (type != OPC_BRANCH) found = planttree::Leaves(items, "", true);
  } else if (type == OPC_FLAT) {
    found = planttree::AllBelow(items, prefix);
  } else if (type == OPC_LEAF) {
    found = planttree::Leaves(items, prefix, false);
  } else if (type == OPC_BRANCH) {
    found = planttree::Branches(items, prefix, false);
  }
  for (const auto& n : found) names.push_back(com::Widen(n));
  return Enumerate(std::move(names), out);
}

HRESULT Browsing::GetItemID(LPWSTR name, LPWSTR* id) {
  Space::Get().Called();
  if (name == nullptr || id == nullptr) return E_INVALIDARG;
  *id = nullptr;
  if (Space::Get().Fails() || Space::Get().NoIds()) return E_FAIL;
  const auto items = Space::Get().Items();
  std::string full = com::Narrow(name);
  if (!Space::Get().Flat()) {
    std::lock_guard lock(mu_);
    full = Prefix() + full;
  }
  if (items.count(full) == 0 && !planttree::IsBranch(items, full)) return E_INVALIDARG;
  *id = Copy(com::Widen(Space::Get().IdPrefix() + full));
  return *id != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT Browsing::BrowseAccessPaths(LPCWSTR, IEnumString** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT Browsing::QueryAvailableProperties(LPWSTR id, DWORD* count, DWORD** ids,
                                           LPWSTR** descriptions, VARTYPE** types) {
  Space::Get().Called();
  if (id == nullptr || count == nullptr || ids == nullptr || descriptions == nullptr ||
      types == nullptr) {
    return E_INVALIDARG;
  }
  *count = 0;
  *ids = nullptr;
  *descriptions = nullptr;
  *types = nullptr;
  SpaceItem item;
  if (!Space::Get().Find(com::Narrow(id), item)) return kUnknownItem;
  struct Prop {
    DWORD id;
    const wchar_t* text;
    VARTYPE vt;
  };
  const Prop props[] = {{1, L"Item Canonical DataType", VT_I2},
                        {5, L"Item Access Rights", VT_I4},
                        {100, L"EU Units", VT_BSTR},
                        {101, L"Item Description", VT_BSTR}};
  constexpr DWORD n = 4;
  *ids = Alloc<DWORD>(n);
  *descriptions = Alloc<LPWSTR>(n);
  *types = Alloc<VARTYPE>(n);
  if (*ids == nullptr || *descriptions == nullptr || *types == nullptr) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < n; ++i) {
    (*ids)[i] = props[i].id;
    (*descriptions)[i] = Copy(props[i].text);
    (*types)[i] = props[i].vt;
  }
  *count = n;
  return S_OK;
}

HRESULT Browsing::GetItemProperties(LPWSTR id, DWORD count, DWORD* ids, VARIANT** values,
                                    HRESULT** errors) {
  Space::Get().Called();
  Space::Get().Delay();
  if (id == nullptr || values == nullptr || errors == nullptr || (count > 0 && ids == nullptr)) {
    return E_INVALIDARG;
  }
  *values = nullptr;
  *errors = nullptr;
  SpaceItem item;
  if (!Space::Get().Find(com::Narrow(id), item)) return kUnknownItem;
  *values = Alloc<VARIANT>(count);
  *errors = Alloc<HRESULT>(count);
  if (*values == nullptr || *errors == nullptr) return E_OUTOFMEMORY;
  bool all = true;
  for (DWORD i = 0; i < count; ++i) {
    VARIANT& v = (*values)[i];
    VariantInit(&v);
    HRESULT& e = (*errors)[i];
    e = S_OK;
    if (ids[i] == 1) {
      v.vt = VT_I2;
      v.iVal = static_cast<SHORT>(item.vt);
    } else if (ids[i] == 5) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(item.rights);
    } else if (ids[i] == 100 && !item.units.empty()) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(item.units.c_str());
    } else if (ids[i] == 101 && !item.description.empty()) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(item.description.c_str());
    } else {
      e = kInvalidPid;
      all = false;
    }
  }
  return all ? S_OK : S_FALSE;
}

HRESULT Browsing::LookupItemIDs(LPWSTR, DWORD, DWORD*, LPWSTR** newIds, HRESULT** errors) {
  if (newIds != nullptr) *newIds = nullptr;
  if (errors != nullptr) *errors = nullptr;
  return E_NOTIMPL;
}

void SampleSpace() {
  Space& s = Space::Get();
  s.Set("Plant.Area1.Temp", {VT_R8, 1, L"°C", L"温度 of area 1"});
  s.Set("Plant.Area1.Setpoint", {VT_R4, 3, L"°C", L"setpoint"});
  s.Set("Plant.Area1.Pump.Running", {VT_BOOL, 1, L"", L""});
  s.Set("Plant.Area2.Count", {VT_I4, 3, L"", L""});
  s.Set("Plant.Name", {VT_BSTR, 1, L"", L"plant name"});
  s.Set("Status", {VT_UI2, 1, L"", L""});
}

bool RegisterServerList(std::string& why) {
  const HRESULT hr = CoRegisterClassObject(opcda::access::da::kServerListClsid, &listFactory,
                                           CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &listCookie);
  if (FAILED(hr)) {
    why = "CoRegisterClassObject(server list): " + com::HresultText(hr);
    return false;
  }
  return true;
}

void UnregisterServerList() {
  if (listCookie != 0) CoRevokeClassObject(listCookie);
  listCookie = 0;
}

namespace {

bool SetValue(const std::wstring& path, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + path).c_str(), 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS st =
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

}  // namespace

bool RegisterCategory(const CLSID& clsid, const std::wstring& progId,
                      const std::wstring& description) {
  const std::wstring key = L"CLSID\\" + ClsidText(clsid);
  const std::wstring da20 = ClsidText(opcda::access::da::kDaCategories[1]);
  return SetValue(key, description) && SetValue(key + L"\\ProgID", progId) &&
         SetValue(key + L"\\Implemented Categories\\" + da20, L"");
}

void UnregisterCategory(const CLSID& clsid) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\CLSID\\" + ClsidText(clsid)).c_str());
}

}  // namespace dastandin
