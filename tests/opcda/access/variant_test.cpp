#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "opcda/access/item_time.h"
#include "opcda/access/variant.h"

namespace {

using opcda::access::FromAny;
using opcda::access::ToAny;
using opcda::access::Variant;
using opcda::access::VarType;

utils::DateTime At(std::int64_t unixMs) {
  return utils::DateTime{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(unixMs))};
}

TEST(VariantToAny, EveryKindConvertsAsTheDriverExpects) {
  const struct {
    Variant in;
    utils::Any want;
  } cases[] = {
      {{VarType::I1, std::int64_t{-5}}, std::int8_t{-5}},
      {{VarType::UI1, std::uint64_t{200}}, std::uint8_t{200}},
      {{VarType::I2, std::int64_t{-1234}}, std::int16_t{-1234}},
      {{VarType::UI2, std::uint64_t{60000}}, std::uint16_t{60000}},
      {{VarType::I4, std::int64_t{-123456}}, std::int32_t{-123456}},
      {{VarType::Int, std::int64_t{7}}, std::int32_t{7}},
      {{VarType::UI4, std::uint64_t{4000000000}}, std::uint32_t{4000000000}},
      {{VarType::UInt, std::uint64_t{7}}, std::uint32_t{7}},
      {{VarType::I8, std::int64_t{-9000000000}}, std::int64_t{-9000000000}},
      {{VarType::UI8, std::numeric_limits<std::uint64_t>::max()},
       std::numeric_limits<std::uint64_t>::max()},
      {{VarType::R4, 3.25}, 3.25f},
      {{VarType::R8, 21.5}, 21.5},
      {{VarType::Bool, true}, true},
      {{VarType::Bool, std::int64_t{-1}}, true},  // VARIANT_BOOL true
      {{VarType::Bool, std::int64_t{0}}, false},
      {{VarType::Bstr, std::string("Pump 1")}, std::string("Pump 1")},
      {{VarType::Date, 45413.5}, At(1714564800000)},  // 2024-05-01 12:00 UTC
      {{VarType::Empty, {}}, nullptr},
      {{VarType::Null, {}}, nullptr},
      {{VarType::Error, std::int64_t{0x80004005}}, nullptr},
      {{VarType::Cy, 12.5}, nullptr},
      {{VarType::Decimal, 12.5}, nullptr},
      {{static_cast<VarType>(0x2000 | 5), 1.0}, nullptr},  // an array of doubles
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToAny(c.in), c.want) << opcda::access::VarTypeName(c.in.vt);
  }
}

TEST(VariantFromAny, WritableKindsAndRefusedOnes) {
  const struct {
    utils::Any in;
    Variant want;
  } ok[] = {
      {std::string("on"), {VarType::Bstr, std::string("on")}},
      {42.5, {VarType::R8, 42.5}},
      {true, {VarType::Bool, true}},
      {nullptr, {VarType::Null, {}}},
      {std::int32_t{-3}, {VarType::I4, std::int64_t{-3}}},
      {std::uint16_t{3}, {VarType::UI2, std::uint64_t{3}}},
      {1.5f, {VarType::R4, 1.5}},
  };
  for (const auto& c : ok) {
    auto v = FromAny(c.in);
    ASSERT_TRUE(v.ok()) << utils::ToText(c.in);
    EXPECT_EQ(*v, c.want) << utils::ToText(c.in);
  }
  const utils::Any refused[] = {utils::Any(utils::AnyMap{{"a", 1.0}}),
                                utils::Any(utils::AnyList{1.0}), utils::Any(utils::Bytes{1, 2})};
  for (const auto& v : refused) {
    auto r = FromAny(v);
    ASSERT_FALSE(r.ok()) << utils::ToText(v);
    EXPECT_NE(r.error().Text().find("cannot write"), std::string::npos);
  }
}

TEST(VariantDates, OleDatesRoundTripAroundTheEpoch) {
  const struct {
    double ole;
    std::int64_t unixMs;
  } cases[] = {
      {0.0, -2209161600000},                   // 1899-12-30 00:00
      {-1.25, -2209161600000 - 18 * 3600000},  // 1899-12-29 06:00: fraction counts forward
      {-2.0, -2209161600000 - 2 * 86400000},
      {25569.0, 0},  // 1970-01-01
      {45413.75, 1714564800000 + 6 * 3600000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opcda::access::OleDateToDateTime(c.ole), At(c.unixMs)) << c.ole;
    EXPECT_DOUBLE_EQ(opcda::access::DateTimeToOleDate(At(c.unixMs)), c.ole) << c.ole;
  }
}

TEST(ItemTimes, AZeroFileTimeIsNoTime) {
  using opcda::access::FileTimeToItemTime;
  using opcda::access::OleDateToItemTime;
  EXPECT_FALSE(FileTimeToItemTime(0).has_value());
  EXPECT_EQ(FileTimeToItemTime(116444736000000000ULL), At(0));  // 1970-01-01
  EXPECT_EQ(FileTimeToItemTime(133590384000000000ULL), At(1714564800000));
  EXPECT_FALSE(FileTimeToItemTime(~std::uint64_t{0}).has_value());  // past what we can hold
  // Through the automation wrapper the zero FILETIME is 1601-01-01 as an OLE date.
  EXPECT_FALSE(OleDateToItemTime(-109205.0).has_value());
  EXPECT_FALSE(OleDateToItemTime(0.0).has_value());
  EXPECT_EQ(OleDateToItemTime(45413.5), At(1714564800000));
}

}  // namespace
