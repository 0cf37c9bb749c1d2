#include "opcda/services/browse.h"

#include <fmt/format.h>

#include <utility>

#include "opcda/access/browse.h"
#include "utils/json/json.h"

namespace opcda::services {

namespace {

utils::Any ItemAnswer(const access::BrowseItem& it) {
  utils::AnyMap m{{"itemId", it.itemId},
                  {"name", it.name},
                  {"dataType", it.dataType},
                  {"read", it.readable},
                  {"write", it.writable}};
  if (!it.units.empty()) m.emplace("units", it.units);
  if (!it.description.empty()) m.emplace("description", it.description);
  return m;
}

utils::AnyList BranchesAnswer(const std::vector<access::BrowseBranch>& branches);

utils::AnyList ItemsAnswer(const std::vector<access::BrowseItem>& items) {
  utils::AnyList out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(ItemAnswer(it));
  return out;
}

utils::AnyList BranchesAnswer(const std::vector<access::BrowseBranch>& branches) {
  utils::AnyList out;
  out.reserve(branches.size());
  for (const auto& b : branches) {
    utils::AnyMap m{{"name", b.name}, {"path", b.path}, {"expanded", b.expanded}};
    if (b.expanded) {
      m.emplace("branches", BranchesAnswer(b.branches));
      m.emplace("items", ItemsAnswer(b.items));
    }
    out.emplace_back(std::move(m));
  }
  return out;
}

void AppendIds(const access::BrowseBranch& b, std::string& out) {
  for (const auto& it : b.items) out.append(it.itemId).push_back('\n');
  for (const auto& child : b.branches) AppendIds(child, out);
}

}  // namespace

utils::Any BrowseAnswer(const BrowseQuery& q, const access::BrowseResult& r) {
  return utils::AnyMap{{"server", q.Server()},
                       {"progId", q.progId},
                       {"clsid", q.clsid},
                       {"host", q.host},
                       {"path", q.path},
                       {"depth", std::int64_t{q.depth}},
                       {"truncated", r.truncated},
                       {"branches", BranchesAnswer(r.root.branches)},
                       {"items", ItemsAnswer(r.root.items)}};
}

utils::Any ServersAnswer(const std::string& host, const std::vector<access::ServerInfo>& servers) {
  utils::AnyList list;
  list.reserve(servers.size());
  for (const auto& s : servers) {
    list.emplace_back(
        utils::AnyMap{{"progId", s.progId}, {"clsid", s.clsid}, {"description", s.description}});
  }
  return utils::AnyMap{{"host", host}, {"servers", std::move(list)}};
}

std::string FlatItemIds(const access::BrowseResult& r) {
  std::string out;
  AppendIds(r.root, out);
  return out;
}

utils::Result<access::BrowseResult> BrowseOnce(const utils::Context& ctx, access::Access& access,
                                               const BrowseQuery& q) {
  if (auto bad = access::CheckBrowseRequest(q.Request())) return *bad;
  auto conn = access.Open(ctx, q.Server(), {q.host}, {});
  if (!conn) return conn.error();
  auto r = (*conn)->Browse(ctx, q.Request());
  (*conn)->Close();
  return r;
}

std::string WithHint(const utils::Error& e) {
  struct Hint {
    const char* code;
    const char* check;
  };
  static constexpr Hint kHints[] = {
      {"0x800401F3",
       "check the ProgID or CLSID: \"opcda-driver servers\" lists the servers registered there"},
      {"0x80040154",
       "check the ProgID or CLSID: \"opcda-driver servers\" lists the servers registered there"},
      {"0x80070005",
       "check the server's DCOM launch and access permissions for this user (dcomcnfg)"},
      {"0x800706BA",
       "check the host name, that the host is up and that its firewall lets DCOM through"},
      {"0x80080005", "check that the server is installed and starts on that host"},
  };
  std::string text = e.Text();
  // A backend's error that says what to check already keeps its own advice.
  if (text.find("; check ") != std::string::npos) return text;
  for (const auto& h : kHints) {
    if (text.find(h.code) != std::string::npos) return fmt::format("{}; {}", text, h.check);
  }
  return text;
}

utils::Result<std::optional<DebugQuery>> ParseDebugQuery(std::string_view document) {
  auto doc = utils::json::Parse(document);
  if (!doc || !doc->is_object()) return std::optional<DebugQuery>();
  std::string action;
  const auto* a = utils::json::Find(*doc, "action");
  if (a == nullptr || !a->is_string()) return std::optional<DebugQuery>();
  action = a->get<std::string>();
  DebugQuery q;
  if (action == "servers") {
    q.action = DebugQuery::Action::Servers;
    if (auto e = utils::json::Bind(*doc, "host", q.browse.host)) return *e;
    return std::optional<DebugQuery>(std::move(q));
  }
  if (action != "browse") return std::optional<DebugQuery>();
  BrowseQuery& b = q.browse;
  for (auto [key, field] : {std::pair{"progId", &b.progId}, std::pair{"clsid", &b.clsid},
                            std::pair{"host", &b.host}, std::pair{"path", &b.path}}) {
    if (auto e = utils::json::Bind(*doc, key, *field)) return *e;
  }
  std::optional<std::int32_t> depth;
  if (auto e = utils::json::Bind(*doc, "depth", depth)) return *e;
  if (depth) b.depth = *depth;
  if (b.Server().empty()) return utils::Error("browse needs a \"progId\" or a \"clsid\"");
  if (auto bad = access::CheckBrowseRequest(b.Request())) return *bad;
  return std::optional<DebugQuery>(std::move(q));
}

}  // namespace opcda::services
