// The devices of a start configuration: prepared from their tables and grouped by server.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcda/entity/entity.h"

namespace opcda::services {

// The prepared devices of all tables, in document order: each table's settings filled from
// the instance defaults (interval 5 s when the defaults have none), each device merged with
// its table, its Table set to the table's id and its item prefix applied.
std::vector<std::shared_ptr<entity::Device>> tables2Devices(entity::Settings defaults,
                                                            std::vector<entity::Table> tables);

// Devices by connection key; the first device of a key decides the group's connection.
std::unordered_map<std::string, entity::ClientSetting> groupDevices(
    const std::vector<std::shared_ptr<entity::Device>>& devices);

}  // namespace opcda::services
