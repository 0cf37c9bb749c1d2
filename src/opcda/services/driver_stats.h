// Figures of the OPC DA driver: whether a start configuration is applied, and its commands.
#pragma once

#include <atomic>

#include "utils/stats.h"

namespace opcda::services {

struct DriverStats {
  std::atomic<bool> started{false};
  utils::Counter commands, commandFailures, tagWrites, tagWriteFailures;
};

// Never destroyed, so late threads may still count.
DriverStats& ProcessDriverStats();

}  // namespace opcda::services
