#include "driver/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "utils/json/json.h"
#include "utils/numberx/value.h"

namespace driver::convert {

// Readable failures.
void PrintTo(const RangeResult& r, std::ostream* os) {
  auto opt = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("none");
  };
  *os << "{new " << opt(r.newValue) << ", raw " << opt(r.rawValue) << ", type '" << r.invalidType
      << "', save " << r.isSave << "}";
}

namespace {

using Rule = Range;

Decimal D(std::string_view s) { return *Decimal::Parse(s); }

std::optional<Decimal> Prev(std::string_view s) { return D(s); }

RangeCondition Cond(std::string mode, std::string cond, std::optional<double> lo,
                    std::optional<double> hi, std::optional<double> v = std::nullopt,
                    bool isDefault = false, std::string type = "") {
  return RangeCondition{std::move(mode), std::move(cond), lo, hi, v, isDefault, std::move(type)};
}

RangeResult Res(std::optional<double> value, std::optional<double> raw = std::nullopt,
                bool save = false, std::string type = "") {
  return RangeResult{value, raw, std::move(type), save};
}

Rule R(std::string method, std::optional<double> lo, std::optional<double> hi,
       std::vector<RangeCondition> conds, std::string active,
       std::optional<double> fixed = std::nullopt, std::string invalidAction = "") {
  return Rule{std::move(method),       lo, hi, std::move(conds), std::move(active), fixed,
              std::move(invalidAction)};
}

Tag T(std::optional<TagValue> scale, std::optional<std::int32_t> fixed = std::nullopt,
      std::optional<double> mod = std::nullopt) {
  Tag t;
  t.ID = "t";
  t.TagValue = scale;
  t.Fixed = fixed;
  t.Mod = mod;
  return t;
}

// A raw value conditioned by the tag's compiled rules.
Decimal Conditioned(const Tag& tag, const char* raw) { return Value(RulesOf(tag), D(raw)); }

// The validity check with the rule compiled.
RangeResult Checked(const std::optional<Rule>& rule, const std::optional<Decimal>& previous,
                    const std::optional<Decimal>& raw) {
  return Validate(rule ? std::optional(Compile(*rule)) : std::nullopt, previous, raw);
}

struct ValueCase {
  const char* name;
  Tag tag;
  const char* raw;
  const char* want;
};

TEST(Value, ScalingRoundingAndMultiplier) {
  const TagValue scale{0, 100, 4, 20};
  const ValueCase cases[] = {
      {"scaled", T(scale), "12", "50"},
      {"above raw range", T(scale), "24", "100"},
      {"below raw range", T(scale), "2", "0"},
      {"quarter", T(scale), "5", "6.25"},
      {"division keeps 16 places", T(TagValue{0, 10, 0, 3}), "1", "3.333333333333333"},
      {"empty raw range", T(TagValue{0, 100, 5, 5}), "7", "5"},
      {"only min raw, below", T(TagValue{{}, {}, 0, {}}), "-3", "0"},
      {"only min raw, above", T(TagValue{{}, {}, 0, {}}), "8", "8"},
      {"fixed 2", T({}, 2), "3.14159", "3.14"},
      {"fixed 0 half up", T({}, 0), "2.5", "3"},
      {"fixed 0 half down", T({}, 0), "-2.5", "-3"},
      {"fixed -1", T({}, -1), "15", "20"},
      {"fixed 1 then mod 10", T({}, 1, 10), "12.345", "123"},
      {"mod is exact", T({}, {}, 0.1), "3", "0.3"},
      {"mod keeps more places than fixed", T({}, 1, 0.01), "12.34", "0.123"},
      {"scale, round, multiply", T(scale, 0, 2), "4.1", "2"},
      {"nothing set", T({}), "18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Conditioned(c.tag, c.raw).String(), c.want) << c.name;
  }
}

TEST(Range, NoRawNoRange) {
  const Rule r = R("", 0, 1, {}, "boundary");
  EXPECT_EQ(Checked(r, Prev("1"), std::nullopt), RangeResult{});
  EXPECT_EQ(Checked(std::nullopt, Prev("1"), D("12.5")), Res(12.5));
}

struct Step {
  const char* previous;  // nullptr: none
  const char* raw;
  RangeResult want;
};

void Check(const char* name, const Rule& rule, std::initializer_list<Step> steps) {
  for (const auto& s : steps) {
    std::optional<Decimal> prev;
    if (s.previous) prev = D(s.previous);
    EXPECT_EQ(Checked(rule, prev, D(s.raw)), s.want)
        << name << ": previous " << (s.previous ? s.previous : "none") << ", raw " << s.raw;
  }
}

TEST(Range, PlainRangeActionsNeverSave) {
  auto plain = [](std::string active, std::optional<double> fixed = std::nullopt) {
    // Method and conditions are ignored for a plain range.
    return R("valid", 0, 100, {Cond("number", "greater", {}, {}, 1e9)}, std::move(active), fixed,
             "save");
  };
  Check("boundary", plain("boundary"),
        {{nullptr, "120", Res(100)},
         {nullptr, "-5", Res(0)},
         {nullptr, "100", Res(100)},
         {nullptr, "0", Res(0)},
         {nullptr, "50.5", Res(50.5)}});
  Check("discard", plain("discard"), {{nullptr, "120", Res({})}, {nullptr, "99", Res(99)}});
  Check("fixed without value", plain("fixed"), {{nullptr, "120", Res(120)}});
  Check("fixed", plain("fixed", -1), {{nullptr, "120", Res(-1)}});
  Check("latest", plain("latest"), {{nullptr, "120", Res({})}, {"42", "120", Res(42)}});
  Check("unknown action", plain("clamp"), {{nullptr, "120", Res(120)}});
}

TEST(Range, HalfPlainRangeLeavesItToTheMethod) {
  Check("no method", R("", 0, {}, {}, "discard"), {{nullptr, "-5", Res(-5)}});
  Check("valid without conditions", R("valid", {}, 0, {}, "discard"),
        {{nullptr, "5", Res(5, {}, true)}});
  Check("method is case-sensitive",
        R("Valid", {}, {}, {Cond("number", "less", {}, {}, 0)}, "discard"),
        {{nullptr, "5", Res(5)}});
}

// Callers skip the last-value lookup when usesPrevious says so: for those rules the result
// must not depend on it; the rules that read it must be reported.
TEST(Range, UsesPreviousExactlyWhenTheResultCanDependOnIt) {
  const std::optional<Rule> none;
  struct Case {
    const char* name;
    std::optional<Rule> rule;
    bool uses;
  };
  const Case cases[] = {
      {"no rule", none, false},
      {"plain boundary", R("valid", 0, 100, {Cond("delta", "range", -1, 1)}, "boundary"), false},
      {"plain fixed", R("", 0, 100, {}, "fixed", -1), false},
      {"plain discard", R("", 0, 100, {}, "discard"), false},
      {"plain latest", R("", 0, 100, {}, "latest"), true},
      {"NaN bound is no bound", R("valid", 0, NAN, {Cond("delta", "range", -1, 1)}, "latest"),
       true},
      {"valid", R("valid", {}, {}, {Cond("number", "range", 0, 10)}, "fixed", -1), true},
      {"invalid", R("invalid", {}, {}, {Cond("rate", "greater", {}, {}, 5)}, "latest"), true},
      {"no method", R("", 0, {}, {}, "latest"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule && Compile(*c.rule).usesPrevious, c.uses) << c.name;
    if (c.uses) continue;
    for (const char* raw : {"-5", "0", "50", "120"}) {
      for (const char* prev : {"-3", "0", "60", "500"}) {
        EXPECT_EQ(Checked(c.rule, Prev(prev), D(raw)), Checked(c.rule, std::nullopt, D(raw)))
            << c.name << ": raw " << raw << ", previous " << prev;
      }
    }
  }
}

TEST(Range, ValidDeltaWithLatest) {
  const Rule rule = R("valid", {}, {}, {Cond("delta", "less", {}, {}, 10)}, "latest");
  Check("delta less 10", rule,
        {
            {nullptr, "5", Res(5, {}, true)},  // skipped: invalid, published unchanged
            {"5", "12", Res(12, {}, true)},
            {"12", "30", Res(12, {}, true)},  // rose by 18
            {"12", "22", Res(12, {}, true)},  // by exactly 10: not less
            {"12", "-100", Res(-100, {}, true)},
        });
}

TEST(Range, ValidRateWithBoundary) {
  const Rule rule = R("valid", {}, {}, {Cond("rate", "range", -10, 10, {}, true)}, "boundary");
  Check("rate -10..10", rule,
        {
            {"100", "150", Res(110, {}, true)},
            {"100", "80", Res(90, {}, true)},
            {"100", "105", Res(105, {}, true)},
            {"100", "110", Res(110, {}, true)},
            {nullptr, "150", Res(150, {}, true)},  // no previous: the value itself
            {"0", "150", Res(150, {}, true)},      // previous 0: no rate, not an infinite one
            {"3", "4", Res(3.3, {}, true)},        // 3 * 1.1, exactly
        });
}

TEST(Range, ValidNoMatchSavesTheFailingValue) {
  Rule rule = R("valid", {}, {}, {Cond("number", "range", 0, 100)}, "discard", {}, "save");
  Check("discard", rule,
        {{nullptr, "999", Res({}, 999, true)}, {nullptr, "50", Res(50, {}, true)}});
  rule.Active = "fixed";
  rule.FixedValue = -1;
  Check("fixed", rule, {{nullptr, "999", Res(-1, 999, true)}});
  rule.FixedValue.reset();
  Check("fixed without value", rule, {{nullptr, "999", Res({}, 999, true)}});
  rule.Active = "latest";
  Check("latest", rule, {{"7", "999", Res(7, 999, true)}, {nullptr, "999", Res(999, 999, true)}});
  rule.Active = "other";
  rule.InvalidAction = "Save";
  Check("unknown action, not saved", rule, {{nullptr, "999", Res({}, {}, true)}});
}

TEST(Range, ValidFirstMatchingConditionWins) {
  const Rule rule = R("valid", {}, {},
                      {Cond("number", "range", 0, {}),        // missing bound: never matches
                       Cond("volume", "greater", {}, {}, 0),  // unknown mode: skipped
                       Cond("number", "above", {}, {}, 0),    // unknown condition
                       Cond("number", "greater", {}, {}),     // no value
                       Cond("number", "less", {}, {}, 0), Cond("number", "greater", {}, {}, 100)},
                      "discard");
  Check("any match", rule,
        {{nullptr, "-1", Res(-1, {}, true)},
         {nullptr, "101", Res(101, {}, true)},
         {nullptr, "50", Res({}, {}, true)}});
}

TEST(Range, BoundaryByTheDefaultCondition) {
  auto boundary = [](RangeCondition d) {
    d.DefaultCondition = true;
    // A condition that never matches, so the value always fails; only d is default.
    return R("valid", {}, {}, {Cond("number", "less", {}, {}, -1e9), d}, "boundary");
  };
  Check("number range", boundary(Cond("number", "range", 0, 10)),
        {{nullptr, "-3", Res(0, {}, true)}, {nullptr, "12", Res(10, {}, true)}});
  Check("number range with one bound", boundary(Cond("number", "range", 0, {})),
        {{nullptr, "-3", Res({}, {}, true)}});
  Check("number greater", boundary(Cond("number", "greater", {}, {}, 10)),
        {{nullptr, "3", Res(10, {}, true)}});
  Check("number less without value", boundary(Cond("number", "less", {}, {})),
        {{nullptr, "3", Res({}, {}, true)}});
  Check("delta range", boundary(Cond("delta", "range", -10, 10)),
        {{"100", "130", Res(110, {}, true)},
         {"100", "70", Res(90, {}, true)},
         {nullptr, "70", Res(70, {}, true)}});
  Check("delta greater", boundary(Cond("delta", "greater", {}, {}, 5)),
        {{"100", "101", Res(105, {}, true)}, {"0.1", "0.1", Res(5.1, {}, true)}});
  Check("delta less without value", boundary(Cond("delta", "less", {}, {})),
        {{"100", "101", Res({}, {}, true)}});
  Check("rate greater", boundary(Cond("rate", "greater", {}, {}, 20)),
        {{"50", "55", Res(60, {}, true)}, {"0", "55", Res(55, {}, true)}});
  Check("rate less", boundary(Cond("rate", "less", {}, {}, -33.3)),
        {{"0.3", "0.3", Res(0.2001, {}, true)}});
  Check("unknown mode", boundary(Cond("ratio", "range", 0, 10)), {{"1", "50", Res({}, {}, true)}});

  // No default condition: no value. Several: the last one counts.
  const Rule none = R("valid", {}, {}, {Cond("number", "range", 0, 10)}, "boundary");
  Check("no default", none, {{nullptr, "50", Res({}, {}, true)}});
  const Rule two =
      R("valid", {}, {},
        {Cond("number", "range", 0, 10, {}, true), Cond("number", "range", 0, 20, {}, true)},
        "boundary");
  Check("last default", two, {{nullptr, "50", Res(20, {}, true)}});
}

TEST(Range, InvalidMethodReportsTheLabel) {
  Rule rule = R("invalid", {}, {},
                {Cond("number", "greater", {}, {}, 1000, false, "over"),
                 Cond("number", "greater", {}, {}, 500, false, "high")},
                "fixed", 0, "save");
  Check("fixed", rule,
        {{nullptr, "1500", Res(0, 1500, true, "over")},
         {nullptr, "900", Res(0, 900, true, "high")},  // falls to the second condition
         {nullptr, "400", Res(400, {}, true)}});
  rule.Conditions.resize(1);
  rule.InvalidAction = "";
  Check("not saved", rule,
        {{nullptr, "1500", Res(0, {}, true, "over")}, {nullptr, "900", Res(900, {}, true)}});
  rule.Active = "latest";
  Check(
      "latest", rule,
      {{"12", "1500", Res(12, {}, true, "over")}, {nullptr, "1500", Res(1500, {}, true, "over")}});
  rule.Active = "boundary";  // no boundary for invalid values
  Check("boundary", rule, {{"12", "1500", Res({}, {}, true, "over")}});
  rule.Active = "discard";
  Check("discard", rule, {{"12", "1500", Res({}, {}, true, "over")}});
  Check("no conditions", R("invalid", {}, {}, {}, "discard"),
        {{nullptr, "1500", Res(1500, {}, true)}});
}

TEST(Range, RatesAreExactAndSkipAZeroPrevious) {
  // In doubles (0.13 - 0.1) / 0.1 * 100 is 30.000000000000004.
  const Rule rule =
      R("invalid", {}, {}, {Cond("rate", "greater", {}, {}, 30, false, "jump")}, "discard");
  Check("rate", rule,
        {{"0.1", "0.13", Res(0.13, {}, true)},
         {"0.1", "0.1300000001", Res({}, {}, true, "jump")},
         {"0", "1000", Res(1000, {}, true)},
         {nullptr, "1000", Res(1000, {}, true)}});
}

// The whole road of one value: typing, conditioning, then the message.
// Tags with equal rules share compiled rules; a tag that differs from a base in any one rule
// setting must get its own, or it would be conditioned by another tag's rules.
TEST(RulesOf, SharedOnlyByEqualRules) {
  Tag base = T(TagValue{0, 100, 4, 20}, 1, 2);
  base.Range = R("valid", std::nullopt, std::nullopt,
                 {Cond("number", "range", 0, 10, 5, true, "x")}, "fixed", 1, "save");
  Tag same = base;
  same.ID = "other";
  same.Name = "other";
  EXPECT_EQ(&RulesOf(base), &RulesOf(same));

  const std::vector<std::pair<const char*, std::function<void(Tag&)>>> changes = {
      {"tagValue min", [](Tag& t) { t.TagValue->MinValue = 1; }},
      {"tagValue max", [](Tag& t) { t.TagValue->MaxValue = 99; }},
      {"tagValue min raw", [](Tag& t) { t.TagValue->MinRaw = 5; }},
      {"tagValue max raw", [](Tag& t) { t.TagValue->MaxRaw = 21; }},
      {"no tagValue", [](Tag& t) { t.TagValue.reset(); }},
      {"fixed", [](Tag& t) { t.Fixed = 2; }},
      {"mod", [](Tag& t) { t.Mod = 3; }},
      {"method", [](Tag& t) { t.Range->Method = "invalid"; }},
      {"range min", [](Tag& t) { t.Range->MinValue = 0; }},
      {"range max", [](Tag& t) { t.Range->MaxValue = 0; }},
      {"active", [](Tag& t) { t.Range->Active = "latest"; }},
      {"fixed value", [](Tag& t) { t.Range->FixedValue = 2; }},
      {"invalid action", [](Tag& t) { t.Range->InvalidAction = ""; }},
      {"condition mode", [](Tag& t) { t.Range->Conditions[0].Mode = "delta"; }},
      {"condition kind", [](Tag& t) { t.Range->Conditions[0].Condition = "less"; }},
      {"condition min", [](Tag& t) { t.Range->Conditions[0].MinValue = 1; }},
      {"condition max", [](Tag& t) { t.Range->Conditions[0].MaxValue = 11; }},
      {"condition value", [](Tag& t) { t.Range->Conditions[0].Value = 6; }},
      {"condition default", [](Tag& t) { t.Range->Conditions[0].DefaultCondition = false; }},
      {"condition label", [](Tag& t) { t.Range->Conditions[0].InvalidType = "y"; }},
      {"one more condition",
       [](Tag& t) { t.Range->Conditions.push_back(Cond("rate", "less", 0, 0, 1)); }},
      {"no range", [](Tag& t) { t.Range.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    Tag changed = base;
    change(changed);
    EXPECT_NE(&RulesOf(base), &RulesOf(changed)) << name;
  }
}

// Devices' read runs meet a tag's first value on several threads at once.
TEST(RulesOf, FirstUseFromManyThreadsKeepsOneCopy) {
  for (int round = 0; round < 20; ++round) {
    Tag tag = T(TagValue{0, 100, 4, 20}, 2, 1.5 + round);
    std::vector<const Rules*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &RulesOf(tag); });
    }
    for (auto& t : threads) t.join();
    for (const Rules* r : seen) EXPECT_EQ(r, &RulesOf(tag));
    EXPECT_EQ(Value(RulesOf(tag), D("12")).String(), Value(Compile(tag), D("12")).String());
  }
}

TEST(Conditioning, PublishedPayload) {
  Tag tag = T({}, 1);
  tag.ID = "temp";
  tag.Range = R("", 0, 100, {}, "discard");
  auto raw = numberx::Classify(utils::Any(12.4999));
  ASSERT_TRUE(raw.ok());
  const Rules& rules = RulesOf(tag);
  const auto res = Validate(rules.range, std::nullopt, Value(rules, std::get<Decimal>(*raw)));
  ASSERT_TRUE(res.newValue);

  std::string out;
  utils::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String("d1");
  w.Key("cid");
  w.String("");
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.BeginObject();
  w.Key(tag.ID);
  w.Double(*res.newValue);
  w.EndObject();
  w.Key("time");
  w.Int(1700000000000);
  w.Key("fieldTypes");
  w.Null();
  w.EndObject();
  ASSERT_FALSE(w.Err());
  EXPECT_EQ(
      out,
      R"({"id":"d1","cid":"","source":"device","fields":{"temp":12.5},"time":1700000000000,"fieldTypes":null})");
}

}  // namespace
}  // namespace driver::convert
