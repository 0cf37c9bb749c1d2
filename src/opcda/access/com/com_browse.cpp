#include "opcda/access/com/com_browse.h"

#ifdef _WIN32

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "opcda/access/browse.h"
#include "opcda/access/variant.h"

namespace opcda::access::com {

namespace {

constexpr LONG kOrganizationFlat = 2;  // OPCNamespaceTypes.OPCFlat
constexpr LONG kReadable = 1;          // access rights: OPC_READABLE
constexpr LONG kWritable = 2;          // OPC_WRITEABLE
// What to check when a server's browse fails, as the da backend says it.
constexpr std::string_view kBrowseCheck =
    "; check that the server lets clients browse its address space (its own settings) and that "
    "it runs";
// Item properties asked of each item: data type, access rights, units, description.
constexpr LONG kPropertyIds[] = {1, 5, 100, 101};

std::string TextOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return BstrText(v.bstrVal);
  Variant text;
  if (FAILED(VariantChangeType(text.get(), const_cast<VARIANT*>(&v), 0, VT_BSTR))) return {};
  return BstrText(text.get()->bstrVal);
}

std::optional<LONG> LongOf(const VARIANT& v) {
  Variant n;
  if (FAILED(VariantChangeType(n.get(), const_cast<VARIANT*>(&v), 0, VT_I4))) return std::nullopt;
  return n.get()->lVal;
}

// The default value of a registry key; empty when it has none.
std::wstring DefaultValue(HKEY root, const std::wstring& path) {
  DWORD bytes = 0;
  if (RegGetValueW(root, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return {};
  }
  std::wstring out(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  out.resize(std::wcslen(out.c_str()));
  return out;
}

struct Listing {
  bool shown = false;
  LONG count = 0;
  LONG next = 1;  // the automation interface numbers from 1
  std::vector<std::string> names;
  bool Done() const { return shown && next > count; }
};

struct Frame {
  Frame(BrowseBranch* n, int l) : node(n), level(l) {}
  BrowseBranch* node;
  int level;  // 0: the branch of the request's path
  Listing branches;
  Listing leaves;
  std::size_t nextId = 0;     // leaves given their item id so far
  bool placed = false;        // its branches are in the answer
  std::size_t nextChild = 0;  // branches entered so far
};

enum class Phase { kCreate, kStart, kNavigate, kWalk, kFlat, kProperties, kDone };

}  // namespace

struct Browser::State {
  Dispatch server;
  Dispatch browser;
  BrowseRequest request;
  Phase phase = Phase::kCreate;
  std::size_t budget = 0;
  std::optional<utils::Error> error;
  BrowseResult result;
  bool full = false;  // a limit was reached: nothing more is listed
  std::size_t items = 0;
  std::size_t branches = 0;
  // Where the browser stands on its way to the request's path.
  std::string position;
  std::size_t consumed = 0;  // of the request's path, by the branches moved into
  Listing way;
  Listing leaves;  // where no branch leads on
  std::vector<Frame> frames;
  // A flat name space: every item id, split into branches at '.'.
  std::optional<TreeBuilder> tree;
  Listing flat;
  std::vector<BrowseItem*> pending;  // items of the answer still to be given their properties
  std::size_t nextProperty = 0;

  std::optional<Failure> Call(IDispatch* obj, const wchar_t* name, WORD flags,
                              std::span<Variant> args, Variant& out) {
    if (budget > 0) --budget;
    return InvokeRaw(obj, name, flags, args, out);
  }
  std::optional<Failure> Call(const wchar_t* name, WORD flags, std::span<Variant> args,
                              Variant& out) {
    return Call(browser.get(), name, flags, args, out);
  }

  // The text of a failed call: the callee's description, else the server's for its code.
  std::string Explain(const Failure& f) {
    if (f.fromCallee) return f.Text();
    const CodeLookup lookup = [this](std::uint32_t code) {
      if (budget > 0) --budget;
      std::vector<Variant> args;
      args.push_back(Variant::Int(static_cast<LONG>(code)));
      Variant text;
      if (InvokeRaw(server.get(), L"GetErrorString", DISPATCH_METHOD, args, text))
        return std::string();
      return text.vt() == VT_BSTR ? BstrText(text.get()->bstrVal) : std::string();
    };
    return FailureOf(f.code, lookup).Text();
  }

  void Fail(utils::Error e) {
    error = std::move(e);
    phase = Phase::kDone;
  }
  void Fail(const std::string& step, const Failure& f) {
    const std::string where = position.empty() ? "" : " at " + position;
    Fail(utils::Error(
        fmt::format("browse failed{}: {}: {}{}", where, step, Explain(f), kBrowseCheck)));
  }

  // One call or two towards the names of the browser's current branches or leaves.
  bool List(Listing& l, bool leafs) {
    const wchar_t* show = leafs ? L"ShowLeafs" : L"ShowBranches";
    if (!l.shown) {
      Variant ignored;
      if (auto f = Call(show, DISPATCH_METHOD, {}, ignored)) {
        Fail(fmt::format("OPCBrowser.{}", Narrow(show)), *f);
        return false;
      }
      Variant n;
      if (auto f = Call(L"Count", DISPATCH_PROPERTYGET, {}, n)) {
        Fail("OPCBrowser.Count", *f);
        return false;
      }
      l.count = std::max<LONG>(0, LongOf(*n).value_or(0));
      l.shown = true;
      return true;
    }
    std::vector<Variant> args;
    args.push_back(Variant::Int(l.next));
    Variant name;
    if (auto f = Call(L"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, name)) {
      Fail(fmt::format("OPCBrowser.Item({})", l.next), *f);
      return false;
    }
    ++l.next;
    l.names.push_back(TextOf(*name));
    return true;
  }

  // The browser's position after a MoveDown into `name` from `from`: its CurrentPosition, or
  // the names joined with '.' where the server does not tell.
  std::string PositionAfter(const std::string& from, const std::string& name) {
    Variant pos;
    if (!Call(L"CurrentPosition", DISPATCH_PROPERTYGET, {}, pos)) {
      std::string text = TextOf(*pos);
      if (!text.empty()) return text;
    }
    return from.empty() ? name : from + "." + name;
  }

  bool MoveDown(const std::string& name) {
    std::vector<Variant> args;
    args.push_back(Variant::Text(name));
    Variant ignored;
    if (auto f = Call(L"MoveDown", DISPATCH_METHOD, args, ignored)) {
      Fail(fmt::format("OPCBrowser.MoveDown({})", name), *f);
      return false;
    }
    return true;
  }

  bool MoveUp() {
    Variant ignored;
    if (auto f = Call(L"MoveUp", DISPATCH_METHOD, {}, ignored)) {
      Fail("OPCBrowser.MoveUp", *f);
      return false;
    }
    return true;
  }

  std::optional<std::string> ItemId(const std::string& leaf) {
    std::vector<Variant> args;
    args.push_back(Variant::Text(leaf));
    Variant id;
    if (auto f = Call(L"GetItemID", DISPATCH_METHOD, args, id)) {
      Fail(fmt::format("OPCBrowser.GetItemID({})", leaf), *f);
      return std::nullopt;
    }
    return TextOf(*id);
  }

  void Advance() {
    switch (phase) {
      case Phase::kCreate:
        return Create();
      case Phase::kStart:
        return Start();
      case Phase::kNavigate:
        return Navigate();
      case Phase::kWalk:
        return Walk();
      case Phase::kFlat:
        return Flat();
      case Phase::kProperties:
        return Properties();
      case Phase::kDone:
        return;
    }
  }

  void Create() {
    std::vector<Variant> none;
    Variant out;
    if (auto f = Call(server.get(), L"CreateBrowser", DISPATCH_METHOD, none, out)) {
      Fail(utils::Error(
          fmt::format("the server cannot be browsed: OPCServer.CreateBrowser failed: {}{}",
                      Explain(*f), kBrowseCheck)));
      return;
    }
    auto b = AsDispatch(std::move(out), L"OPCServer.CreateBrowser");
    if (!b) {
      return Fail(utils::Error(
          fmt::format("the server cannot be browsed: {}{}", b.error().Text(), kBrowseCheck)));
    }
    browser = std::move(b).value();
    phase = Phase::kStart;
  }

  void Start() {
    Variant org;
    // A browser that does not say is taken as hierarchical.
    const bool flatSpace = !Call(L"Organization", DISPATCH_PROPERTYGET, {}, org) &&
                           LongOf(*org).value_or(0) == kOrganizationFlat;
    if (flatSpace) {
      tree.emplace(request);
      phase = Phase::kFlat;
      return;
    }
    Variant ignored;
    if (auto f = Call(L"MoveToRoot", DISPATCH_METHOD, {}, ignored)) {
      return Fail("OPCBrowser.MoveToRoot", *f);
    }
    if (request.path.empty()) return Enter(result.root, "", "");
    phase = Phase::kNavigate;
  }

  void Enter(BrowseBranch& root, std::string name, std::string path) {
    root.name = std::move(name);
    root.path = std::move(path);
    root.expanded = true;
    frames.emplace_back(&root, 0);
    phase = Phase::kWalk;
  }

  // Down from the root, one branch at a time, each the one whose name comes next in the path,
  // whatever separates the names there: the server's own positions and dotted paths alike.
  void Navigate() {
    if (!way.Done()) {
      List(way, false);
      return;
    }
    const std::string& target = request.path;
    std::string_view rest = std::string_view(target).substr(consumed);
    if (consumed > 0) rest.remove_prefix(std::min<std::size_t>(1, rest.size()));
    const std::string* best = nullptr;
    for (const auto& name : way.names) {
      const bool whole = rest == name;
      const bool begins = rest.size() > name.size() && rest.substr(0, name.size()) == name &&
                          !std::isalnum(static_cast<unsigned char>(rest[name.size()]));
      if ((whole || begins) && (best == nullptr || name.size() > best->size())) best = &name;
    }
    if (best == nullptr || best->empty()) {
      // No branch leads on: the path may name an item here, which the leaves tell.
      if (!leaves.Done()) {
        List(leaves, true);
        return;
      }
      const bool item =
          std::find(leaves.names.begin(), leaves.names.end(), rest) != leaves.names.end();
      return Fail(UnknownBranch(target, item));
    }
    const std::string name = *best;
    if (!MoveDown(name)) return;
    position = PositionAfter(position, name);
    consumed = target.size() - rest.size() + name.size();
    if (consumed == target.size()) return Enter(result.root, name, position);
    way = Listing{};
  }

  void Walk() {
    if (frames.empty()) return Finish();
    Frame& f = frames.back();
    position = f.node->path;
    const std::size_t limit = request.maxItems;
    if (!full && !f.branches.Done()) {
      if (f.branches.shown && branches >= limit) {
        result.truncated = full = true;
        return;
      }
      const std::size_t before = f.branches.names.size();
      if (List(f.branches, false) && f.branches.names.size() > before) ++branches;
      return;
    }
    if (!full && !f.leaves.Done()) {
      if (f.leaves.shown && items >= limit) {
        result.truncated = full = true;
        return;
      }
      const std::size_t before = f.leaves.names.size();
      if (List(f.leaves, true) && f.leaves.names.size() > before) ++items;
      return;
    }
    if (f.nextId < f.leaves.names.size()) {
      const std::string& leaf = f.leaves.names[f.nextId];
      auto id = ItemId(leaf);
      if (!id) return;
      BrowseItem item;
      item.itemId = id->empty() ? leaf : std::move(*id);
      item.name = leaf;
      f.node->items.push_back(std::move(item));
      ++f.nextId;
      return;
    }
    if (!f.placed) {
      // Until entered, a branch's path is its parent's and its name joined.
      for (const auto& name : f.branches.names) {
        BrowseBranch b;
        b.name = name;
        b.path = f.node->path.empty() ? name : f.node->path + "." + name;
        f.node->branches.push_back(std::move(b));
      }
      f.placed = true;
    }
    if (full) {
      frames.clear();
      return Finish();
    }
    if (f.nextChild < f.node->branches.size()) {
      BrowseBranch& child = f.node->branches[f.nextChild++];
      const std::string parent = f.node->path;
      const int level = f.level;
      if (!MoveDown(child.name)) return;
      child.path = PositionAfter(parent, child.name);
      if (level + 1 < request.depth) {
        child.expanded = true;
        frames.emplace_back(&child, level + 1);  // f is no longer valid
        return;
      }
      // At the depth limit: named and placed, not browsed.
      MoveUp();
      return;
    }
    const bool top = f.level == 0;
    frames.pop_back();
    if (!top) MoveUp();
  }

  void Flat() {
    if (!flat.names.empty()) {
      const std::string leaf = std::move(flat.names.back());
      flat.names.pop_back();
      auto id = ItemId(leaf);
      if (!id) return;
      BrowseItem item;
      item.itemId = id->empty() ? leaf : std::move(*id);
      tree->Add(std::move(item));
      return;
    }
    if (!flat.Done()) {
      List(flat, true);
      return;
    }
    if (!tree->FoundPath()) return Fail(UnknownBranch(request.path, tree->PathIsItem()));
    result = tree->Finish();
    Collect(result.root);
    phase = Phase::kProperties;
  }

  void Finish() {
    Sort(result.root);
    Collect(result.root);
    phase = Phase::kProperties;
  }

  static void Sort(BrowseBranch& b) {
    std::sort(b.items.begin(), b.items.end(),
              [](const BrowseItem& x, const BrowseItem& y) { return x.name < y.name; });
    std::sort(b.branches.begin(), b.branches.end(),
              [](const BrowseBranch& x, const BrowseBranch& y) { return x.name < y.name; });
    for (auto& child : b.branches) Sort(child);
  }

  void Collect(BrowseBranch& b) {
    for (auto& item : b.items) pending.push_back(&item);
    for (auto& child : b.branches) Collect(child);
  }

  // One OPCServer.GetItemProperties per item. An item whose properties cannot be had stays
  // in the answer, its type unknown.
  void Properties() {
    if (nextProperty >= pending.size()) {
      phase = Phase::kDone;
      return;
    }
    BrowseItem& item = *pending[nextProperty++];
    item.dataType = VarTypeName(VarType::Empty);
    const std::size_t n = std::size(kPropertyIds);
    SafeArray ids = SafeArray::Vector(VT_I4, n);
    if (ids.get() == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) {
      LONG at = static_cast<LONG>(i + 1);
      LONG pid = kPropertyIds[i];
      SafeArrayPutElement(ids.get(), &at, &pid);
    }
    SAFEARRAY* idsIn = ids.get();
    SafeArray values;
    SafeArray errors;
    std::vector<Variant> args;
    args.push_back(Variant::Text(item.itemId));
    args.push_back(Variant::Int(static_cast<LONG>(n)));
    args.push_back(Variant::RefToArray(VT_I4, &idsIn));
    args.push_back(Variant::RefToArray(VT_VARIANT, values.Receive()));
    args.push_back(Variant::RefToArray(VT_I4, errors.Receive()));
    Variant ignored;
    auto f = Call(server.get(), L"GetItemProperties", DISPATCH_METHOD, args, ignored);
    Adopt(ids, idsIn);
    if (f) return;
    const std::size_t answered = std::min(ArraySize(values.get()), ArraySize(errors.get()));
    for (std::size_t i = 0; i < n && i < answered; ++i) {
      const auto err = LongOf(*ElementAt(errors.get(), i));
      if (!err || FAILED(static_cast<HRESULT>(*err))) continue;
      const Variant value = ElementAt(values.get(), i);
      switch (kPropertyIds[i]) {
        case 1:
          if (auto vt = LongOf(*value)) {
            item.dataType = VarTypeName(static_cast<VarType>(static_cast<std::uint16_t>(*vt)));
          }
          break;
        case 5:
          if (auto rights = LongOf(*value)) {
            item.readable = (*rights & kReadable) != 0;
            item.writable = (*rights & kWritable) != 0;
          }
          break;
        case 100:
          item.units = TextOf(*value);
          break;
        case 101:
          item.description = TextOf(*value);
          break;
        default:
          break;
      }
    }
  }
};

Browser::Browser(Dispatch server, BrowseRequest request) : s_(std::make_unique<State>()) {
  s_->server = std::move(server);
  s_->request = std::move(request);
}

Browser::~Browser() = default;

bool Browser::Step(std::size_t calls) {
  s_->budget = std::max<std::size_t>(1, calls);
  while (s_->budget > 0 && s_->phase != Phase::kDone) s_->Advance();
  if (s_->phase == Phase::kDone) s_->browser.Reset();
  return s_->phase == Phase::kDone;
}

utils::Result<BrowseResult> Browser::Take() {
  if (s_->error) return *s_->error;
  return std::move(s_->result);
}

utils::Result<std::vector<ServerInfo>> ListServers(IDispatch* automation, const std::string& host) {
  std::vector<Variant> args;
  if (!host.empty()) args.push_back(Variant::Text(host));
  Variant list;
  const std::string where = host.empty() ? "this machine" : host;
  if (auto f = InvokeRaw(automation, L"GetOPCServers", DISPATCH_METHOD, args, list)) {
    return utils::Error(fmt::format("listing the OPC servers of {} failed: {}", where, f->Text()));
  }
  SAFEARRAY* a = ArrayOf(*list);
  if (a == nullptr && list.vt() != VT_EMPTY) {
    return utils::Error(
        fmt::format("listing the OPC servers of {}: GetOPCServers gave no list", where));
  }
  std::vector<ServerInfo> out;
  const std::size_t n = ArraySize(a);
  for (std::size_t i = 0; i < n; ++i) {
    ServerInfo info;
    info.progId = TextOf(*ElementAt(a, i));
    if (info.progId.empty()) continue;
    if (host.empty()) {
      const std::wstring progId = Widen(info.progId);
      CLSID clsid{};
      wchar_t text[64];
      if (SUCCEEDED(CLSIDFromProgID(progId.c_str(), &clsid)) &&
          StringFromGUID2(clsid, text, 64) != 0) {
        info.clsid = Narrow(text);
      }
      std::wstring description = DefaultValue(HKEY_CLASSES_ROOT, progId);
      if (description.empty() && !info.clsid.empty()) {
        description = DefaultValue(HKEY_CLASSES_ROOT, L"CLSID\\" + std::wstring(text));
      }
      info.description = Narrow(description);
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const ServerInfo& x, const ServerInfo& y) { return x.progId < y.progId; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const ServerInfo& x, const ServerInfo& y) { return x.progId == y.progId; }),
      out.end());
  return out;
}

}  // namespace opcda::access::com

#endif  // _WIN32
