#include "opcda/access/item_time.h"

#include <chrono>
#include <cmath>

#include "opcda/access/variant.h"

namespace opcda::access {

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr std::uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000ULL;
// 1601-01-01 as an OLE date (days since 1899-12-30).
constexpr double kOleDateOf1601 = -109'205.0;

}  // namespace

std::optional<utils::DateTime> FileTimeToItemTime(std::uint64_t fileTime) {
  if (fileTime == 0) return std::nullopt;
  using std::chrono::nanoseconds;
  const auto ticks = static_cast<std::int64_t>(fileTime - kFileTimeUnixEpoch);
  // Our times count nanoseconds from 1970 and reach the years 1678 to 2262.
  constexpr std::int64_t kMaxTicks = INT64_MAX / 100;
  if (ticks > kMaxTicks || ticks < -kMaxTicks) return std::nullopt;
  return utils::DateTime{std::chrono::sys_time<nanoseconds>(nanoseconds(ticks) * 100)};
}

std::optional<utils::DateTime> OleDateToItemTime(double oleDate) {
  if (!std::isfinite(oleDate) || oleDate <= kOleDateOf1601 || oleDate == 0.0) return std::nullopt;
  return OleDateToDateTime(oleDate);
}

}  // namespace opcda::access
