// Entry of the OPC DA driver for the frame.
#pragma once

#include <memory>

#include "driver/contracts.h"
#include "opcda/services/settings.h"

namespace opcda::services {

// Start's error when the process began to stop before the configuration was in force.
inline constexpr const char* kStartAbandonedText =
    "stopping: the start configuration was not applied";

// The driver with its settings (client.*, opcda.*: floors applied, each logged), idle until its
// first Start.
std::unique_ptr<driver::Driver> NewOpcdaDriver(const Settings& cfg);

}  // namespace opcda::services
