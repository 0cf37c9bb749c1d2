// The OPC DA access through the server's own custom interfaces (IOPCServer, IOPCItemMgt,
// IOPCSyncIO, IOPCCommon; for subscriptions IOPCGroupStateMgt, the group's connection point
// for our IOPCDataCallback (da_callback.h) and IOPCAsyncIO2): no automation wrapper in
// between, so a 64-bit driver reaches 32- or 64-bit servers through the standard proxy/stubs. Each
// connection runs its server calls on a COM call thread of its own under the time limits of the com
// backend (com/call_thread.h, com::ComOptions).
#pragma once

#ifdef _WIN32

#include <memory>

#include "opcda/access/access.h"
#include "opcda/access/com/com_access.h"

namespace opcda::access::da {

// Name the driver gives itself to every server (IOPCCommon::SetClientName).
inline constexpr const wchar_t* kClientName = L"opcda-driver";

// COM must be initialised (multithreaded) by the process; see com/apartment.h.
std::shared_ptr<Access> NewAccess(const com::ComOptions& opts = {});

}  // namespace opcda::access::da

#endif  // _WIN32
