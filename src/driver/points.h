// Point writing and driver log records: condition a device's values by its tags' rules and
// publish one JSON message per point under "data", project, table, device.
// Safe for concurrent use from every device's read task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conn/mq/mq.h"
#include "driver/entity/entity.h"
#include "driver/table_index.h"
#include "utils/concurrent_map.h"

namespace driver {

class PointWriter {
 public:
  PointWriter(std::shared_ptr<mq::MQ> mq, std::string project,
              std::shared_ptr<const TableIndex> index);

  // Validates, conditions with each tag's previous value, encodes and publishes.
  utils::Status WritePoints(entity::Point point);

  // A driver log record under "logs", project, level, table, device; failures are logged.
  void PublishLog(std::string_view level, const std::string& table, const std::string& id,
                  const utils::Any& msg);

  // The last-value record: "table__device__tag" to the last saved published value.
  utils::ConcurrentMap<std::string, double>& cacheValue() { return cacheValue_; }

 private:
  std::shared_ptr<mq::MQ> mq_;
  std::string project_;
  std::shared_ptr<const TableIndex> index_;
  utils::ConcurrentMap<std::string, double> cacheValue_;
};

}  // namespace driver
