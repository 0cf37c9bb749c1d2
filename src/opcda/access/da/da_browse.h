// Browsing a server's address space through its custom interfaces
// (IOPCBrowseServerAddressSpace, IOPCItemProperties), and listing a host's servers (OpcEnum's
// IOPCServerList2, else this machine's registry). Windows only; everything here runs on one
// thread in the multithreaded apartment (a connection's call thread) and never throws.
#pragma once

#ifdef _WIN32

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com.h"
#include "opcda/access/da/da_interfaces.h"
#include "utils/error.h"

namespace opcda::access::da {

// OpcEnum's class, and the categories of OPC DA 1.0, 2.0 and 3.0 servers.
inline constexpr CLSID kServerListClsid = {
    0x13486d51, 0x4821, 0x11d2, {0xa4, 0x94, 0x3c, 0xb3, 0x06, 0xc1, 0x00, 0x00}};
inline constexpr GUID kDaCategories[] = {
    {0x63d5f430, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}},
    {0x63d5f432, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}},
    {0xcc603642, 0x66d7, 0x48f1, {0xb6, 0x9a, 0xb6, 0x25, 0xe7, 0x36, 0x52, 0xd7}},
};

// Item properties asked for each item browsed.
inline constexpr DWORD kPropDataType = 1;
inline constexpr DWORD kPropAccessRights = 5;
inline constexpr DWORD kPropUnits = 100;
inline constexpr DWORD kPropDescription = 101;

// Start of the error of a browse that the server failed.
inline constexpr std::string_view kBrowseFailed = "browse failed: ";

// The text of a code the server gave (the connection's, which asks the server first).
using ErrorTextFn = std::function<std::string(HRESULT)>;

// One browse, done in steps so that the connection's other calls can run between them.
class Browser {
 public:
  Browser(com::ComPtr<IOPCServer> server, BrowseRequest request, ErrorTextFn errorText);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Goes on for about `units` server calls; true once the browse is over (then Take).
  bool Step(std::size_t units);
  utils::Result<BrowseResult> Take();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The OPC DA servers registered on `host` (empty: this machine), sorted by ProgID.
utils::Result<std::vector<ServerInfo>> ListServers(const std::string& host);

}  // namespace opcda::access::da

#endif  // _WIN32
