// Whether the broker is reachable, as the broker clients last saw it.
#pragma once

#include "utils/stats.h"

namespace mq {

struct ConnectionStats {
  // -1 unknown (no connect seen yet), 0 down, 1 up.
  utils::Gauge connected{-1};
  // Steady-clock nanoseconds since the broker stopped reading (AMQP connection.blocked); 0 while
  // it reads.
  utils::Gauge blockedSinceNs{0};
};

// Never destroyed, so late library callbacks may still report.
ConnectionStats& ProcessConnectionStats();

}  // namespace mq
