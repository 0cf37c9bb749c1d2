// The host's local time, which the C library gives through different thread-safe calls.
#pragma once

#include <ctime>

namespace platform {

struct LocalTime {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC at that moment
};

LocalTime ToLocalTime(std::time_t t);

}  // namespace platform
