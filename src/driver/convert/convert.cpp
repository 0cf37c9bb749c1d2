#include "driver/convert/convert.h"

#include <cmath>

namespace driver::convert {

namespace {

// A configured number as a decimal; NaN and infinities cannot be compared, so they count as
// not set.
std::optional<Decimal> Dec(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
}

const Decimal kHundred(100);

std::optional<double> AsDouble(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

// (raw - previous) / previous * 100; none without a previous value or when it is zero.
std::optional<Decimal> Rate(const Decimal& raw, const std::optional<Decimal>& previous) {
  if (!previous || previous->IsZero()) return std::nullopt;
  auto q = (raw - *previous).Div(*previous);
  if (!q) return std::nullopt;
  return *q * kHundred;
}

// The tested quantity of a condition; none when the condition is skipped.
std::optional<Decimal> Quantity(const RangeCondition& c, const std::optional<Decimal>& previous,
                                const Decimal& raw) {
  if (c.Mode == "number") return raw;
  if (c.Mode == "delta") {
    if (!previous) return std::nullopt;
    return raw - *previous;
  }
  if (c.Mode == "rate") return Rate(raw, previous);
  return std::nullopt;
}

bool Matches(const RangeCondition& c, const std::optional<Decimal>& previous, const Decimal& raw) {
  const auto q = Quantity(c, previous, raw);
  if (!q) return false;
  if (c.Condition == "range") {
    const auto lo = Dec(c.MinValue), hi = Dec(c.MaxValue);
    return lo && hi && *lo <= *q && *q <= *hi;
  }
  if (c.Condition == "greater") {
    const auto v = Dec(c.Value);
    return v && *q > *v;
  }
  if (c.Condition == "less") {
    const auto v = Dec(c.Value);
    return v && *q < *v;
  }
  return false;
}

// previous * (1 + pct / 100)
Decimal Grown(const Decimal& previous, const Decimal& pct) {
  return previous * (Decimal(1) + pct.Div(kHundred).value_or(Decimal()));
}

// The action "boundary": the limit of the default condition that the value broke.
std::optional<double> Boundary(const struct Range& range, const std::optional<Decimal>& previous,
                               const Decimal& raw, double value) {
  const RangeCondition* d = nullptr;
  for (const auto& c : range.Conditions) {
    if (c.DefaultCondition) d = &c;
  }
  if (d == nullptr) return std::nullopt;
  const bool bounded = d->Condition == "range";
  const bool limit = d->Condition == "greater" || d->Condition == "less";
  const auto lo = Dec(d->MinValue), hi = Dec(d->MaxValue), v = Dec(d->Value);

  if (d->Mode == "number") {
    if (bounded && lo && hi) {
      if (raw < *lo) return lo->ToDouble();
      if (raw > *hi) return hi->ToDouble();
      return std::nullopt;
    }
    if (limit) return AsDouble(v);
    return std::nullopt;
  }
  if (d->Mode == "delta") {
    if (!previous) return value;
    if (bounded && lo && hi) {
      const Decimal delta = raw - *previous;
      if (delta < *lo) return (*previous + *lo).ToDouble();
      if (delta > *hi) return (*previous + *hi).ToDouble();
      return std::nullopt;
    }
    if (limit && v) return (*previous + *v).ToDouble();
    return std::nullopt;
  }
  if (d->Mode == "rate") {
    const auto rate = Rate(raw, previous);
    if (!rate) return value;
    if (bounded && lo && hi) {
      if (*rate < *lo) return Grown(*previous, *lo).ToDouble();
      if (*rate > *hi) return Grown(*previous, *hi).ToDouble();
      return std::nullopt;
    }
    if (limit && v) return Grown(*previous, *v).ToDouble();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Decimal Value(const Tag& tag, Decimal raw) {
  Decimal result = std::move(raw);
  if (tag.TagValue) {
    const auto minRaw = Dec(tag.TagValue->MinRaw), maxRaw = Dec(tag.TagValue->MaxRaw);
    if (minRaw && result < *minRaw) result = *minRaw;
    if (maxRaw && result > *maxRaw) result = *maxRaw;
    const auto minValue = Dec(tag.TagValue->MinValue), maxValue = Dec(tag.TagValue->MaxValue);
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // The divisor is non-zero here, so Div always gives a value.
      result = *(result - *minRaw).Div(*maxRaw - *minRaw) * (*maxValue - *minValue) + *minValue;
    }
  }
  if (tag.Fixed) result = result.Round(*tag.Fixed);
  if (const auto mod = Dec(tag.Mod)) result = result * *mod;
  return result;
}

bool LeavesValue(const Tag& tag) {
  // A multiplier that is not finite counts as not set, as in Value.
  return !tag.TagValue && !tag.Fixed && !(tag.Mod && std::isfinite(*tag.Mod)) && !tag.Range;
}

RangeResult conditions(const struct Range& range, const std::optional<Decimal>& previous,
                       const Decimal& raw) {
  const double value = raw.ToDouble();
  RangeResult r;
  r.isSave = true;
  r.newValue = value;
  if (range.Conditions.empty()) return r;
  for (const auto& c : range.Conditions) {
    if (Matches(c, previous, raw)) return r;
  }
  r.newValue.reset();
  if (range.InvalidAction == "save") r.rawValue = value;
  if (range.Active == "fixed") {
    r.newValue = range.FixedValue;
  } else if (range.Active == "latest") {
    r.newValue = previous ? previous->ToDouble() : value;
  } else if (range.Active == "boundary") {
    r.newValue = Boundary(range, previous, raw, value);
  }
  return r;
}

RangeResult invalidConditions(const struct Range& range, const std::optional<Decimal>& previous,
                              const Decimal& raw) {
  const double value = raw.ToDouble();
  RangeResult r;
  r.isSave = true;
  r.newValue = value;
  const RangeCondition* hit = nullptr;
  for (const auto& c : range.Conditions) {
    if (Matches(c, previous, raw)) {
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return r;
  r.newValue.reset();
  r.invalidType = hit->InvalidType;
  if (range.InvalidAction == "save") r.rawValue = value;
  if (range.Active == "fixed") {
    r.newValue = range.FixedValue;
  } else if (range.Active == "latest") {
    r.newValue = previous ? previous->ToDouble() : value;
  }
  return r;
}

bool UsesPrevious(const std::optional<struct Range>& range) {
  if (!range) return false;
  // Mirrors the branches of Range below.
  if (Dec(range->MinValue) && Dec(range->MaxValue)) return range->Active == "latest";
  return range->Method == "valid" || range->Method == "invalid";
}

RangeResult Range(const std::optional<struct Range>& range, const std::optional<Decimal>& previous,
                  const std::optional<Decimal>& raw) {
  if (!raw) return {};
  RangeResult r;
  const double value = raw->ToDouble();
  if (!range) {
    r.newValue = value;
    return r;
  }
  const auto lo = Dec(range->MinValue), hi = Dec(range->MaxValue);
  if (lo && hi) {
    // A plain range: Method and Conditions do not apply and nothing is saved.
    if (*lo <= *raw && *raw <= *hi) {
      r.newValue = value;
    } else if (range->Active == "fixed") {
      r.newValue = range->FixedValue.value_or(value);
    } else if (range->Active == "latest") {
      r.newValue = AsDouble(previous);
    } else if (range->Active == "discard") {
    } else if (range->Active == "boundary") {
      r.newValue = *raw < *lo ? lo->ToDouble() : hi->ToDouble();
    } else {
      r.newValue = value;
    }
    return r;
  }
  if (range->Method == "valid") {
    r = conditions(*range, previous, *raw);
    r.invalidType.clear();
    return r;
  }
  if (range->Method == "invalid") return invalidConditions(*range, previous, *raw);
  r.newValue = value;
  return r;
}

}  // namespace driver::convert
