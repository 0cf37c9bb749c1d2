#include "opcda/access/da/da_browse.h"

#ifdef _WIN32

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "opcda/access/browse.h"
#include "opcda/access/variant.h"

namespace opcda::access::da {

namespace {

using com::ComPtr;
using com::TaskMem;

// Names asked of an enumerator per call.
constexpr ULONG kNamesPerNext = 256;
// A server that moves up without end at the root is not followed further.
constexpr int kMaxUps = 64;

std::string Where(const std::string& path) { return path.empty() ? "the root" : path; }

std::vector<std::string> Split(const std::string& path, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = path.find(sep, start);
    out.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string LastSegment(const std::string& path) {
  const std::size_t at = path.rfind('.');
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string VariantText(VARIANT& v) {
  if (v.vt != VT_BSTR && FAILED(VariantChangeType(&v, &v, 0, VT_BSTR))) return {};
  return com::BstrText(v.bstrVal);
}

}  // namespace

struct Browser::State {
  enum class Phase {
    kStart,
    kList,         // move to the node, ask for its branches
    kBranchNames,  // one enumerator call per unit
    kBranchIds,    // one branch's fully qualified name per unit
    kLeafNames,    // asks for the leaves, then one enumerator call per unit
    kLeaves,       // one item's id and properties per unit
    kFlatNames,    // a flat name space: one enumerator call per unit
    kFlatItems,    // one item's id and properties per unit
    kDone,
  };
  struct Node {
    BrowseBranch* out = nullptr;
    std::vector<std::wstring> names;  // its position below the start, a name per level
    int level = 1;                    // the level of its contents; 1: the start's own
  };

  ComPtr<IOPCServer> server;
  BrowseRequest request;
  ErrorTextFn errorText;
  ComPtr<IOPCBrowseServerAddressSpace> space;
  ComPtr<IOPCItemProperties> props;  // none: items have no type, rights, units or text
  Phase phase = Phase::kStart;
  std::optional<utils::Error> error;
  BrowseResult result;

  std::vector<std::wstring> at;  // the browse position below the start
  std::vector<Node> pending;     // branches still to list, the next one last
  Node node;                     // the branch being listed
  bool leavesAsked = false;
  ComPtr<IEnumString> names;  // the enumerator being read
  std::vector<std::wstring> got;
  std::size_t next = 0;
  std::size_t items = 0;     // items taken, against request.maxItems
  std::size_t branches = 0;  // branches named, against request.maxItems

  std::optional<TreeBuilder> tree;  // flat name spaces
  std::vector<BrowseItem*> fill;

  void Fail(const std::string& what, HRESULT hr, const std::string& where) {
    error = utils::Error(fmt::format(
        "{}{} at {}: {}; check that the server lets clients browse its address space (its own "
        "settings) and that it runs",
        kBrowseFailed, what, Where(where), errorText(hr)));
    phase = Phase::kDone;
  }

  void Advance() {
    switch (phase) {
      case Phase::kStart:
        return Start();
      case Phase::kList:
        return List();
      case Phase::kBranchNames:
        if (ReadNames()) NameBranches();
        return;
      case Phase::kBranchIds:
        return BranchId();
      case Phase::kLeafNames:
        if (!leavesAsked) return AskLeaves();
        if (ReadNames()) {
          std::sort(got.begin(), got.end());
          got.erase(std::unique(got.begin(), got.end()), got.end());
          next = 0;
          phase = Phase::kLeaves;
        }
        return;
      case Phase::kLeaves:
        return Leaf();
      case Phase::kFlatNames:
        return FlatNames();
      case Phase::kFlatItems:
        return FlatItem();
      case Phase::kDone:
        return;
    }
  }

  void Start() {
    HRESULT hr =
        server->QueryInterface(__uuidof(IOPCBrowseServerAddressSpace), space.ReceiveVoid());
    if (FAILED(hr) || !space) {
      error = utils::Error(fmt::format(
          "{}the server offers no IOPCBrowseServerAddressSpace ({}); check that it is an OPC DA "
          "2.0 server, or take the item ids from its own configuration",
          kBrowseFailed, errorText(FAILED(hr) ? hr : E_NOINTERFACE)));
      phase = Phase::kDone;
      return;
    }
    if (FAILED(server->QueryInterface(__uuidof(IOPCItemProperties), props.ReceiveVoid()))) {
      props.Reset();
    }
    OPCNAMESPACETYPE type = OPC_NS_HIERARCHIAL;
    hr = space->QueryOrganization(&type);
    if (FAILED(hr)) return Fail("QueryOrganization", hr, request.path);
    result.root.path = request.path;
    result.root.name = LastSegment(request.path);
    result.root.expanded = true;
    if (type == OPC_NS_FLAT) {
      hr = space->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, names.Receive());
      if (FAILED(hr)) return Fail("BrowseOPCItemIDs(OPC_FLAT)", hr, request.path);
      tree.emplace(request);
      phase = Phase::kFlatNames;
      return;
    }
    if (!ToStart()) return;
    node = Node{&result.root, {}, 1};
    phase = Phase::kList;
  }

  // To the root: OPC_BROWSE_TO "" where the server has it (DA 2.0), else up until it refuses.
  void ToRoot() {
    if (SUCCEEDED(space->ChangeBrowsePosition(OPC_BROWSE_TO, L""))) return;
    for (int i = 0; i < kMaxUps; ++i) {
      if (FAILED(space->ChangeBrowsePosition(OPC_BROWSE_UP, L""))) return;
    }
  }

  // To the branch of the request: by its fully qualified name, else down its dotted names.
  bool ToStart() {
    ToRoot();
    if (request.path.empty()) return true;
    const std::wstring path = com::Widen(request.path);
    if (SUCCEEDED(space->ChangeBrowsePosition(OPC_BROWSE_TO, path.c_str()))) return true;
    ToRoot();
    for (const auto& name : Split(request.path, '.')) {
      const std::wstring wide = com::Widen(name);
      if (FAILED(space->ChangeBrowsePosition(OPC_BROWSE_DOWN, wide.c_str()))) {
        error = UnknownBranch(request.path, IsItem(path));
        phase = Phase::kDone;
        return false;
      }
    }
    return true;
  }

  bool IsItem(const std::wstring& id) {
    if (!props) return false;
    std::wstring text = id;
    DWORD n = 0;
    TaskMem<DWORD> ids;
    TaskMem<LPWSTR> descriptions;
    TaskMem<VARTYPE> types;
    const HRESULT hr = props->QueryAvailableProperties(text.data(), &n, ids.Receive(),
                                                       descriptions.Receive(), types.Receive());
    for (DWORD i = 0; descriptions && i < n; ++i) CoTaskMemFree(descriptions.get()[i]);
    return SUCCEEDED(hr);
  }

  // From the position `at` to `target`: up to where they part, then down.
  HRESULT MoveTo(const std::vector<std::wstring>& target) {
    std::size_t common = 0;
    while (common < at.size() && common < target.size() && at[common] == target[common]) {
      ++common;
    }
    while (at.size() > common) {
      const HRESULT hr = space->ChangeBrowsePosition(OPC_BROWSE_UP, L"");
      if (FAILED(hr)) return hr;
      at.pop_back();
    }
    for (std::size_t i = common; i < target.size(); ++i) {
      const HRESULT hr = space->ChangeBrowsePosition(OPC_BROWSE_DOWN, target[i].c_str());
      if (FAILED(hr)) return hr;
      at.push_back(target[i]);
    }
    return S_OK;
  }

  void List() {
    HRESULT hr = MoveTo(node.names);
    if (FAILED(hr)) return Fail("ChangeBrowsePosition", hr, node.out->path);
    hr = space->BrowseOPCItemIDs(OPC_BRANCH, L"", VT_EMPTY, 0, names.Receive());
    if (FAILED(hr)) return Fail("BrowseOPCItemIDs(OPC_BRANCH)", hr, node.out->path);
    got.clear();
    phase = Phase::kBranchNames;
  }

  // One call of the enumerator; true once it has given everything (or there is none).
  bool ReadNames() {
    if (!names) return true;
    LPOLESTR batch[kNamesPerNext] = {};
    ULONG fetched = 0;
    const HRESULT hr = names->Next(kNamesPerNext, batch, &fetched);
    for (ULONG i = 0; i < fetched && i < kNamesPerNext; ++i) {
      if (batch[i] != nullptr && SUCCEEDED(hr)) got.emplace_back(batch[i]);
      CoTaskMemFree(batch[i]);
    }
    if (FAILED(hr)) {
      names.Reset();
      Fail("IEnumString::Next", hr, node.out != nullptr ? node.out->path : request.path);
      return false;
    }
    if (hr == S_OK && fetched == kNamesPerNext) return false;
    names.Reset();
    return true;
  }

  void NameBranches() {
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    auto& out = node.out->branches;
    out.reserve(got.size());
    for (const auto& name : got) {
      if (branches >= request.maxItems) {
        result.truncated = true;
        break;
      }
      ++branches;
      BrowseBranch b;
      b.name = com::Narrow(name);
      b.expanded = node.level < request.depth;
      out.push_back(std::move(b));
    }
    next = 0;
    phase = Phase::kBranchIds;
  }

  void BranchId() {
    auto& out = node.out->branches;
    if (next >= out.size()) {
      leavesAsked = false;
      phase = Phase::kLeafNames;
      return;
    }
    BrowseBranch& b = out[next];
    b.path = ItemId(got[next], node.out->path);
    ++next;
  }

  // The fully qualified id of a name at the position, as the server gives it. A server that
  // gives none (or a proxy that loses it: Wine 8's does) gets the parent's path and the name
  // joined by a dot, the form most servers use; a wrong guess shows when the id is added.
  std::string ItemId(std::wstring name, const std::string& parent) {
    TaskMem<wchar_t> id;
    if (SUCCEEDED(space->GetItemID(name.data(), id.Receive())) && id && id.get()[0] != L'\0') {
      return com::Narrow(id.get());
    }
    const std::string own = com::Narrow(name);
    return parent.empty() ? own : parent + "." + own;
  }

  void AskLeaves() {
    const HRESULT hr = space->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, names.Receive());
    if (FAILED(hr)) return Fail("BrowseOPCItemIDs(OPC_LEAF)", hr, node.out->path);
    leavesAsked = true;
    got.clear();
  }

  void Leaf() {
    if (next >= got.size()) return NextNode();
    if (items >= request.maxItems) {
      result.truncated = true;
      return Truncate();
    }
    std::wstring name = got[next++];
    BrowseItem item;
    item.name = com::Narrow(name);
    item.itemId = ItemId(name, node.out->path);
    Properties(item);
    node.out->items.push_back(std::move(item));
    ++items;
  }

  void NextNode() {
    // Children first, in order of name: depth first, so that a truncated answer is the same
    // on every call.
    auto& children = node.out->branches;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (!it->expanded) continue;
      Node child{&*it, node.names, node.level + 1};
      child.names.push_back(com::Widen(it->name));
      pending.push_back(std::move(child));
    }
    if (pending.empty()) {
      phase = Phase::kDone;
      return;
    }
    node = std::move(pending.back());
    pending.pop_back();
    phase = Phase::kList;
  }

  // The item limit is reached: branches not yet listed are named only.
  void Truncate() {
    for (auto& b : node.out->branches) b.expanded = false;
    for (auto& n : pending) n.out->expanded = false;
    pending.clear();
    phase = Phase::kDone;
  }

  void FlatNames() {
    if (!names) return FinishFlat();
    LPOLESTR batch[kNamesPerNext] = {};
    ULONG fetched = 0;
    const HRESULT hr = names->Next(kNamesPerNext, batch, &fetched);
    for (ULONG i = 0; i < fetched && i < kNamesPerNext; ++i) {
      if (batch[i] != nullptr && SUCCEEDED(hr)) {
        std::string id = com::Narrow(batch[i]);
        if (tree->Under(id)) tree->Add(BrowseItem{std::move(id), {}, {}, true, false, {}, {}});
      }
      CoTaskMemFree(batch[i]);
    }
    if (FAILED(hr)) {
      names.Reset();
      return Fail("IEnumString::Next", hr, request.path);
    }
    if (hr != S_OK || fetched < kNamesPerNext) FinishFlat();
  }

  void FinishFlat() {
    names.Reset();
    if (!tree->FoundPath()) {
      error = UnknownBranch(request.path, tree->PathIsItem());
      phase = Phase::kDone;
      return;
    }
    result = tree->Finish();
    tree.reset();
    Collect(result.root);
    next = 0;
    phase = Phase::kFlatItems;
  }

  void Collect(BrowseBranch& b) {
    for (auto& item : b.items) fill.push_back(&item);
    for (auto& child : b.branches) Collect(child);
  }

  // In a flat name space the names are the ids; the server is asked anyway, as it may differ.
  void FlatItem() {
    if (next >= fill.size()) {
      phase = Phase::kDone;
      return;
    }
    BrowseItem& item = *fill[next++];
    std::wstring name = com::Widen(item.itemId);
    TaskMem<wchar_t> id;
    if (SUCCEEDED(space->GetItemID(name.data(), id.Receive())) && id && id.get()[0] != L'\0') {
      item.itemId = com::Narrow(id.get());
    }
    Properties(item);
  }

  // Type, access rights, units and description, where the server gives them.
  void Properties(BrowseItem& item) {
    item.dataType = VarTypeName(VarType::Empty);
    item.readable = true;
    item.writable = false;
    if (!props) return;
    std::wstring id = com::Widen(item.itemId);
    DWORD asked[] = {kPropDataType, kPropAccessRights, kPropUnits, kPropDescription};
    constexpr DWORD n = sizeof asked / sizeof asked[0];
    TaskMem<VARIANT> values;
    TaskMem<HRESULT> errors;
    const HRESULT hr =
        props->GetItemProperties(id.data(), n, asked, values.Receive(), errors.Receive());
    if (FAILED(hr) || !values || !errors) return;
    VARIANT* v = values.get();
    const HRESULT* e = errors.get();
    if (SUCCEEDED(e[0]) && SUCCEEDED(VariantChangeType(&v[0], &v[0], 0, VT_I4))) {
      item.dataType = VarTypeName(static_cast<VarType>(static_cast<VARTYPE>(v[0].lVal)));
    }
    if (SUCCEEDED(e[1]) && SUCCEEDED(VariantChangeType(&v[1], &v[1], 0, VT_I4))) {
      item.readable = (v[1].lVal & 1) != 0;
      item.writable = (v[1].lVal & 2) != 0;
    }
    if (SUCCEEDED(e[2])) item.units = VariantText(v[2]);
    if (SUCCEEDED(e[3])) item.description = VariantText(v[3]);
    for (DWORD i = 0; i < n; ++i) VariantClear(&v[i]);
  }
};

Browser::Browser(com::ComPtr<IOPCServer> server, BrowseRequest request, ErrorTextFn errorText)
    : s_(std::make_unique<State>()) {
  s_->server = std::move(server);
  s_->request = std::move(request);
  s_->errorText = std::move(errorText);
}

Browser::~Browser() = default;

bool Browser::Step(std::size_t units) {
  for (std::size_t i = 0; i < units && s_->phase != State::Phase::kDone; ++i) s_->Advance();
  return s_->phase == State::Phase::kDone;
}

utils::Result<BrowseResult> Browser::Take() {
  if (s_->error) return *s_->error;
  if (s_->phase != State::Phase::kDone) return utils::Error("browse not finished");
  return std::move(s_->result);
}

// --- the servers of a host ----------------------------------------------------------------

namespace {

std::string GuidText(const GUID& g) {
  wchar_t text[64];
  if (StringFromGUID2(g, text, 64) == 0) return {};
  return com::Narrow(text);
}

bool IsLocalHost(const std::string& host) {
  if (host.empty() || host == "." || host == "localhost" || host == "127.0.0.1") return true;
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return false;
  const std::wstring wide = com::Widen(host);
  return CompareStringOrdinal(wide.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
}

// OpcEnum is not there to be asked, rather than failing.
bool Missing(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE || hr == CO_E_SERVER_EXEC_FAILURE;
}

std::string TaskText(wchar_t* s) {
  std::string out = s != nullptr ? com::Narrow(s) : std::string();
  CoTaskMemFree(s);
  return out;
}

// A server list that keeps giving is not followed further.
constexpr std::size_t kMaxServers = 100'000;

utils::Result<std::vector<ServerInfo>> FromServerList(IOPCServerList2* list,
                                                      const std::string& where) {
  GUID cats[std::size(kDaCategories)];
  std::copy(std::begin(kDaCategories), std::end(kDaCategories), cats);
  GUID none{};  // no class is required: an array of none, which must not be null
  ComPtr<IOPCEnumGUID> classes;
  HRESULT hr = list->EnumClassesOfCategories(static_cast<ULONG>(std::size(cats)), cats, 0, &none,
                                             classes.Receive());
  if (FAILED(hr)) {
    return utils::Error(fmt::format("listing the servers on {} failed: EnumClassesOfCategories: {}",
                                    where, com::HresultText(hr)));
  }
  std::vector<ServerInfo> out;
  std::set<std::string> seen;
  while (classes && out.size() < kMaxServers) {
    GUID batch[64];
    ULONG fetched = 0;
    hr = classes->Next(64, batch, &fetched);
    if (FAILED(hr)) {
      return utils::Error(fmt::format("listing the servers on {} failed: IOPCEnumGUID::Next: {}",
                                      where, com::HresultText(hr)));
    }
    for (ULONG i = 0; i < fetched && i < 64; ++i) {
      ServerInfo info;
      info.clsid = GuidText(batch[i]);
      if (!seen.insert(info.clsid).second) continue;
      wchar_t* progId = nullptr;
      wchar_t* userType = nullptr;
      wchar_t* independent = nullptr;
      if (SUCCEEDED(list->GetClassDetails(batch[i], &progId, &userType, &independent))) {
        info.progId = TaskText(progId);
        info.description = TaskText(userType);
        std::string versionless = TaskText(independent);
        if (info.progId.empty()) info.progId = std::move(versionless);
      }
      out.push_back(std::move(info));
    }
    if (hr != S_OK || fetched < 64) break;
  }
  return out;
}

std::wstring RegText(HKEY key, const std::wstring& sub) {
  DWORD bytes = 0;
  if (RegGetValueW(key, sub.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return {};
  }
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(key, sub.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

bool HasKey(HKEY key, const std::wstring& sub) {
  HKEY found = nullptr;
  if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &found) != ERROR_SUCCESS) return false;
  RegCloseKey(found);
  return true;
}

// This machine's classes that name an OPC DA category among their implemented ones.
utils::Result<std::vector<ServerInfo>> FromRegistry() {
  HKEY classes = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes);
  if (st != ERROR_SUCCESS) {
    return utils::Error(fmt::format("listing the servers on this machine failed: HKCR\\CLSID: {}",
                                    com::HresultText(HRESULT_FROM_WIN32(st))));
  }
  std::vector<std::wstring> cats;
  for (const GUID& g : kDaCategories) {
    cats.push_back(L"\\Implemented Categories\\" + com::Widen(GuidText(g)));
  }
  std::vector<ServerInfo> out;
  for (DWORD i = 0; out.size() < kMaxServers; ++i) {
    wchar_t name[256];
    DWORD size = 256;
    st = RegEnumKeyExW(classes, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_MORE_DATA) continue;  // no class id is this long
    if (st != ERROR_SUCCESS) break;
    const std::wstring clsid(name, size);
    if (clsid.empty() || clsid.front() != L'{') continue;
    const bool isServer = std::any_of(cats.begin(), cats.end(), [&](const std::wstring& c) {
      return HasKey(classes, clsid + c);
    });
    if (!isServer) continue;
    ServerInfo info;
    info.clsid = com::Narrow(clsid);
    info.progId = com::Narrow(RegText(classes, clsid + L"\\ProgID"));
    if (info.progId.empty()) {
      info.progId = com::Narrow(RegText(classes, clsid + L"\\VersionIndependentProgID"));
    }
    info.description = com::Narrow(RegText(classes, clsid));
    out.push_back(std::move(info));
  }
  RegCloseKey(classes);
  return out;
}

}  // namespace

utils::Result<std::vector<ServerInfo>> ListServers(const std::string& host) {
  const bool local = IsLocalHost(host);
  const std::string where = host.empty() ? "this machine" : host;
  std::wstring name = com::Widen(host);
  COSERVERINFO info{};
  info.pwszName = name.data();
  MULTI_QI qi{&__uuidof(IOPCServerList2), nullptr, S_OK};
  HRESULT hr =
      CoCreateInstanceEx(kServerListClsid, nullptr, CLSCTX_SERVER, local ? nullptr : &info, 1, &qi);
  if (SUCCEEDED(hr)) hr = qi.hr;
  utils::Result<std::vector<ServerInfo>> out = std::vector<ServerInfo>{};
  if (FAILED(hr)) {
    if (qi.pItf != nullptr) qi.pItf->Release();
    if (!local || !Missing(hr)) {
      return utils::Error(fmt::format(
          "listing the servers on {} failed: OpcEnum (IOPCServerList2): {}{}", where,
          com::HresultText(hr),
          hr == REGDB_E_CLASSNOTREG
              ? "; check that OpcEnum (the OPC Core Components) is installed on that host"
              : ""));
    }
    out = FromRegistry();
  } else {
    auto list = ComPtr<IOPCServerList2>::Attach(static_cast<IOPCServerList2*>(qi.pItf));
    out = FromServerList(list.get(), where);
  }
  if (!out) return out;
  std::sort(out->begin(), out->end(), [](const ServerInfo& a, const ServerInfo& b) {
    return std::tie(a.progId, a.clsid) < std::tie(b.progId, b.clsid);
  });
  return out;
}

}  // namespace opcda::access::da

#endif  // _WIN32
