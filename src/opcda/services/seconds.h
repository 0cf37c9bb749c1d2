// The sync-interval setting as text and back: seconds with six decimals and the unit.
#pragma once

#include <chrono>
#include <string>

#include "utils/error.h"

namespace opcda::services {

// Seconds with six decimals and the unit ("1.000000s"); NaN and infinities as "NaNs",
// "+Infs", "-Infs".
std::string FormatSeconds(double seconds);
// Parses "[+-]digits[.digits]s" into a duration; fails for anything else or values beyond
// the range of a duration.
utils::Result<std::chrono::nanoseconds> ParseSeconds(const std::string& text);

}  // namespace opcda::services
