// Tag value conditioning: scaling, rounding, multiplier, then the validity check. Pure
// functions; the caller supplies the previous value and decides what to remember.
//
// The operation Range shares its name with the record Range of tag.h. Once this header is
// included, the record is named with an elaborated type ("struct convert::Range"); fields of
// that type (Tag::Range) are unaffected.
#pragma once

#include <optional>
#include <string>

#include "driver/convert/tag.h"
#include "utils/numberx/decimal.h"

namespace driver::convert {

using numberx::Decimal;

// The four results of Range.
struct RangeResult {
  std::optional<double> newValue;  // published under the tag id
  std::optional<double> rawValue;  // the failing value, published beside it ("save")
  std::string invalidType;         // label of the matching condition (method "invalid")
  bool isSave = false;             // whether the caller records newValue as the next previous
  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// Scales, rounds and multiplies the raw value by the tag's rules.
Decimal Value(const Tag& tag, Decimal raw);

// Whether the tag's rules leave every value as it is: no scaling, rounding, multiplier or
// range. Such a tag publishes a double or integer reading as its double without conditioning.
bool LeavesValue(const Tag& tag);

// The validity check of a conditioned value against the tag's range, with the previous value.
RangeResult Range(const std::optional<struct Range>& range, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& raw);

// Whether Range can look at the previous value for this range. When it cannot, Range gives the
// same result without one, so callers need not fetch it.
bool UsesPrevious(const std::optional<struct Range>& range);

// The two methods Range picks between: conditions describe valid ("valid") or invalid
// ("invalid") values.
RangeResult conditions(const struct Range& range, const std::optional<Decimal>& previous,
                       const Decimal& raw);
RangeResult invalidConditions(const struct Range& range, const std::optional<Decimal>& previous,
                              const Decimal& raw);

}  // namespace driver::convert
