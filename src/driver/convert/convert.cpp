#include "driver/convert/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // Raw 60 after 50 gives 10 / 50 * 100 = 20. The sign follows the divisor too: -40 after -50
  // gives -20 although the value rose.
  auto q = (raw - *previous).Div(*previous);
  if (!q) return std::nullopt;
  return *q * kHundred;
}

using Mode = CompiledCondition::Mode;
using Kind = CompiledCondition::Kind;
using Active = CompiledRange::Active;
using Method = CompiledRange::Method;

// The rule texts and what they mean.
template <class E>
struct Named {
  std::string_view text;
  E value;
};

constexpr Named<Mode> kModes[] = {
    {"number", Mode::Number}, {"delta", Mode::Delta}, {"rate", Mode::Rate}};
constexpr Named<Kind> kKinds[] = {
    {"range", Kind::Range}, {"greater", Kind::Greater}, {"less", Kind::Less}};
constexpr Named<Active> kActives[] = {{"fixed", Active::Fixed},
                                      {"latest", Active::Latest},
                                      {"discard", Active::Discard},
                                      {"boundary", Active::Boundary}};
// With "valid" the conditions list what is accepted, with "invalid" what is rejected.
constexpr Named<Method> kMethods[] = {{"valid", Method::Valid}, {"invalid", Method::Invalid}};

// The meaning of a rule text, matched exactly (case included); any other text means Other.
template <class E, std::size_t N>
E FromText(const Named<E> (&table)[N], std::string_view text) {
  for (const Named<E>& n : table) {
    if (n.text == text) return n.value;
  }
  // An unknown text is not an error: a condition whose mode or kind is Other matches nothing, and
  // a range whose method is Other ignores its conditions.
  return E::Other;
}

// The tested quantity of a condition; none when the condition is skipped.
std::optional<Decimal> Quantity(const CompiledCondition& c, const std::optional<Decimal>& previous,
                                const Decimal& raw) {
  switch (c.mode) {
    case Mode::Number:
      return raw;
    case Mode::Delta:
      if (!previous) return std::nullopt;
      return raw - *previous;
    case Mode::Rate:
      return Rate(raw, previous);
    case Mode::Other:
      break;
  }
  return std::nullopt;
}

// Range includes both limits, Greater and Less exclude theirs: 10 is not greater than 10. A
// missing limit or a quantity that cannot be formed, such as a delta without a previous value,
// counts as no match.
bool Matches(const CompiledCondition& c, const std::optional<Decimal>& previous,
             const Decimal& raw) {
  const auto q = Quantity(c, previous, raw);
  if (!q) return false;
  switch (c.kind) {
    case Kind::Range:
      return c.lo && c.hi && *c.lo <= *q && *q <= *c.hi;
    case Kind::Greater:
      return c.value && *q > *c.value;
    case Kind::Less:
      return c.value && *q < *c.value;
    case Kind::Other:
      break;
  }
  return false;
}

// previous * (1 + pct / 100)
Decimal Grown(const Decimal& previous, const Decimal& pct) {
  // The inverse of Rate: a limit of 10 percent on a previous 200 gives 200 * 1.1 = 220. The
  // divisor is the constant 100, so the fallback only unwraps the optional.
  return previous * (Decimal(1) + pct.Div(kHundred).value_or(Decimal()));
}

// The action "boundary": the limit of the default condition that the value broke.
std::optional<double> Boundary(const CompiledRange& range, const std::optional<Decimal>& previous,
                               const Decimal& raw, double value) {
  // A negative index means no condition was marked as default, so there is no limit to take.
  if (range.defaultCondition < 0) return std::nullopt;
  const CompiledCondition& d = range.conditions[static_cast<std::size_t>(range.defaultCondition)];
  const bool bounded = d.kind == Kind::Range;
  const bool limit = d.kind == Kind::Greater || d.kind == Kind::Less;
  const auto &lo = d.lo, &hi = d.hi, &v = d.value;

  if (d.mode == Mode::Number) {
    if (bounded && lo && hi) {
      if (raw < *lo) return lo->ToDouble();
      if (raw > *hi) return hi->ToDouble();
      return std::nullopt;
    }
    if (limit) return AsDouble(v);
    return std::nullopt;
  }
  if (d.mode == Mode::Delta) {
    // Without a previous value a delta limit has nothing to start from, so the reading passes
    // unchanged.
    if (!previous) return value;
    if (bounded && lo && hi) {
      const Decimal delta = raw - *previous;
      // The limit is turned back into an absolute value: with previous 100, limits -5 to 5 and raw
      // 112, the delta 12 exceeds 5 and the result is 105.
      if (delta < *lo) return (*previous + *lo).ToDouble();
      if (delta > *hi) return (*previous + *hi).ToDouble();
      return std::nullopt;
    }
    if (limit && v) return (*previous + *v).ToDouble();
    return std::nullopt;
  }
  if (d.mode == Mode::Rate) {
    const auto rate = Rate(raw, previous);
    // Also taken when the previous value is zero. Past this line a rate exists, which implies a
    // previous value, so the dereferences below never meet an empty optional.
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

CompiledCondition CompileCondition(const RangeCondition& c) {
  CompiledCondition out;
  out.mode = FromText(kModes, c.Mode);
  out.kind = FromText(kKinds, c.Condition);
  out.lo = Dec(c.MinValue);
  out.hi = Dec(c.MaxValue);
  out.value = Dec(c.Value);
  out.invalidType = c.InvalidType;
  return out;
}

RangeResult Conditions(const CompiledRange& range, const std::optional<Decimal>& previous,
                       const Decimal& raw) {
  const double value = raw.ToDouble();
  RangeResult r;
  r.isSave = true;
  r.newValue = value;
  r.newIsRaw = true;
  if (range.conditions.empty()) return r;
  for (const auto& c : range.conditions) {
    if (Matches(c, previous, raw)) return r;
  }
  r.newValue.reset();
  r.newIsRaw = false;
  if (range.save) r.rawValue = value;
  if (range.active == Active::Fixed) {
    r.newValue = range.fixedValue;
  } else if (range.active == Active::Latest) {
    r.newValue = previous ? previous->ToDouble() : value;
    r.newIsRaw = !previous;
  } else if (range.active == Active::Boundary) {
    r.newValue = Boundary(range, previous, raw, value);
  }
  return r;
}

RangeResult InvalidConditions(const CompiledRange& range, const std::optional<Decimal>& previous,
                              const Decimal& raw) {
  const double value = raw.ToDouble();
  RangeResult r;
  r.isSave = true;
  r.newValue = value;
  r.newIsRaw = true;
  const CompiledCondition* hit = nullptr;
  for (const auto& c : range.conditions) {
    if (Matches(c, previous, raw)) {
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return r;
  r.newValue.reset();
  r.newIsRaw = false;
  r.invalidType = hit->invalidType;
  if (range.save) r.rawValue = value;
  if (range.active == Active::Fixed) {
    r.newValue = range.fixedValue;
  } else if (range.active == Active::Latest) {
    r.newValue = previous ? previous->ToDouble() : value;
    r.newIsRaw = !previous;
  }
  return r;
}

}  // namespace

CompiledRange Compile(const Range& range) {
  CompiledRange out;
  out.active = FromText(kActives, range.Active);
  out.method = FromText(kMethods, range.Method);
  out.lo = Dec(range.MinValue);
  out.hi = Dec(range.MaxValue);
  // Converted once here, so that the boundary action in Validate can return a double directly.
  if (out.lo) out.loValue = out.lo->ToDouble();
  if (out.hi) out.hiValue = out.hi->ToDouble();
  out.fixedValue = range.FixedValue;
  out.save = range.InvalidAction == "save";
  out.conditions.reserve(range.Conditions.size());
  for (std::size_t i = 0; i < range.Conditions.size(); ++i) {
    out.conditions.push_back(CompileCondition(range.Conditions[i]));
    // The last marked condition wins. An index, unlike a pointer, stays right when the compiled
    // range is copied.
    if (range.Conditions[i].DefaultCondition) out.defaultCondition = static_cast<int>(i);
  }
  // Mirrors the branches of Validate below.
  out.usesPrevious = out.lo && out.hi ? out.active == Active::Latest : out.method != Method::Other;
  return out;
}

Rules Compile(const Tag& tag) {
  Rules out;
  // A multiplier that is not finite counts as not set, as in Value.
  out.leavesValue =
      !tag.TagValue && !tag.Fixed && !(tag.Mod && std::isfinite(*tag.Mod)) && !tag.Range;
  if (tag.TagValue) {
    out.minRaw = Dec(tag.TagValue->MinRaw);
    out.maxRaw = Dec(tag.TagValue->MaxRaw);
    const auto minValue = Dec(tag.TagValue->MinValue), maxValue = Dec(tag.TagValue->MaxValue);
    // Scaling needs all four limits, and equal raw limits would make the divisor zero. The raw
    // limits kept above still clamp in Value when scaling is off.
    if (out.minRaw && out.maxRaw && minValue && maxValue && *out.maxRaw != *out.minRaw) {
      out.scales = true;
      out.rawSpan = *out.maxRaw - *out.minRaw;
      out.valueSpan = *maxValue - *minValue;
      out.minValue = minValue;
    }
  }
  out.fixed = tag.Fixed;
  out.mod = Dec(tag.Mod);
  if (tag.Range) out.range = Compile(*tag.Range);
  return out;
}

// A tag's hold on its rules, which tags with the same rules share.
struct SharedRules {
  // Keeps the weak entry in the table alive; the rules are freed when the last holder lets go.
  std::shared_ptr<const Rules> rules;
};

namespace {

// The rules of a tag as bytes: equal for tags whose rules are equal.
void PutDouble(std::string& out, const std::optional<double>& v) {
  // The presence byte keeps an unset number distinct from a zero.
  out.push_back(v ? '1' : '0');
  if (v) out.append(reinterpret_cast<const char*>(&*v), sizeof(double));
}

void PutText(std::string& out, const std::string& v) {
  // The length goes first so that neighbouring texts cannot run together: "ab", "c" and "a", "bc"
  // would otherwise give the same bytes.
  const auto n = static_cast<std::uint32_t>(v.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(v);
}

// Every field that Compile reads must be written here; if one is left out, tags that differ only
// in it would share the wrong rules.
std::string RulesKey(const Tag& tag) {
  std::string out;
  out.push_back(tag.TagValue ? '1' : '0');
  if (tag.TagValue) {
    PutDouble(out, tag.TagValue->MinValue);
    PutDouble(out, tag.TagValue->MaxValue);
    PutDouble(out, tag.TagValue->MinRaw);
    PutDouble(out, tag.TagValue->MaxRaw);
  }
  out.push_back(tag.Fixed ? '1' : '0');
  if (tag.Fixed) out.append(reinterpret_cast<const char*>(&*tag.Fixed), sizeof *tag.Fixed);
  PutDouble(out, tag.Mod);
  out.push_back(tag.Range ? '1' : '0');
  if (tag.Range) {
    const Range& r = *tag.Range;
    PutText(out, r.Method);
    PutDouble(out, r.MinValue);
    PutDouble(out, r.MaxValue);
    PutText(out, r.Active);
    PutDouble(out, r.FixedValue);
    PutText(out, r.InvalidAction);
    // No count is needed: the conditions come last and their records delimit themselves, so
    // different lists give different bytes.
    for (const RangeCondition& c : r.Conditions) {
      PutText(out, c.Mode);
      PutText(out, c.Condition);
      PutDouble(out, c.MinValue);
      PutDouble(out, c.MaxValue);
      PutDouble(out, c.Value);
      out.push_back(c.DefaultCondition ? '1' : '0');
      PutText(out, c.InvalidType);
    }
  }
  return out;
}

// Compiled rules by their bytes, held only by the tags that use them: a configuration of a
// million tags has a few hundred distinct rule sets.
class RulesTable {
 public:
  // The lock is held while compiling, so threads asking for equal rules at once get one instance.
  // The key is built before locking to keep that section short.
  std::shared_ptr<const Rules> Get(const Tag& tag) {
    std::string key = RulesKey(tag);
    std::lock_guard lk(mu_);
    auto& slot = byKey_[key];
    if (auto kept = slot.lock()) return kept;
    auto made = std::make_shared<const Rules>(Compile(tag));
    slot = made;
    if (byKey_.size() >= sweepAt_) sweep();
    return made;
  }

 private:
  // Forgets rule sets no tag uses any more, so that reconfigurations do not pile them up.
  void sweep() {
    std::erase_if(byKey_, [](const auto& e) { return e.second.expired(); });
    // Doubling the survivors spaces out the sweeps: 40 left give a next sweep at 80 entries, 10
    // left give the minimum of 64.
    sweepAt_ = std::max<std::size_t>(64, byKey_.size() * 2);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const Rules>> byKey_;
  std::size_t sweepAt_ = 64;
};

// Built on first use, so it is ready even for a call made during static initialization.
RulesTable& Table() {
  static RulesTable table;
  return table;
}

}  // namespace

// Copies nothing: the assigned tag may now carry other rules, so its old hold is dropped and the
// next RulesOf compiles afresh. The borrowed pointer is cleared before its owner is deleted, so
// that a later load cannot find freed rules. References obtained earlier from RulesOf must no
// longer be in use.
CompiledRules& CompiledRules::operator=(const CompiledRules&) noexcept {
  rules_.store(nullptr, std::memory_order_release);
  delete owner_.exchange(nullptr, std::memory_order_acq_rel);
  return *this;
}

// Only the owner is deleted; rules_ merely points into what it holds.
CompiledRules::~CompiledRules() { delete owner_.load(std::memory_order_acquire); }

// The reference is good for as long as the tag keeps its hold, that is until it is assigned to or
// destroyed. Changing rule fields in place after the first call has no effect, since the compiled
// form is not compared with them again.
const Rules& RulesOf(const Tag& tag) {
  const CompiledRules& c = tag.Compiled;
  if (const Rules* r = c.rules_.load(std::memory_order_acquire)) return *r;
  auto made = std::make_unique<const SharedRules>(SharedRules{Table().Get(tag)});
  const SharedRules* expected = nullptr;
  // Two threads may compile the same tag at once: the first one kept wins, the other is freed.
  if (c.owner_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    expected = made.release();
    // Stored only after the owner is in place; the release pairs with the acquire load above, so
    // the fast path sees complete rules.
    c.rules_.store(expected->rules.get(), std::memory_order_release);
  }
  // After a lost exchange, expected holds the winner's pointer, so both threads return rules the
  // tag owns.
  return *expected->rules;
}

// The order matters: clamping precedes scaling. With raw limits 4 to 20 and values 0 to 100, raw
// 12 gives 8 / 16 * 100 + 0 = 50, and raw 25 is first cut to 20 and gives 100.
Decimal Value(const Rules& rules, Decimal raw) {
  Decimal result = std::move(raw);
  if (rules.minRaw && result < *rules.minRaw) result = *rules.minRaw;
  if (rules.maxRaw && result > *rules.maxRaw) result = *rules.maxRaw;
  if (rules.scales) {
    // The divisor is non-zero here, so Div always gives a value.
    result = *(result - *rules.minRaw).Div(rules.rawSpan) * rules.valueSpan + *rules.minValue;
  }
  if (rules.fixed) result = result.Round(*rules.fixed);
  // Multiplies the rounded number, so the product can have more decimals than were asked for: 1.3
  // times 0.5 gives 0.65.
  if (rules.mod) result = result * *rules.mod;
  return result;
}

RangeResult Validate(const std::optional<CompiledRange>& range,
                     const std::optional<Decimal>& previous, const std::optional<Decimal>& raw) {
  if (!raw) return {};
  RangeResult r;
  const double value = raw->ToDouble();
  if (!range) {
    r.newValue = value;
    r.newIsRaw = true;
    return r;
  }
  if (range->lo && range->hi) {
    // A plain range: Method and Conditions do not apply and nothing is saved. In range, and out
    // of range without a rule in force, both keep the reading: two branches, one per case.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (*range->lo <= *raw && *raw <= *range->hi) {
      r.newValue = value;
      r.newIsRaw = true;
    } else if (range->active == Active::Fixed) {
      r.newValue = range->fixedValue.value_or(value);
      r.newIsRaw = !range->fixedValue;
    } else if (range->active == Active::Latest) {
      r.newValue = AsDouble(previous);
    } else if (range->active == Active::Discard) {
    } else if (range->active == Active::Boundary) {
      r.newValue = *raw < *range->lo ? range->loValue : range->hiValue;
    } else {
      r.newValue = value;
      r.newIsRaw = true;
    }
    return r;
  }
  if (range->method == Method::Valid) {
    r = Conditions(*range, previous, *raw);
    r.invalidType.clear();
    return r;
  }
  if (range->method == Method::Invalid) return InvalidConditions(*range, previous, *raw);
  r.newValue = value;
  r.newIsRaw = true;
  return r;
}

}  // namespace driver::convert
