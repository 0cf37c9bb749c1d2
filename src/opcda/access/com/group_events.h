// The automation group's change reports: our own sink for the group's event interface
// (IUnknown, IDispatch), and what it hands a subscriber. Windows only.
//
// The process lives in the multithreaded apartment (apartment.h), so the sink is free-threaded:
// a server in another apartment or process calls it on an RPC thread of ours, with no message
// loop needed; a server in our own apartment calls it on whatever thread it fires from.
#pragma once

#ifdef _WIN32

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com.h"

namespace opcda::access::com {

// The group's event interface: DataChange(TransactionID, NumItems, ClientHandles, ItemValues,
// Qualities, TimeStamps), also the answer to an AsyncRefresh (with its transaction id), and
// the completions of the other asynchronous calls, which we do not use.
inline constexpr IID kGroupEventsIid = {
    0x28e68f97, 0x8d75, 0x11d1, {0x8d, 0xc3, 0x3c, 0x30, 0x2a, 0x00, 0x00, 0x00}};
inline constexpr DISPID kDataChangeId = 1;

// Where reports go: the read position of each client handle, and the subscriber's callback.
// Reports are handed over one at a time; Close waits for the one in progress.
class ChangeReports {
 public:
  explicit ChangeReports(ChangeCallback onChange) : onChange_(std::move(onChange)) {}

  // Reports of client handle `handle` are of read position `position`.
  void Map(LONG handle, std::size_t position);

  // One DataChange's arguments, in the order the caller passed them (DISPPARAMS order).
  // Handles that map to no read position are left out.
  void Deliver(const DISPPARAMS& params);
  // Changes already made (a refresh by a read).
  void Deliver(std::vector<ItemChange>& changes);

  // No report reaches the callback once this returns; it waits for one in progress and then
  // drops the callback. Idempotent.
  void Close();

 private:
  // Hands changes to the callback unless closed.
  void hand(std::vector<ItemChange>& changes);

  std::mutex mu_;                       // the two below
  std::vector<std::size_t> positions_;  // by client handle - 1; kUnread: not read
  bool closed_ = false;
  std::mutex handMu_;  // held in the callback: one report at a time, and Close waits for it
  ChangeCallback onChange_;
};

// A new sink that answers IUnknown, IDispatch and `events`, and passes DataChange to reports.
Dispatch NewGroupEventSink(std::shared_ptr<ChangeReports> reports, const IID& events);

}  // namespace opcda::access::com

#endif  // _WIN32
