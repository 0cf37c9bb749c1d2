// Start-up helpers of the driver: device preparation and grouping, the supervision context
// and the sync-interval text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcda/entity/entity.h"
#include "utils/context.h"
#include "utils/error.h"

namespace opcda::services {

// The prepared devices of all tables, in document order: each table's settings filled from
// the instance defaults (interval 5 s when the defaults have none), each device merged with
// its table, its Table set to the table's id and its item prefix applied.
std::vector<std::shared_ptr<entity::Device>> tables2Devices(entity::Settings defaults,
                                                            std::vector<entity::Table> tables);

// Devices by connection key; the first device of a key decides the group's connection.
std::unordered_map<std::string, entity::ClientSetting> groupDevices(
    const std::vector<std::shared_ptr<entity::Device>>& devices);

struct CtxValues {
  std::string group;
  std::string project;
  std::string service;
};
// Group, project and service carried by a request context (empty when absent).
CtxValues getCtxValues(const utils::Context& ctx);

// A root context for connection supervision that outlives the request: it carries the
// request's project, group and service and the module "启动驱动".
utils::Context SupervisionContext(const utils::Context& ctx);

// Seconds with six decimals and the unit ("1.000000s"); NaN and infinities as "NaNs",
// "+Infs", "-Infs".
std::string FormatSeconds(double seconds);
// Parses "[+-]digits[.digits]s" into a duration; fails for anything else or values beyond
// the range of a duration.
utils::Result<std::chrono::nanoseconds> ParseSeconds(const std::string& text);

}  // namespace opcda::services
