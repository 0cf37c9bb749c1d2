#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/points/points.h"
#include "logger/logger.h"
#include "support/fake_mq.h"
#include "support/log_capture.h"
#include "utils/json/json.h"

namespace {

using driver::convert::Range;
using driver::convert::RangeCondition;
using driver::convert::Tag;
using driver::entity::Field;
using driver::entity::Point;
using testing::HasSubstr;
using Parts = std::vector<std::string>;

using testing_support::FakeMQ;

Tag T(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

// Fields refer to their tags: the tags of every test point are kept here, at fixed addresses.
Field F(Tag tag, std::optional<utils::Any> v) {
  static std::mutex mu;
  static std::deque<Tag> kept;
  std::lock_guard lk(mu);
  kept.push_back(std::move(tag));
  return Field{&kept.back(), std::move(v)};
}

Point P(std::vector<Field> fields, std::string table = "m1") {
  Point p;
  p.Table = std::move(table);
  p.ID = "d1";
  p.Fields = std::move(fields);
  p.UnixTime = 1700000000000;
  return p;
}

// The "fields" object of a payload, byte for byte.
std::string FieldsOf(const std::string& payload) {
  auto from = payload.find(R"("fields":)");
  auto to = payload.rfind(R"(,"time":)");
  if (from == std::string::npos || to == std::string::npos) return "malformed: " + payload;
  from += 9;
  return payload.substr(from, to - from);
}

class PointsTest : public testing::Test {
 protected:
  void SetUp() override {
    index_->tableOfDevice.Store("solo", "m9");
    index_->tablesOfDevice.Store("solo", {"m9"});
    index_->tableOfDevice.Store("shared", "m2");
    index_->tablesOfDevice.Store("shared", {"m1", "m2"});
  }
  std::string Log() const { return logs_.Text(); }
  // Writes one point and returns the published "fields" (or the error text).
  std::string Fields(Point p) {
    auto before = mq_->Messages().size();
    if (auto err = writer_.WritePoints(std::move(p))) return "error: " + err->Text();
    auto msgs = mq_->Messages();
    if (msgs.size() != before + 1) return "nothing published";
    return FieldsOf(msgs.back().payload);
  }

  testing_support::LogCapture logs_{logger::InfoLevel};
  std::shared_ptr<FakeMQ> mq_ = std::make_shared<FakeMQ>();
  std::shared_ptr<driver::TableIndex> index_ = std::make_shared<driver::TableIndex>();
  driver::PointWriter writer_{mq_, "p1", index_};
};

TEST_F(PointsTest, ExactPayloadAndTopic) {
  ASSERT_EQ(writer_.WritePoints(P({F(T("temp"), 12.5)})), std::nullopt);
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload, R"({"id":"d1","cid":"","source":"device","fields":{"temp":12.5},)"
                             R"("time":1700000000000,"fieldTypes":null})");
  EXPECT_EQ(msgs[0].topic, (Parts{"data", "p1", "m1", "d1"}));
  // The publish carries the call context: its module and the table as extra key.
  EXPECT_EQ(logger::FromModuleContext(msgs[0].ctx), "写数据点值");
  EXPECT_EQ(logger::FromExtraKeyContext(msgs[0].ctx), "m1");

  Point p = P({F(T("b"), 1), F(T("a"), "x<y&z>")});
  p.CID = "c7";
  p.FieldTypes = std::map<std::string, std::string>{{"b", "int"}, {"a", "string"}};
  ASSERT_EQ(writer_.WritePoints(p), std::nullopt);
  EXPECT_EQ(mq_->Messages().back().payload,
            R"({"id":"d1","cid":"c7","source":"device","fields":{"a":"x\u003cy\u0026z\u003e",)"
            R"("b":1},"time":1700000000000,"fieldTypes":{"a":"string","b":"int"}})");
}

TEST_F(PointsTest, TableResolutionAndPointErrors) {
  struct Case {
    std::string table, id;
    bool withField;
    std::string want;  // error text, or the published table
  };
  const Case cases[] = {
      {"", "shared", true, "error: 传入表id为空且在配置中找到多个表id"},
      {"m1", "shared", true, "m1"},
      {"", "solo", true, "m9"},
      {"", "unknown", true, "error: 传入表id为空且未在配置中找到"},
      {"", "", true, "error: 传入表id为空且未在配置中找到"},
      {"m1", "", true, "error: 记录id为空"},
      {"m1", "d1", false, "error: 采集数据有空值"},
  };
  for (const auto& c : cases) {
    Point p = P(c.withField ? std::vector<Field>{F(T("t"), 1)} : std::vector<Field>{}, c.table);
    p.ID = c.id;
    auto before = mq_->Messages().size();
    auto err = writer_.WritePoints(p);
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_TRUE(err.has_value()) << c.table << "/" << c.id;
      EXPECT_EQ("error: " + err->Text(), c.want);
      EXPECT_EQ(mq_->Messages().size(), before);
    } else {
      ASSERT_EQ(err, std::nullopt) << c.table << "/" << c.id;
      EXPECT_EQ(mq_->Messages().back().topic, (Parts{"data", "p1", c.want, c.id}));
    }
  }
  // Without any start configuration the first error is returned.
  driver::PointWriter bare(mq_, "p1", std::make_shared<driver::TableIndex>());
  Point p = P({F(T("t"), 1)}, "");
  EXPECT_EQ(bare.WritePoints(p)->Text(), "传入表id为空且未在配置中找到");
}

Range PlainRange(double lo, double hi, std::string active) {
  Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = std::move(active);
  return r;
}

TEST_F(PointsTest, FieldsByKindAndRule) {
  Tag fixed1 = T("t");
  fixed1.Fixed = 1;
  Tag discard = T("t");
  discard.Range = PlainRange(0, 100, "discard");
  Tag saveFixed = T("t");
  {
    Range r;
    r.Method = "valid";
    RangeCondition c;
    c.Mode = "number";
    c.Condition = "range";
    c.MinValue = 0;
    c.MaxValue = 100;
    r.Conditions = {c};
    r.Active = "fixed";
    r.FixedValue = -1;
    r.InvalidAction = "save";
    saveFixed.Range = r;
  }
  Tag huge = T("huge");
  huge.Mod = 10;  // 1e308 x 10 has no double
  Tag over = T("t");
  {
    Range r;
    r.Method = "invalid";
    RangeCondition c;
    c.Mode = "number";
    c.Condition = "greater";
    c.Value = 1000;
    c.InvalidType = "over";
    r.Conditions = {c};
    r.Active = "discard";
    over.Range = r;
  }
  auto withQuality = [](Field f, std::uint16_t q) {
    f.Quality = q;
    return f;
  };
  struct Case {
    std::string name;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"quality beside a number",
       {withQuality(F(fixed1, 2.04), 0x40)},
       R"({"t":2,"t__quality":64})"},
      {"quality beside a text",
       {withQuality(F(T("t"), "OK"), 0x1D4)},
       R"({"t":"OK","t__quality":468})"},
      {"rounded, no range", {F(fixed1, 23.456)}, R"({"t":23.5})"},
      {"plain range discards", {F(discard, 150), F(T("u"), 1)}, R"({"u":1})"},
      {"only field discarded", {F(discard, 150)}, "error: 数据点为空值"},
      {"save and fixed", {F(saveFixed, 999)}, R"({"t":-1,"t__invalid":999})"},
      {"invalid type", {F(over, 1500)}, R"({"t__invalid__type":"over"})"},
      {"text", {F(T("t"), "OK")}, R"({"t":"OK"})"},
      {"boolean", {F(T("t"), false)}, R"({"t":0})"},
      {"bytes", {F(T("t"), utils::Bytes{0x00, 0xFF})}, R"({"t":"hex__00ff"})"},
      {"uint64",
       {F(T("t"), std::numeric_limits<std::uint64_t>::max())},
       R"({"t":18446744073709551615})"},
      {"spaces kept", {F(T(" t "), 1)}, R"({" t ":1})"},
      {"blank id left out", {F(T("   "), 1), F(T("\xe3\x80\x80"), 2), F(T("u"), 3)}, R"({"u":3})"},
      {"absent value only", {F(T("t"), std::nullopt)}, "error: 数据点为空值"},
      {"later field wins", {F(T("t"), 1), F(T("t"), 2)}, R"({"t":2})"},
      {"map rejected", {F(T("t"), utils::AnyMap{{"k", 1}}), F(T("u"), 1)}, R"({"u":1})"},
      {"nan rejected", {F(T("t"), std::nan("")), F(T("u"), 1)}, R"({"u":1})"},
      {"overflow left out", {F(T("a"), 2), F(huge, 1e308), F(T("u"), 1)}, R"({"a":2,"u":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(P(c.fields)), c.want) << c.name;
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"资产数据点值为空,表:**m1**,资产:**d1**")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"资产数据点标识为空,表:**m1**,资产:**d1**")"));
  EXPECT_THAT(log,
              HasSubstr(R"("msg":"资产数据点转类型失败,表:**m1**,资产:**d1**,数据点:**t**,错误: )"
                        "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, "
                        "uint32, uint64, float32, float64, string, bool\""));
  EXPECT_THAT(log, HasSubstr(R"("module":"写数据点值")"));
  EXPECT_THAT(log, HasSubstr(R"(资产数据点转类型失败,表:**m1**,资产:**d1**,数据点:**huge**,错误: )"
                             "conditioned value is not finite: inf"));
}

// A tag without rules skips the decimal arithmetic: it must publish the same text as a tag whose
// rules go through it without changing the value (a multiplier of 1).
TEST_F(PointsTest, TagsWithoutRulesPublishWhatConditioningWould) {
  Tag times1 = T("t");
  times1.Mod = 1;
  const utils::Any values[] = {
      utils::Any(0.1 + 0.2),
      utils::Any(-0.0),
      utils::Any(1e300),
      utils::Any(5e-324),
      utils::Any(123.0),
      utils::Any(0.1f),
      utils::Any(std::int32_t{-7}),
      utils::Any(std::numeric_limits<std::int64_t>::max()),
      utils::Any(std::numeric_limits<std::uint64_t>::max()),
      utils::Any(std::int64_t{9007199254740993}),
  };
  for (const auto& v : values) {
    const std::string plain = Fields(P({F(T("t"), v)}));
    EXPECT_EQ(plain, Fields(P({F(times1, v)})));
    EXPECT_THAT(plain, testing::StartsWith(R"({"t":)"));
  }
}

// 64-bit integers went through a double and lost their last digits. An integer reading that
// conditioning leaves whole is published exactly; a fraction or a replacement value stays a
// double.
TEST_F(PointsTest, IntegersArePublishedExactly) {
  constexpr std::int64_t k2p53p1 = 9007199254740993;
  constexpr std::uint64_t kBig = 12345678901234567891u;
  Tag fixed0 = T("t");
  fixed0.Fixed = 0;
  Tag fixed1 = T("t");
  fixed1.Fixed = 1;
  Tag times1 = T("t");
  times1.Mod = 1;
  Tag inRange = T("t");
  inRange.Range = PlainRange(0, 2e19, "discard");
  Tag halve = T("t");
  halve.Mod = 0.5;
  Tag saveFixed = T("t");
  {
    Range r;
    r.Method = "valid";
    RangeCondition c;
    c.Mode = "number";
    c.Condition = "range";
    c.MinValue = 0;
    c.MaxValue = 100;
    r.Conditions = {c};
    r.Active = "fixed";
    r.FixedValue = -1;
    r.InvalidAction = "save";
    saveFixed.Range = r;
  }
  const struct {
    const char* name;
    Field field;
    const char* want;
  } cases[] = {
      {"int64, no rules", F(T("t"), k2p53p1), R"({"t":9007199254740993})"},
      {"uint64, no rules", F(T("t"), kBig), R"({"t":12345678901234567891})"},
      {"int64 minimum", F(T("t"), std::numeric_limits<std::int64_t>::min()),
       R"({"t":-9223372036854775808})"},
      {"rounded to whole places", F(fixed0, k2p53p1), R"({"t":9007199254740993})"},
      {"rounded to a place", F(fixed1, k2p53p1), R"({"t":9007199254740993})"},
      {"times one", F(times1, kBig), R"({"t":12345678901234567891})"},
      {"inside a plain range", F(inRange, kBig), R"({"t":12345678901234567891})"},
      {"a half", F(halve, std::int64_t{3}), R"({"t":1.5})"},
      {"int32", F(T("t"), std::int32_t{-7}), R"({"t":-7})"},
      {"replaced, the failing value kept", F(saveFixed, k2p53p1),
       R"({"t":-1,"t__invalid":9007199254740993})"},
      {"a double stays a double", F(fixed0, 9007199254740993.0), R"({"t":9007199254740992})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(P({c.field})), c.want) << c.name;
  }
}

// Keys that share their first bytes, are shorter than 8 bytes or carry bytes above 0x7F come
// out in plain bytewise order.
TEST_F(PointsTest, KeysInBytewiseOrder) {
  const std::vector<std::string> ids = {"Channel1.Device1.Tag10",
                                        "Channel1.Device1.Tag1",
                                        "Channel1.Device1.Tag1__x",
                                        "Channel1",
                                        "Channel1.",
                                        "\xc3\xa9t\xc3\xa9",
                                        "z",
                                        "Z",
                                        "Channel",
                                        "\xe6\xb8\xa9\xe5\xba\xa6",
                                        "Channel1.Device1.Tag09"};
  std::vector<Field> fields;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    fields.push_back(F(T(ids[i]), static_cast<std::int64_t>(i)));
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string want = "{";
  for (const auto& id : sorted) {
    const auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
    if (want.size() > 1) want += ',';
    want += '"' + id + "\":" + std::to_string(at);
  }
  want += '}';
  EXPECT_EQ(Fields(P(fields)), want);
}

// Keys come out in bytewise order with the later of equal keys winning, and the cost stays
// close to linear: a 50,000-tag device took seconds when keys were sorted by insertion.
TEST_F(PointsTest, LargeDeviceInKeyOrder) {
  constexpr int kTags = 50000;
  std::vector<Field> fields;
  fields.reserve(kTags + 4);
  for (int i = 0; i < kTags; ++i) {
    const int n = (i * 7919) % kTags;  // a permutation, far from sorted
    fields.push_back(F(T("t" + std::to_string(n)), n));
  }
  for (const char* odd : {"_", "Z", "\xc3\xa9", "t7"}) fields.push_back(F(T(odd), -1));
  // Processor time, so that a busy machine does not count; generous for sanitizer builds,
  // while sorting by insertion takes longer even optimised.
  const std::clock_t start = std::clock();
  const std::string got = Fields(P(std::move(fields)));
  const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_LT(took, 5.0);

  // {"k":v,...} with plain keys and integer values, in the order written.
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(got.substr(1, got.size() - 2));
  for (std::string part; std::getline(in, part, ',');) {
    const auto colon = part.rfind(':');
    entries.emplace_back(part.substr(1, colon - 2), part.substr(colon + 1));
  }
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kTags + 3)) << got.substr(0, 200);
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_EQ(entries.front().first, "Z");
  EXPECT_EQ(entries.back().first, "\xc3\xa9");
  const auto at = [&](const std::string& key) {
    for (const auto& [k, v] : entries)
      if (k == key) return v;
    return std::string("missing");
  };
  EXPECT_EQ(at("t7"), "-1");  // the later field of the same key
  EXPECT_EQ(at("t8"), "8");
}

// A device's messages reuse its key order and each tag's compiled rules: a message whose keys
// or rules differ from the one before must come out as a first message would.
TEST_F(PointsTest, ChangedFieldsOrRulesBetweenMessagesAreNotServedStale) {
  Tag a = T("a"), b = T("b"), c = T("c");
  Tag bFixed = b;
  bFixed.Fixed = 0;
  Tag bScaled = b;
  bScaled.Mod = 10;
  Tag bLow = b;
  bLow.Range = Range{"", 0, 1, {}, "boundary", std::nullopt, ""};
  // The same tags in one place, so that a rule change reuses the tag's address.
  std::deque<Tag> slots(3);
  const auto field = [&](std::size_t slot, const Tag& rules, utils::Any v) {
    slots[slot] = rules;
    return Field{&slots[slot], std::move(v)};
  };
  struct Step {
    const char* name;
    std::function<std::vector<Field>()> fields;
  };
  const std::vector<Step> steps = {
      {"first",
       [&] {
         return std::vector{field(0, b, 2.5), field(1, a, 1)};
       }},
      {"same keys",
       [&] {
         return std::vector{field(0, b, 3.5), field(1, a, 2)};
       }},
      {"key added",
       [&] {
         return std::vector{field(0, b, 3.5), field(1, a, 2), field(2, c, 3)};
       }},
      {"key dropped",
       [&] {
         return std::vector{field(0, b, 4.5), field(2, c, 3)};
       }},
      {"key renamed",
       [&] {
         return std::vector{field(0, b, 4.5), field(2, a, 3)};
       }},
      {"same count, other order",
       [&] {
         return std::vector{field(2, a, 3), field(0, b, 4.5)};
       }},
      {"repeated key",
       [&] {
         return std::vector{field(0, b, 1), field(1, a, 2), field(2, b, 3)};
       }},
      {"quality key",
       [&] {
         Field q = field(1, a, 2);
         q.Quality = 0;
         return std::vector{field(0, b, 1), q};
       }},
      {"rounding added",
       [&] {
         return std::vector{field(0, bFixed, 4.5), field(1, a, 2)};
       }},
      {"multiplier instead",
       [&] {
         return std::vector{field(0, bScaled, 4.5), field(1, a, 2)};
       }},
      {"range instead",
       [&] {
         return std::vector{field(0, bLow, 4.5), field(1, a, 2)};
       }},
      {"rules removed",
       [&] {
         return std::vector{field(0, b, 4.5), field(1, a, 2)};
       }},
  };
  for (const Step& step : steps) {
    std::vector<Field> fields = step.fields();
    // The same fields on a fresh writer with fresh tags, which have seen nothing before.
    std::vector<Tag> copies(slots.begin(), slots.end());
    std::vector<Field> freshFields = fields;
    for (Field& f : freshFields) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (f.Tag == &slots[i]) f.Tag = &copies[i];
      }
    }
    auto freshMq = std::make_shared<FakeMQ>();
    driver::PointWriter fresh(freshMq, "p1", index_);
    ASSERT_EQ(fresh.WritePoints(P(freshFields)), std::nullopt) << step.name;
    const std::string want = FieldsOf(freshMq->Messages().at(0).payload);
    EXPECT_EQ(Fields(P(fields)), want) << step.name;
  }
}

TEST_F(PointsTest, LastValueRecord) {
  Tag fixed1 = T("t");
  fixed1.Fixed = 1;
  ASSERT_EQ(Fields(P({F(fixed1, 23.456)})), R"({"t":23.5})");
  EXPECT_FALSE(writer_.LastValue("m1", "d1", "t"));  // no range: not saved

  // Valid while rising by less than 10; otherwise the last saved value is published.
  Tag delta = T("d");
  Range r;
  r.Method = "valid";
  RangeCondition c;
  c.Mode = "delta";
  c.Condition = "less";
  c.Value = 10;
  r.Conditions = {c};
  r.Active = "latest";
  delta.Range = r;
  EXPECT_EQ(Fields(P({F(delta, 50)})), R"({"d":50})");
  EXPECT_EQ(Fields(P({F(delta, 55)})), R"({"d":55})");
  EXPECT_EQ(Fields(P({F(delta, 80)})), R"({"d":55})");
  EXPECT_EQ(writer_.LastValue("m1", "d1", "d"), 55.0);

  // A failed publish is returned unchanged; what was recorded stays.
  mq_->FailWith(utils::Error("broker down"));
  auto err = writer_.WritePoints(P({F(delta, 60)}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "broker down");
  EXPECT_EQ(writer_.LastValue("m1", "d1", "d"), 60.0);
  // A drop of a full outbox (dropNewest) is its to count and log once per episode: the read run
  // that called must not log it again for every message.
  mq_->FailWith(utils::Error::Wrap("MQTT ", utils::Error(mq::kDroppedWhenFull)));
  EXPECT_EQ(writer_.WritePoints(P({F(delta, 61)})), std::nullopt);
}

// Each tag reads its own record whatever order, subset or repetition a device's fields come
// in from one message to the next.
TEST_F(PointsTest, LastValuesFollowTheTagsNotTheFieldOrder) {
  auto holdsWithin10 = [](std::string id) {
    Tag t = T(std::move(id));
    Range r;
    r.Method = "valid";
    RangeCondition c;
    c.Mode = "delta";
    c.Condition = "less";
    c.Value = 10;
    r.Conditions = {c};
    r.Active = "latest";
    t.Range = r;
    return t;
  };
  const Tag a = holdsWithin10("a"), b = holdsWithin10("b"), c = holdsWithin10("c");
  const struct {
    std::vector<Field> fields;
    const char* want;
  } steps[] = {
      {{F(a, 1), F(b, 100), F(c, 1000)}, R"({"a":1,"b":100,"c":1000})"},
      {{F(c, 1005), F(a, 50), F(b, 105)}, R"({"a":1,"b":105,"c":1005})"},
      {{F(b, 200)}, R"({"b":105})"},
      {{F(a, 5), F(c, 1001), F(c, 2000)}, R"({"a":5,"c":1001})"},
      {{F(a, 8), F(b, 110), F(c, 1003)}, R"({"a":8,"b":110,"c":1003})"},
  };
  for (const auto& step : steps) EXPECT_EQ(Fields(P(step.fields)), step.want);
  EXPECT_EQ(writer_.LastValue("m1", "d1", "c"), 1003.0);
}

// A plain range with "latest" publishes the last value it published in range; before any it
// publishes nothing.
TEST_F(PointsTest, PlainRangeWithLatestHoldsTheLastPublishedValue) {
  Tag level = T("l");
  level.Range = PlainRange(0, 100, "latest");
  const struct {
    double in;
    const char* want;  // fields published; empty: nothing
  } steps[] = {
      {150, ""},  // out of range, nothing before it
      {40, R"({"l":40})"}, {150, R"({"l":40})"}, {-5, R"({"l":40})"},
      {60, R"({"l":60})"}, {101, R"({"l":60})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.in);
    if (*step.want == '\0') {
      EXPECT_TRUE(writer_.WritePoints(P({F(level, step.in)})).has_value());
    } else {
      EXPECT_EQ(Fields(P({F(level, step.in)})), step.want);
    }
  }
  EXPECT_EQ(writer_.LastValue("m1", "d1", "l"), 60.0);
}

// Records are kept apart by table, device and tag, even when the ids contain "__".
TEST_F(PointsTest, LastValueRecordsOfDevicesStayApart) {
  Tag latest = T("b__c");
  Range r;
  r.Method = "valid";
  RangeCondition c;
  c.Mode = "number";
  c.Condition = "less";
  c.Value = 100;
  r.Conditions = {c};
  r.Active = "latest";
  latest.Range = r;
  Tag other = latest;
  other.ID = "c";
  Point first = P({F(latest, 7)});
  first.ID = "a";
  ASSERT_EQ(Fields(first), R"({"b__c":7})");
  Point second = P({F(other, 500)});
  second.ID = "a__b";
  EXPECT_EQ(Fields(second), R"({"c":500})");  // no previous value of its own
  Point third = P({F(latest, 9)}, "m2");
  third.ID = "a";
  EXPECT_EQ(Fields(third), R"({"b__c":9})");
  EXPECT_EQ(writer_.LastValue("m1", "a", "b__c"), 7.0);
  EXPECT_EQ(writer_.LastValue("m2", "a", "b__c"), 9.0);
  EXPECT_EQ(writer_.LastValue("m1", "a__b", "c"), 500.0);
}

TEST_F(PointsTest, TimeZeroMeansNow) {
  Point p = P({F(T("t"), 1)});
  p.UnixTime = 0;
  auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = ms();
  ASSERT_EQ(writer_.WritePoints(p), std::nullopt);
  auto after = ms();
  auto j = utils::json::Parse(mq_->Messages().back().payload);
  ASSERT_TRUE(j.ok());
  auto t = (*j)["time"].get<std::int64_t>();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(PointsTest, DebugLineOnlyWhenDebugIsOn) {
  ASSERT_EQ(writer_.WritePoints(P({F(T("t"), 1)})), std::nullopt);
  EXPECT_THAT(Log(), testing::Not(HasSubstr("保存数据")));
  logger::SetLevel(logger::DebugLevel);
  ASSERT_EQ(writer_.WritePoints(P({F(T("t"), 2)})), std::nullopt);
  EXPECT_THAT(Log(), HasSubstr(R"(保存数据,{\"id\":\"d1\")"));
}

TEST_F(PointsTest, ConcurrentWritersKeepTheirOwnPayloads) {
  constexpr int kThreads = 8;
  constexpr int kPoints = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPoints; ++i) {
        Point p = P({F(T("v" + std::to_string(t)), t * 1000 + i), F(T("w"), i)});
        p.ID = "dev" + std::to_string(t);
        EXPECT_EQ(writer_.WritePoints(p), std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kThreads * kPoints));
  std::map<std::string, int> next;
  for (const auto& m : msgs) {
    const std::string& dev = m.topic[3];
    int t = std::stoi(dev.substr(3));
    int i = next[dev]++;
    EXPECT_EQ(FieldsOf(m.payload), "{\"v" + std::to_string(t) +
                                       "\":" + std::to_string(t * 1000 + i) +
                                       ",\"w\":" + std::to_string(i) + "}");
  }
}

TEST_F(PointsTest, DriverLogRecords) {
  writer_.PublishLog("info", "m1", "d1", utils::Any("disk full"));
  writer_.PublishLog("error", "m1", "d1", utils::AnyMap{{"z", 1}, {"a", "x"}});
  writer_.PublishLog("debug", "", "", utils::Any(1.5));
  writer_.PublishLog("warn", "m1", "d1", utils::Any(std::numeric_limits<double>::infinity()));
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 3u);  // the unencodable one is dropped
  const std::string timeRe = R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"\})";
  EXPECT_EQ(msgs[0].topic, (Parts{"logs", "p1", "info", "m1", "d1"}));
  EXPECT_THAT(msgs[0].payload, testing::MatchesRegex(R"(\{"message":"disk full",)" + timeRe));
  EXPECT_EQ(msgs[1].topic, (Parts{"logs", "p1", "error", "m1", "d1"}));
  EXPECT_THAT(msgs[1].payload, testing::MatchesRegex(R"(\{"message":\{"a":"x","z":1\},)" + timeRe));
  EXPECT_EQ(msgs[2].topic, (Parts{"logs", "p1", "debug", "", ""}));

  // The record carries the host's local time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_THAT(msgs[0].payload, HasSubstr(std::string("\"time\":\"") + day));

  // A publish failure is not the caller's concern; it is logged.
  mq_->FailWith(utils::Error("broker down"));
  writer_.PublishLog("info", "m1", "d1", utils::Any("x"));
  EXPECT_THAT(Log(), HasSubstr("driver log record not published: broker down"));
}

}  // namespace
