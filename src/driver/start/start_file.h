// The start configuration taken from a JSON file instead of the platform's start stream:
// applied as the platform's would be, then again whenever the file changes. Used for
// commissioning before the platform is reachable and as a plain OPC DA to broker bridge; no
// platform connection is opened, and reports meant for the platform (events, run logs, table
// updates) are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "driver/link.h"
#include "utils/error.h"

namespace driver {

// Largest start file read.
inline constexpr std::uintmax_t kMaxStartFileBytes = 256u << 20;

// The file's content when it is a regular file of at most kMaxStartFileBytes; anything else (a
// FIFO, a device, a folder) is refused before it is opened: "start file <path>: <reason>".
utils::Result<std::string> ReadStartFile(const std::string& path);

// Applies the file named by the configuration's StartFile under driver.timeout, with its
// GroupID as the group in force. A change of the file is applied within `poll` (plus the
// driver's own time). A file that cannot be read or decoded is logged and the running
// configuration stays. `main` reads the file once before (ReadStartFile) and ends the start
// when it cannot be read.
LinkFactory NewStartFileFactory(std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace driver
