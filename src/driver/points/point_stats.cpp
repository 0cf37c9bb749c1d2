#include "driver/points/point_stats.h"

namespace driver {

std::string DeviceStatsKey(std::string_view table, std::string_view id) {
  std::string k;
  k.reserve(table.size() + 1 + id.size());
  k.append(table).append(1, '\x1f').append(id);
  return k;
}

void PointStats::Published(std::string_view table, std::string_view id, std::size_t fieldCount,
                           std::int64_t unixMs, const std::string& payload, bool ok) {
  if (!ok) {
    errors.Inc();
  } else {
    published.Inc();
    fields.Inc(fieldCount);
  }
  if (!detailed.load(std::memory_order_relaxed)) return;
  DeviceStats* d = devices.Get(DeviceStatsKey(table, id));
  if (d == nullptr) return;
  if (!ok) {
    d->errors.Inc();
    return;
  }
  d->points.Inc();
  d->fields.Inc(fieldCount);
  d->lastUnixMs.store(unixMs, std::memory_order_relaxed);
  d->lastSteadyNs.store(utils::SteadyNowNs(), std::memory_order_relaxed);
  std::lock_guard lk(d->payloadMu);  // only the status page contends
  d->payload = payload;
}

void PointStats::ConfigureDevices(const std::vector<ConfiguredDevice>& list,
                                  const std::function<bool()>& abandon) {
  for (DeviceStats* d : devices.All()) d->configured.store(false);
  std::size_t n = 0;
  for (const auto& c : list) {
    if (abandon && ++n % 1024 == 0 && abandon()) return;
    if (DeviceStats* d = devices.Get(DeviceStatsKey(c.table, c.id))) {
      d->intervalMs.store(c.interval.count());
      d->configuredSteadyNs.store(utils::SteadyNowNs());
      d->configured.store(true);
    }
  }
}

PointStats& ProcessPointStats() {
  static auto* stats = new PointStats;
  return *stats;
}

}  // namespace driver
