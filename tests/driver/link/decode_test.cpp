// What the link reads out of the platform's requests itself: the start configuration's few
// framework keys, proxied HTTP headers, and the GrpcResult envelope it writes back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/link/platform_client_internal.h"

namespace {

using driver::DecodeHeaders;
using driver::DecodeInstance;
using driver::EncodeResult;

TEST(DecodeInstance, ReadsTheFrameworkKeysAndIgnoresTheRest) {
  auto inst = DecodeInstance(R"({"ID":"i1","debug":true,"groupid":"g1","extra":{"x":1},
    "tables":[{"id":"m1","devices":[{"id":"d1","tags":[]},{"id":"d2"}]},{"id":"m2","devices":null},
              {"id":"m3"}]})");
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->ID, "i1");
  EXPECT_EQ(inst->Debug, std::optional<bool>(true));
  EXPECT_EQ(inst->GroupId, "g1");
  ASSERT_EQ(inst->Tables.size(), 3u);
  EXPECT_EQ(inst->Tables[0].ID, "m1");
  ASSERT_EQ(inst->Tables[0].Devices.size(), 2u);
  EXPECT_EQ(inst->Tables[0].Devices[1].ID, "d2");
  EXPECT_TRUE(inst->Tables[1].Devices.empty());
}

TEST(DecodeInstance, AbsentDebugStaysAbsentAndNullDocumentIsEmpty) {
  auto inst = DecodeInstance(R"({"id":"x"})");
  ASSERT_TRUE(inst);
  EXPECT_FALSE(inst->Debug.has_value());
  auto null = DecodeInstance("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->Tables.empty());
}

TEST(DecodeInstance, FailsWithTheDecodersMessage) {
  struct Case {
    const char* doc;
    const char* text;  // empty: any message
  };
  const Case cases[] = {
      {"not json", ""},
      {"", ""},
      {"[1]", "json: cannot unmarshal array into value of type Instance"},
      {R"({"debug":"yes"})", "json: cannot unmarshal string into field \"debug\" of type bool"},
      {R"({"groupId":5})", "json: cannot unmarshal number into field \"groupId\" of type string"},
      {R"({"tables":{}})", "json: cannot unmarshal object into field \"tables\" of type []Table"},
      {R"({"tables":[{"devices":[{"id":1}]}]})",
       "json: cannot unmarshal number into field \"id\" of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto inst = DecodeInstance(c.doc);
    ASSERT_FALSE(inst);
    EXPECT_FALSE(inst.error().Text().empty());
    if (*c.text) {
      EXPECT_EQ(inst.error().Text(), c.text);
    }
  }
}

TEST(DecodeHeaders, ObjectOfStringListsEmptyOrNullMeansNone) {
  auto h = DecodeHeaders(R"({"Accept":["a","b"],"X-Empty":[],"X-Null":null})");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (driver::entity::Header{{"Accept", {"a", "b"}}, {"X-Empty", {}}, {"X-Null", {}}}));
  EXPECT_TRUE(DecodeHeaders("")->empty());
  EXPECT_TRUE(DecodeHeaders("null")->empty());
  for (const char* bad : {"nope", "[1]", R"({"a":"b"})", R"({"a":[1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeHeaders(bad));
  }
}

TEST(EncodeResult, ThreeKeysInOrderAndEmptyWhenNotEncodable) {
  driver::entity::GrpcResult ok;
  EXPECT_EQ(EncodeResult(ok), R"({"code":200,"error":"","result":null})");
  driver::entity::GrpcResult value;
  value.Result = utils::Any(utils::AnyMap{{"b", utils::Any(1.5)}, {"a", utils::Any("<x>")}});
  EXPECT_EQ(EncodeResult(value),
            R"({"code":200,"error":"","result":{"a":"\u003cx\u003e","b":1.5}})");
  driver::entity::GrpcResult failed;
  failed.Code = 400;
  failed.Error = "失败";
  EXPECT_EQ(EncodeResult(failed), R"({"code":400,"error":"失败","result":null})");
  driver::entity::GrpcResult nan;
  nan.Result = utils::Any(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(EncodeResult(nan), "");
}

}  // namespace
