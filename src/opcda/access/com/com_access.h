// The OPC DA access over COM: late-bound calls to the OPC DA Automation wrapper. Each
// connection runs its server calls on a thread of its own and waits for them with a timeout,
// so a hung server never holds up the caller for longer than that.
#pragma once

#ifdef _WIN32

#include <chrono>
#include <cstddef>
#include <memory>

#include "opcda/access/access.h"

namespace opcda::access::com {

// ProgIDs of the automation wrapper, the first that can be created winning.
inline constexpr const wchar_t* kAutomationProgIds[] = {L"OPC.Automation.1",
                                                        L"Graybox.OPC.DAWrapper.1"};

struct ComOptions {
  std::chrono::milliseconds openTimeout{120'000};  // create, Connect on each node, add the group
  std::chrono::milliseconds addTimeout{60'000};    // one AddItems
  std::chrono::milliseconds callTimeout{10'000};   // one ReadAll or Write
  std::chrono::milliseconds statusTimeout{3'000};  // one IsConnected
  // Close waits this long for a call in progress to return; a call thread stuck in a hung
  // server is then abandoned, and what it holds leaked, so that a stop stays short.
  std::chrono::milliseconds closeTimeout{1'000};
  // The group's UpdateRate: the server refreshes its cache as often as the driver reads it.
  std::chrono::milliseconds updateRate{1'000};
  // Items per OPCItems.AddItems and per OPCGroup.SyncRead call. Each call has the whole time
  // limit to itself; these sizes keep one well inside it even across the network.
  std::size_t addChunk = 1'000;
  std::size_t readChunk = 5'000;
  // Server calls per step of a browse: a read waits for one step at most.
  std::size_t browseChunk = 32;
};

// COM must be initialised (multithreaded) by the process; see apartment.h.
std::shared_ptr<Access> NewAccess(const ComOptions& opts = {});

}  // namespace opcda::access::com

#endif  // _WIN32
