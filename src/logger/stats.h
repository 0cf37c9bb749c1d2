// Figures of the logger: records written, by level.
#pragma once

#include <array>

#include "utils/stats.h"

namespace logger {

struct Stats {
  std::array<utils::Counter, 4> records;  // debug, info, warn, error
};

// Never destroyed, so late threads may still log.
Stats& ProcessStats();

}  // namespace logger
