// Figures of the OPC DA server connections, one slot per connection key (its logged form, no
// password), shared by the clients of the same key.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "utils/stats.h"

namespace opcda::lib {

struct ClientStats {
  explicit ClientStats(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::atomic<ClientStats*> next{nullptr};
  std::atomic<int> instances{0};  // live clients under this key
  std::atomic<bool> connected{false};
  utils::Histogram syncRead;
  // Of the latest read of all items: items that failed, and items of bad quality.
  utils::Gauge itemsFailing, itemsBadQuality;
};

// Never destroyed, so late threads may still count.
utils::SlotTable<ClientStats>& ProcessClientStats();

}  // namespace opcda::lib
