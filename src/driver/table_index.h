// The device-to-table indexes: filled by the platform link from each start configuration,
// read by point writing to find the table of a point that names none.
#pragma once

#include <set>
#include <string>

#include "utils/concurrent_map.h"

namespace driver {

struct TableIndex {
  // Device id to the table that lists it last in the start configuration.
  utils::ConcurrentMap<std::string, std::string> tableOfDevice;
  // Device id to every table that lists it.
  utils::ConcurrentMap<std::string, std::set<std::string>> tablesOfDevice;
};

}  // namespace driver
