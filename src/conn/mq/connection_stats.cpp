#include "conn/mq/connection_stats.h"

namespace mq {

ConnectionStats& ProcessConnectionStats() {
  static ConnectionStats* stats = new ConnectionStats;
  return *stats;
}

}  // namespace mq
