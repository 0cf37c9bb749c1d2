// The da backend's side of a subscription: the callback object a server's group reports to
// (IOPCDataCallback, advised through the group's connection point) and the thread that hands
// the reports on. A report arrives on an RPC thread of the multithreaded apartment; it is
// copied under one short lock and the call returns, so a server never waits for the driver's
// cache. The delivery thread converts the copies and calls the subscriber, one report at a
// time, the latest state of each item only when reports come faster than they are taken.
#pragma once

#ifdef _WIN32

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com.h"
#include "opcda/access/da/da_interfaces.h"

namespace opcda::access::da {

class Reports {
 public:
  explicit Reports(ChangeCallback onChange);
  ~Reports();  // stops
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // The item of client handle `client` is at `position` of ReadIds; reports of handles not
  // mapped are dropped (items only written).
  void Map(OPCHANDLE client, std::size_t position);
  // Starts the delivery thread; false when it cannot be started.
  bool Start();
  // Copies one OnDataChange's items. Any thread; never calls out.
  void Take(DWORD count, const OPCHANDLE* clients, const VARIANT* values, const WORD* qualities,
            const FILETIME* times, const HRESULT* errors);
  // Drops every report from now on and joins the delivery thread, once a report it is
  // handing on has been taken. Idempotent; never from the subscriber.
  void Stop();

  // Figures for tests: reports taken, and the subscriber's calls.
  std::uint64_t Taken() const;
  std::uint64_t Delivered() const;

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Pending {
    std::size_t position = 0;
    com::Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
  };
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<std::size_t> positions_;  // by client handle - 1
  std::vector<Pending> pending_;
  std::vector<std::size_t> pendingAt_;  // by position: its place in pending_, or kNone
  std::uint64_t taken_ = 0;
  std::uint64_t delivered_ = 0;
  ChangeCallback onChange_;  // the delivery thread's; cleared by Stop
  std::mutex stopMu_;        // one Stop at a time
  std::thread thread_;
};

// A new callback object (one reference, the caller's) that gives every OnDataChange to
// `reports`; the other completions are taken and ignored.
IOPCDataCallback* NewDataCallback(std::shared_ptr<Reports> reports);

}  // namespace opcda::access::da

#endif  // _WIN32
