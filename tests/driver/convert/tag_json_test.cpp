#include "driver/convert/tag_json.h"

#include <gtest/gtest.h>

namespace driver::convert {
namespace {

TEST(BindTag, ReadsEveryKeyIgnoringCaseAndUnknownKeys) {
  auto doc = utils::json::Parse(R"({
    "id": " temp ", "Name": "温度", "TAGVALUE": {"minValue": 0, "maxValue": 100, "minRaw": 4,
    "maxRaw": 20, "extra": true}, "fixed": 2, "mod": 0.5, "unknown": [1, 2],
    "range": {"method": "valid", "minValue": null, "active": "boundary", "fixedValue": -1,
      "invalidAction": "save", "conditions": [
        {"mode": "rate", "condition": "range", "minValue": -10, "maxValue": 10,
         "defaultCondition": true, "invalidType": "jump"},
        null,
        {"mode": "number", "condition": "greater", "value": 1e3}]}})");
  ASSERT_TRUE(doc.ok());
  Tag tag;
  ASSERT_FALSE(BindTag(*doc, tag));
  EXPECT_EQ(tag.ID, " temp ");
  EXPECT_EQ(tag.Name, "温度");
  ASSERT_TRUE(tag.TagValue);
  EXPECT_EQ(tag.TagValue->MinValue, 0);
  EXPECT_EQ(tag.TagValue->MaxValue, 100);
  EXPECT_EQ(tag.TagValue->MinRaw, 4);
  EXPECT_EQ(tag.TagValue->MaxRaw, 20);
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.Mod, 0.5);
  ASSERT_TRUE(tag.Range);
  const auto& r = *tag.Range;
  EXPECT_EQ(r.Method, "valid");
  EXPECT_FALSE(r.MinValue);
  EXPECT_FALSE(r.MaxValue);
  EXPECT_EQ(r.Active, "boundary");
  EXPECT_EQ(r.FixedValue, -1);
  EXPECT_EQ(r.InvalidAction, "save");
  ASSERT_EQ(r.Conditions.size(), 3u);
  EXPECT_EQ(r.Conditions[0].Mode, "rate");
  EXPECT_EQ(r.Conditions[0].Condition, "range");
  EXPECT_EQ(r.Conditions[0].MinValue, -10);
  EXPECT_EQ(r.Conditions[0].MaxValue, 10);
  EXPECT_FALSE(r.Conditions[0].Value);
  EXPECT_TRUE(r.Conditions[0].DefaultCondition);
  EXPECT_EQ(r.Conditions[0].InvalidType, "jump");
  EXPECT_EQ(r.Conditions[1].Mode, "");
  EXPECT_EQ(r.Conditions[2].Value, 1000);
  EXPECT_FALSE(r.Conditions[2].DefaultCondition);
}

TEST(BindTag, AbsentAndNullRulesStayUnset) {
  Tag tag;
  ASSERT_FALSE(BindTag(*utils::json::Parse(R"({"id":"t","tagValue":null,"fixed":null})"), tag));
  EXPECT_EQ(tag.ID, "t");
  EXPECT_FALSE(tag.TagValue);
  EXPECT_FALSE(tag.Fixed);
  EXPECT_FALSE(tag.Mod);
  EXPECT_FALSE(tag.Range);
}

TEST(BindTag, WrongKindsNameTheKeyPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"fixed":1.5})", R"(json: cannot unmarshal number into field "fixed" of type int32)"},
      {R"({"fixed":3000000000})",
       R"(json: cannot unmarshal number into field "fixed" of type int32)"},
      {R"({"tagValue":[]})",
       R"(json: cannot unmarshal array into field "tagValue" of type TagValue)"},
      {R"({"tagValue":{"maxRaw":"20"}})",
       R"(json: cannot unmarshal string into field "tagValue.maxRaw" of type float64)"},
      {R"({"range":{"active":1}})",
       R"(json: cannot unmarshal number into field "range.active" of type string)"},
      {R"({"range":{"conditions":{}}})",
       R"(json: cannot unmarshal object into field "range.conditions" of type []RangeCondition)"},
      {R"({"range":{"conditions":[1]}})",
       R"(json: cannot unmarshal number into field "range.conditions" of type RangeCondition)"},
      {R"({"range":{"conditions":[{"defaultCondition":"yes"}]}})",
       R"(json: cannot unmarshal string into field "range.conditions.defaultCondition" of type bool)"},
      {R"([])", R"(json: cannot unmarshal array into field "" of type Tag)"},
  };
  for (const auto& [in, want] : cases) {
    Tag tag;
    auto st = BindTag(*utils::json::Parse(in), tag);
    ASSERT_TRUE(st) << in;
    EXPECT_EQ(st->Text(), want);
  }
}

}  // namespace
}  // namespace driver::convert
