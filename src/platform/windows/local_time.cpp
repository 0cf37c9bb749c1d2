/*
 * Converts with localtime_s and derives the offset by reading the local fields back as if they
 * were UTC.
 */
#include "platform/local_time.h"

namespace platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_s(&lt.tm, &t);
  // _mkgmtime may adjust its argument, hence the copy. At UTC+8 the result lies 28800 s after t.
  std::tm copy = lt.tm;
  lt.offset = static_cast<long>(_mkgmtime(&copy) - t);
  return lt;
}

}  // namespace platform
