#include "utils/numberx/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace numberx {
namespace {

using utils::Any;

TEST(Classify, NumbersBecomeDecimals) {
  const std::pair<Any, const char*> cases[] = {
      {Any(std::int16_t{-5}), "-5"},
      {Any(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Any(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Any(std::uint8_t{200}), "200"},
      {Any(0.1), "0.1"},
      {Any(0.1f), "0.1"},
      {Any(-1e-7), "-0.0000001"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Classify(in);
    ASSERT_TRUE(r.ok()) << want;
    ASSERT_TRUE(std::holds_alternative<Decimal>(*r)) << want;
    EXPECT_EQ(std::get<Decimal>(*r).String(), want);
  }
}

TEST(Classify, OtherKindsArePublishedAsTheyAre) {
  const std::pair<Any, Any> cases[] = {
      {Any(utils::Bytes{}), Any("hex__")},
      {Any(utils::Bytes{0x01, 0xAB}), Any("hex__01ab")},
      {Any(utils::Bytes{0x00, 0xFF}), Any("hex__00ff")},
      {Any("12.5"), Any("12.5")},
      {Any("OK"), Any("OK")},
      {Any(true), Any(1.0)},
      {Any(false), Any(0.0)},
  };
  for (const auto& [in, want] : cases) {
    auto r = Classify(in);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(std::holds_alternative<Any>(*r));
    EXPECT_EQ(std::get<Any>(*r), want) << utils::ToText(want);
  }
}

TEST(Classify, UnsupportedKindsAndNonFiniteNumbersFail) {
  const std::pair<Any, std::string> cases[] = {
      {Any(utils::AnyMap{{"a", 1.0}}), std::string(kUnsupportedType)},
      {Any(utils::AnyList{Any(1.0)}), std::string(kUnsupportedType)},
      {Any(), std::string(kUnsupportedType)},
      {Any(utils::DateTime{}), std::string(kUnsupportedType)},
      {Any(std::nan("")), "数据点值无法转为十进制数: NaN"},
      {Any(std::numeric_limits<float>::infinity()), "数据点值无法转为十进制数: +Inf"},
      {Any(-std::numeric_limits<double>::infinity()), "数据点值无法转为十进制数: -Inf"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Classify(in);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(kUnsupportedType,
            "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
            "float32, float64, string, bool");
}

TEST(GetValueByType, TextAsIsBooleansAndNumbersAsDoubles) {
  EXPECT_EQ(*GetValueByType("", Any("12.5")), Any("12.5"));
  EXPECT_EQ(*GetValueByType("", Any(true)), Any(1.0));
  EXPECT_EQ(*GetValueByType("", Any(std::int32_t{-7})), Any(-7.0));
  EXPECT_EQ(*GetValueByType("", Any(0.1f)), Any(static_cast<double>(0.1f)));
  EXPECT_EQ(GetValueByType("", Any(utils::Bytes{1})).error().Text(), kUnsupportedType);
}

TEST(GetFloat, NearestDoubleOfEveryKind) {
  EXPECT_EQ(GetFloat(Any(std::numeric_limits<std::uint64_t>::max())), 18446744073709551616.0);
  EXPECT_EQ(GetFloat(Any(std::int64_t{9007199254740993})), 9007199254740992.0);
  EXPECT_EQ(GetFloat(Any(std::uint32_t{4294967295u})), 4294967295.0);
  EXPECT_EQ(GetFloat(Any(0.1f)), static_cast<double>(0.1f));
  EXPECT_EQ(GetFloat(Any(0.1)), 0.1);
  EXPECT_EQ(GetFloat(Any(true)), 1.0);
  EXPECT_EQ(GetFloat(Any(false)), 0.0);
}

}  // namespace
}  // namespace numberx
