// The frame's tag definition: scaling, rounding, multiplier and validity rules.
// Texts are compared exactly; absent optionals mean "not set".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace driver::convert {

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

struct Range {
  std::string Method;  // "valid", "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<convert::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<convert::Range> Range;
};

}  // namespace driver::convert
