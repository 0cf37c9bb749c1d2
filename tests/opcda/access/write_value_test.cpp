#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "opcda/access/error_text.h"
#include "opcda/access/write_value.h"

namespace {

using opcda::access::ConvertForWrite;
using opcda::access::Variant;
using opcda::access::VarType;

TEST(ConvertForWrite, ConvertsExactlyToTheItemsType) {
  const struct {
    utils::Any in;
    VarType to;
    Variant want;
  } cases[] = {
      {true, VarType::I4, {VarType::I4, std::int64_t{1}}},  // not VARIANT_BOOL's -1
      {false, VarType::UI1, {VarType::UI1, std::uint64_t{0}}},
      {42.0, VarType::I2, {VarType::I2, std::int64_t{42}}},
      {-128.0, VarType::I1, {VarType::I1, std::int64_t{-128}}},
      {255.0, VarType::UI1, {VarType::UI1, std::uint64_t{255}}},
      {std::string(" 17 "), VarType::UI4, {VarType::UI4, std::uint64_t{17}}},
      {std::string("2.0"), VarType::I4, {VarType::I4, std::int64_t{2}}},
      {std::numeric_limits<std::int64_t>::min(),
       VarType::I8,
       {VarType::I8, std::numeric_limits<std::int64_t>::min()}},
      {std::numeric_limits<std::uint64_t>::max(),
       VarType::UI8,
       {VarType::UI8, std::numeric_limits<std::uint64_t>::max()}},
      {std::string("18446744073709551615"),
       VarType::UI8,
       {VarType::UI8, std::numeric_limits<std::uint64_t>::max()}},
      {std::int32_t{7}, VarType::R8, {VarType::R8, 7.0}},
      {0.1, VarType::R4, {VarType::R4, static_cast<double>(0.1f)}},  // nearest float
      {true, VarType::R8, {VarType::R8, 1.0}},
      {std::string("-2.5e3"), VarType::R8, {VarType::R8, -2500.0}},
      {std::int64_t{16777216}, VarType::R4, {VarType::R4, 16777216.0}},
      {1.0, VarType::Bool, {VarType::Bool, true}},
      {std::string("FALSE"), VarType::Bool, {VarType::Bool, false}},
      {std::string("1"), VarType::Bool, {VarType::Bool, true}},
      {12.5, VarType::Bstr, {VarType::Bstr, std::string("12.5")}},
      {true, VarType::Bstr, {VarType::Bstr, std::string("true")}},
      {std::string("2024-05-01 12:00"),
       VarType::Date,
       {VarType::Bstr, std::string("2024-05-01 12:00")}},  // the server reads its own dates
      // Type unknown or not one we convert to: as FromAny.
      {1.5, VarType::Empty, {VarType::R8, 1.5}},
      {true, VarType::Cy, {VarType::Bool, true}},
      {nullptr, VarType::Empty, {VarType::Null, {}}},
      {nullptr, VarType::I4, {VarType::Null, {}}},  // null has no type of its own
  };
  for (const auto& c : cases) {
    auto got = ConvertForWrite(c.in, c.to);
    ASSERT_TRUE(got.ok()) << utils::ToText(c.in) << " to " << opcda::access::VarTypeName(c.to)
                          << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << utils::ToText(c.in) << " to " << opcda::access::VarTypeName(c.to);
  }
}

TEST(ConvertForWrite, RefusesWhatDoesNotConvertExactlyAndSaysWhy) {
  const struct {
    utils::Any in;
    VarType to;
    std::string why;
  } cases[] = {
      {1.5, VarType::I4, "cannot write 1.5 to an item of type VT_I4: not a whole number"},
      {256.0, VarType::UI1, "cannot write 256 to an item of type VT_UI1: out of range (0 to 255)"},
      {-1.0, VarType::UI4, "out of range (0 to 4294967295)"},
      {std::int64_t{-129}, VarType::I1, "out of range (-128 to 127)"},
      {std::int64_t{-1}, VarType::UI8, "out of range"},
      {9223372036854775808.0, VarType::I8, "out of range"},  // 2^63
      {std::string("12abc"), VarType::I2,
       "cannot write \"12abc\" to an item of type VT_I2: not a number"},
      {std::string("0.5"), VarType::UI2, "not a whole number"},
      {1e39, VarType::R4, "out of range"},
      {std::int64_t{16777217}, VarType::R4, "cannot hold this integer exactly"},
      {std::int64_t{9007199254740993}, VarType::R8, "cannot hold this integer exactly"},
      {2.0, VarType::Bool, "only 1 and 0 are booleans"},
      {std::string("yes"), VarType::Bool, "not true, false, 1 or 0"},
      {3.0, VarType::Date, "not a date-time"},
      {utils::Any(utils::AnyList{1.0}), VarType::I4, "cannot write an array"},
  };
  for (const auto& c : cases) {
    auto got = ConvertForWrite(c.in, c.to);
    ASSERT_FALSE(got.ok()) << utils::ToText(c.in) << " to " << opcda::access::VarTypeName(c.to);
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << got.error().Text();
  }
}

TEST(ErrorText, TheServersTextComesFirstThenOursThenTheSystemsAndTheCodeStays) {
  using opcda::access::CodeLookup;
  using opcda::access::ErrorText;
  const CodeLookup server = [](std::uint32_t code) -> std::string {
    if (code == 0xC0040007) return "Unknown item 'X'.\r\n";
    if (code == 0x80000001) throw 1;  // a lookup that throws counts as none
    return "";
  };
  const CodeLookup system = [](std::uint32_t code) -> std::string {
    return code == 0x80004005 ? "Unspecified error" : "";
  };
  EXPECT_EQ(ErrorText(0xC0040007, server, system), "0xC0040007 Unknown item 'X'");
  EXPECT_EQ(ErrorText(0xC0040006, server, system),
            "0xC0040006 The item's access rights do not allow the operation");
  EXPECT_EQ(ErrorText(0x80004005, server, system), "0x80004005 Unspecified error");
  EXPECT_EQ(ErrorText(0x80000001, server, system), "0x80000001 unknown error");
  EXPECT_EQ(ErrorText(0xC0040007, nullptr, nullptr),
            "0xC0040007 The item ID is not defined in the server address space");
}

}  // namespace
