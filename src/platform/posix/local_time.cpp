/*
 * Converts with localtime_r, which fills the caller's own struct, and takes the offset from the
 * tm_gmtoff it sets.
 */
#include "platform/local_time.h"

namespace platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  lt.offset = static_cast<long>(lt.tm.tm_gmtoff);
  return lt;
}

}  // namespace platform
