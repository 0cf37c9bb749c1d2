// Tag value conditioning: scaling, rounding, multiplier, then the validity check. A tag's rules
// are compiled once; conditioning a value is then a pure function of the rules, the value and
// the previous value, which the caller supplies and decides to remember.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/convert/tag.h"
#include "utils/numberx/decimal.h"

namespace driver::convert {

using numberx::Decimal;

// The four results of the validity check.
struct RangeResult {
  std::optional<double> newValue;  // published under the tag id
  std::optional<double> rawValue;  // the failing value, published beside it ("save")
  std::string invalidType;         // label of the matching condition (method "invalid")
  bool isSave = false;             // whether the caller records newValue as the next previous
  // newValue is the checked value itself rather than a replacement (fixed, latest, boundary):
  // the caller may publish the exact decimal in its place. rawValue always is.
  bool newIsRaw = false;
  // The four results; newIsRaw only says where newValue came from.
  friend bool operator==(const RangeResult& a, const RangeResult& b) {
    return a.newValue == b.newValue && a.rawValue == b.rawValue && a.invalidType == b.invalidType &&
           a.isSave == b.isSave;
  }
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
  // Whether the check can look at the previous value. When it cannot, it gives the same result
  // without one, so callers need not fetch it.
  bool usesPrevious = false;
};

// A tag's rules ready for values: texts resolved and numbers converted once, not per value.
struct Rules {
  // No scaling, rounding, multiplier or range: such a tag publishes a double or integer reading
  // as its double without conditioning.
  bool leavesValue = false;
  std::optional<Decimal> minRaw, maxRaw, minValue;
  bool scales = false;  // both ranges set and the raw one not empty
  Decimal rawSpan, valueSpan;
  std::optional<std::int32_t> fixed;
  std::optional<Decimal> mod;
  std::optional<CompiledRange> range;
};

Rules Compile(const Tag& tag);
CompiledRange Compile(const Range& range);
// The tag's rules, compiled at the first call and kept with the tag. Safe from any thread.
const Rules& RulesOf(const Tag& tag);

// Scales, rounds and multiplies the raw value by the rules.
Decimal Value(const Rules& rules, Decimal raw);
// The validity check of a conditioned value against the range, with the previous value.
RangeResult Validate(const std::optional<CompiledRange>& range,
                     const std::optional<Decimal>& previous, const std::optional<Decimal>& raw);

}  // namespace driver::convert
