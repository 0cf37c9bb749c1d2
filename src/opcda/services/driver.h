// Entry of the OPC DA driver for the frame.
#pragma once

#include <memory>

#include "driver/contracts.h"

namespace opcda::services {

// Reads "client.checkInterval", "client.syncInterval", "opcda.access" and "opcda.simFile"
// from the configuration and returns the driver, idle until its first Start.
std::unique_ptr<driver::Driver> NewOpcdaDriver();

}  // namespace opcda::services
