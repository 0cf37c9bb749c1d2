// Figures of point writing: totals, and per device what the status listener shows. Devices are
// tracked only while a listener asks for detail, so the data path of a process without one
// stays three counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/contracts.h"
#include "utils/stats.h"

namespace driver {

// One device, by table and id.
struct DeviceStats {
  explicit DeviceStats(std::string k) : key(std::move(k)) {}
  const std::string key;  // table "\x1f" id
  std::atomic<DeviceStats*> next{nullptr};
  std::atomic<bool> configured{false};
  std::atomic<std::int64_t> intervalMs{0};
  utils::Counter points, fields, errors;
  std::atomic<std::int64_t> lastUnixMs{0};          // time of the last published point
  std::atomic<std::int64_t> lastSteadyNs{0};        // when it was published, for health
  std::atomic<std::int64_t> configuredSteadyNs{0};  // when the start configuration listed it
  // The last published message, kept only while detail is on.
  mutable std::mutex payloadMu;
  std::string payload;
};

std::string DeviceStatsKey(std::string_view table, std::string_view id);

class PointStats {
 public:
  utils::Counter published, fields, errors;
  // Looked up per message: buckets for the 10,000 devices of a million tags.
  utils::SlotTable<DeviceStats, 16384> devices;
  // Whether per-device figures and messages are kept.
  std::atomic<bool> detailed{false};

  // Called after a point was handed to the broker client (ok) or refused.
  void Published(std::string_view table, std::string_view id, std::size_t fieldCount,
                 std::int64_t unixMs, const std::string& payload, bool ok);

  // The devices of the applied start configuration; every other device stays listed as not
  // configured.
  // `abandon` (asked every so many devices) cuts a long list short when the process stops.
  void ConfigureDevices(const std::vector<ConfiguredDevice>& list,
                        const std::function<bool()>& abandon = {});
};

// Never destroyed, so late threads may still count.
PointStats& ProcessPointStats();

}  // namespace driver
