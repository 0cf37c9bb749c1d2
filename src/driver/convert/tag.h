// The frame's tag definition: scaling, rounding, multiplier and validity rules.
// Texts are compared exactly; absent optionals mean "not set".
#pragma once

#include <atomic>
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

struct Rules;
struct SharedRules;

// A tag's rules turned into decimals, made at the first value and kept with the tag; tags with
// the same rules share one copy. A copy of the tag starts without them, so a tag assigned new
// rules never meets the old ones; a tag's rules must not be changed in place once it has
// conditioned a value.
class CompiledRules {
 public:
  CompiledRules() = default;
  CompiledRules(const CompiledRules&) noexcept {}
  CompiledRules& operator=(const CompiledRules&) noexcept;
  ~CompiledRules();

 private:
  friend const Rules& RulesOf(const struct Tag& tag);
  mutable std::atomic<const Rules*> rules_{nullptr};  // read per value: no further hop
  mutable std::atomic<const SharedRules*> owner_{nullptr};
};

struct Tag {
  std::string ID;
  // Beside the id, which conditioning reads too: one cache line for both.
  CompiledRules Compiled = {};
  std::string Name;
  std::optional<convert::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<convert::Range> Range;
};

}  // namespace driver::convert
