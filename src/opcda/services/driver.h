// Entry of the OPC DA driver for the frame.
#pragma once

#include <memory>

#include "driver/contracts.h"
#include "opcda/services/settings.h"

namespace opcda::services {

// The driver with its settings (client.*, opcda.*: floors applied, each logged), idle until its
// first Start.
std::unique_ptr<driver::Driver> NewOpcdaDriver(const Settings& cfg);

}  // namespace opcda::services
