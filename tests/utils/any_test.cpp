/*
 * Pins down how utils::Any keeps the kind and width of what it is built from, compares nested
 * lists and maps by content, and turns values into text with ToText.
 */
#include "utils/any.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using utils::Any;

TEST(Any, KindsAndWidths) {
  EXPECT_TRUE(Any().IsNull());
  EXPECT_TRUE(Any(std::int16_t{-5}).IsSigned());
  EXPECT_EQ(Any(std::int16_t{-5}).SignedValue(), -5);
  // 2^64-1 does not fit a signed 64-bit integer, so a value stored as signed would show here.
  Any big(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(big.IsInteger());
  EXPECT_FALSE(big.IsSigned());
  EXPECT_EQ(big.UnsignedValue(), 18446744073709551615ULL);
  EXPECT_TRUE(Any(1.5F).IsFloat());
  EXPECT_FALSE(Any(true).IsInteger());
  EXPECT_TRUE(Any("text").IsString());
}

TEST(Any, DeepEqualityOfListsAndMaps) {
  Any a(utils::AnyList{1.0, "x", utils::AnyMap{{"k", true}}});
  Any b(utils::AnyList{1.0, "x", utils::AnyMap{{"k", true}}});
  Any c(utils::AnyList{1.0, "x", utils::AnyMap{{"k", false}}});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(Any(1.0) == Any(1.0F));  // kinds differ
}

TEST(Any, PlainTextForms) {
  struct Case {
    Any v;
    std::string want;
  } cases[] = {
      {Any(), "<nil>"},
      {Any(12.5), "12.5"},
      {Any(100.0), "100"},
      {Any(0.1F), "0.1"},
      {Any(std::int8_t{-3}), "-3"},
      {Any(std::uint8_t{200}), "200"},
      {Any(true), "true"},
      {Any("abc"), "abc"},
      {Any(utils::AnyList{1.0, "a"}), "[1 a]"},
      {Any(utils::AnyMap{{"b", 2.0}, {"a", 1.0}}), "map[a:1 b:2]"},
  };
  // 0.1F must print as a float: widened to double it would show extra digits. The map is given as
  // b, a and must print sorted by key.
  for (const auto& c : cases) EXPECT_EQ(utils::ToText(c.v), c.want);
}
