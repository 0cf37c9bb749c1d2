// Entry of the OPC DA driver for the frame.
#pragma once

#include <memory>

#include "driver/config/config.h"
#include "driver/contracts.h"

namespace opcda::services {

// The driver with the settings client.* and opcda.* (floors applied, each logged), idle until
// its first Start.
std::unique_ptr<driver::Driver> NewOpcdaDriver(const driver::OpcdaConfig& cfg);

}  // namespace opcda::services
