// Figures of the platform link: its health, restarts and stream reopens.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "utils/stats.h"

namespace driver {

// Reopens of one command stream, by its name.
struct StreamStats {
  explicit StreamStats(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::atomic<StreamStats*> next{nullptr};
  utils::Counter reopens;
};

struct LinkStats {
  utils::Gauge up;  // 1 while the last health check succeeded
  utils::Counter healthCheckFailures, restarts;
  utils::SlotTable<StreamStats> streams;
};

// Never destroyed, so late threads may still count.
LinkStats& ProcessLinkStats();

}  // namespace driver
