// The start configuration taken from a JSON file instead of the platform's start stream:
// applied as the platform's would be, then again whenever the file changes. Used for
// commissioning before the platform is reachable and as a plain OPC DA to broker bridge; no
// platform connection is opened, and reports meant for the platform (events, run logs, table
// updates) are dropped.
#pragma once

#include <chrono>

#include "driver/link.h"

namespace driver {

// Applies the file named by the configuration's StartFile under driver.timeout, with its
// GroupID as the group in force. A change of the file is applied within `poll` (plus the
// driver's own time). A file that cannot be read or decoded is logged and the running
// configuration stays.
LinkFactory NewStartFileFactory(std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace driver
