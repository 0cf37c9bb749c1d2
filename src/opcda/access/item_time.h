// An item's time as servers give it. A server that never updated an item gives it a zero
// FILETIME (1601-01-01 00:00 UTC; through the automation wrapper the OLE date of that day, or
// the OLE zero date): that is no time, and these turn it into none, so that it never reaches
// anything that uses the item's time.
#pragma once

#include <cstdint>
#include <optional>

#include "utils/any.h"

namespace opcda::access {

// A FILETIME: 100 ns units since 1601-01-01 00:00 UTC. Zero gives none, and so do times
// outside the years 1678 to 2262, which utils::DateTime cannot hold.
std::optional<utils::DateTime> FileTimeToItemTime(std::uint64_t fileTime);
// A VT_DATE timestamp of the automation wrapper. 1601-01-01 00:00 and before, the OLE zero
// date (1899-12-30 00:00) and dates that are not finite give none.
std::optional<utils::DateTime> OleDateToItemTime(double oleDate);

}  // namespace opcda::access
