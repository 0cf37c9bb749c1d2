// Browsing a server and listing the servers of a host, for the command line and the debug
// stream: the requests, their JSON answers (the same for both), and the short-lived
// connection a browse uses when the driver has none to the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcda/access/access.h"
#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"

namespace opcda::services {

struct BrowseQuery {
  std::string progId;
  std::string clsid;  // when set it names the server instead of progId
  std::string host;   // empty: this machine
  std::string path;   // empty: the root
  int depth = 1;
  std::size_t maxItems = access::kDefaultBrowseItems;

  const std::string& Server() const { return clsid.empty() ? progId : clsid; }
  access::BrowseRequest Request() const { return {path, depth, maxItems}; }
};

// {"server", "progId", "clsid", "host", "path", "depth", "truncated", "branches", "items"}:
// each branch {"name", "path", "expanded"} and, when expanded, its "branches" and "items";
// each item {"itemId", "name", "dataType", "read", "write"} and "units", "description" where
// the server gives them.
utils::Any BrowseAnswer(const BrowseQuery& q, const access::BrowseResult& r);
// {"host", "servers": [{"progId", "clsid", "description"}]}.
utils::Any ServersAnswer(const std::string& host, const std::vector<access::ServerInfo>& servers);
// The item ids of a browse, branch by branch in name order, one per line.
std::string FlatItemIds(const access::BrowseResult& r);

// A browse through a connection of its own, closed before it returns.
utils::Result<access::BrowseResult> BrowseOnce(const utils::Context& ctx, access::Access& access,
                                               const BrowseQuery& q);

// The failure's text with what to check, for the COM errors a user can do something about
// (unknown server, access denied, host unreachable); a text that has its own ("; check ...")
// is left as it is.
std::string WithHint(const utils::Error& e);

// A debug document that asks for a browse or a server list.
struct DebugQuery {
  enum class Action { Browse, Servers } action = Action::Browse;
  BrowseQuery browse;  // for Servers only its host
};
// None for a document that asks for neither (not an object, no or another "action"); an
// error, with the reason, for one that asks but is malformed.
utils::Result<std::optional<DebugQuery>> ParseDebugQuery(std::string_view document);

}  // namespace opcda::services
