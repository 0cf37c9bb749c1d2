// Browsing an automation server's address space (OPCServer.CreateBrowser and its OPCBrowser)
// and listing a host's servers (OPCServer.GetOPCServers). Windows only; only a connection's
// call thread touches a Browser and the objects it is given.
#pragma once

#ifdef _WIN32

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com.h"
#include "utils/error.h"

namespace opcda::access::com {

// One browse of a connected server, made in steps of a bounded number of server calls, so
// that the connection's other calls can go between steps. The answer holds the branches and
// items of the request's path to its depth, at most maxItems items and as many branches;
// each item with its id, data type and access rights (item properties 1 and 5) and its
// units and description (100, 101) where the server has them.
class Browser {
 public:
  Browser(Dispatch server, BrowseRequest request);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Makes about `calls` server calls (a step may run two past). True once the browse is done:
  // Take then gives the answer or why there is none.
  bool Step(std::size_t calls);
  utils::Result<BrowseResult> Take();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The ProgIDs `automation` (an automation object, connected or not) lists for host (empty: this
// machine), sorted, each with its CLSID and description from this machine's registry; for
// another host those two stay empty, since this machine's registry does not speak for it.
utils::Result<std::vector<ServerInfo>> ListServers(IDispatch* automation, const std::string& host);

}  // namespace opcda::access::com

#endif  // _WIN32
