// Tag value conditioning: scaling, rounding, multiplier, then the validity check. Pure
// functions; the caller supplies the previous value and decides what to remember.
//
// The operation Range shares its name with the record Range of tag.h. Once this header is
// included, the record is named with an elaborated type ("struct convert::Range"); fields of
// that type (Tag::Range) are unaffected.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// One condition of a range with its texts resolved and its numbers as decimals.
struct CompiledCondition {
  enum class Mode { Number, Delta, Rate, Other } mode = Mode::Other;
  enum class Kind { Range, Greater, Less, Other } kind = Kind::Other;
  std::optional<Decimal> lo, hi, value;  // none when not set or not finite
  std::string invalidType;
};

// A range's rules with its texts resolved and its numbers as decimals.
struct CompiledRange {
  enum class Active { Fixed, Latest, Discard, Boundary, Other } active = Active::Other;
  enum class Method { Valid, Invalid, Other } method = Method::Other;
  std::optional<Decimal> lo, hi;  // a plain range when both are set
  double loValue = 0, hiValue = 0;
  std::optional<double> fixedValue;
  bool save = false;
  std::vector<CompiledCondition> conditions;
  int defaultCondition = -1;  // the last one marked default
  bool usesPrevious = false;
};

// A tag's rules ready for values: what Value and Range would otherwise convert per value.
struct Rules {
  bool leavesValue = false;
  bool clampsOrScales = false;
  std::optional<Decimal> minRaw, maxRaw, minValue;
  bool scales = false;  // both ranges set and the raw one not empty
  Decimal rawSpan, valueSpan;
  std::optional<std::int32_t> fixed;
  std::optional<Decimal> mod;
  std::optional<CompiledRange> range;
};

Rules Compile(const Tag& tag);
CompiledRange Compile(const struct Range& range);
// The tag's rules, compiled at the first call and kept with the tag. Safe from any thread.
const Rules& RulesOf(const Tag& tag);

Decimal Value(const Rules& rules, Decimal raw);
// Range with the range compiled.
RangeResult Validate(const std::optional<CompiledRange>& range,
                     const std::optional<Decimal>& previous, const std::optional<Decimal>& raw);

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
