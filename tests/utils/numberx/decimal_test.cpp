#include "utils/numberx/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace numberx {

void PrintTo(const Decimal& d, std::ostream* os) { *os << d.String(); }

namespace {

Decimal D(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(Decimal, FromDoubleAndFloatTakeTheShortestForm) {
  const std::pair<double, std::string> doubles[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.0, "123"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {-0.0, "0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [in, want] : doubles) {
    auto d = Decimal::FromDouble(in);
    ASSERT_TRUE(d) << want;
    EXPECT_EQ(d->String(), want);
  }
  EXPECT_EQ(Decimal::FromFloat(0.1f)->String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat(16777217.0f)->String(), "16777216");
  EXPECT_EQ(Decimal::FromFloat(3.4028235e38f)->String(), "340282350000000000000000000000000000000");
  EXPECT_EQ(Decimal::FromFloat(-1.17549435e-38f)->String(),
            "-0.000000000000000000000000000000000000011754944");
  EXPECT_FALSE(Decimal::FromDouble(std::nan("")));
  EXPECT_FALSE(Decimal::FromDouble(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::infinity()));
}

TEST(Decimal, IntegersOfEveryWidthAtFullValue) {
  const Decimal umax(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(umax.String(), "18446744073709551615");
  EXPECT_FALSE(umax.IsSmall());
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::int16_t{-5}).String(), "-5");
  EXPECT_EQ(Decimal(std::uint8_t{255}).String(), "255");
  EXPECT_TRUE(Decimal(std::uint64_t{9223372036854775807ULL}).IsSmall());
}

TEST(Decimal, ParseAndString) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"-0.000", "0"},
      {"12.50", "12.5"},
      {"+7", "7"},
      {".5", "0.5"},
      {"1e-7", "0.0000001"},
      {"-1.5E3", "-1500"},
      {"00012", "12"},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(D(in).String(), want) << in;
  for (const char* bad : {"", "-", "e5", "1.2.3", "1e", "1x", "1e99999999999"}) {
    EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  }
}

struct ArithCase {
  const char* a;
  const char* b;
  const char* sum;
  const char* diff;
  const char* product;
};

TEST(Decimal, AddSubMulAreExactAcrossTheSixtyFourBitBoundary) {
  const ArithCase cases[] = {
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},
      {"12", "-4", "8", "16", "-48"},
      {"1.005", "1000", "1001.005", "-998.995", "1005"},
      {"9223372036854775807", "1", "9223372036854775808", "9223372036854775806",
       "9223372036854775807"},
      {"-9223372036854775808", "-1", "-9223372036854775809", "-9223372036854775807",
       "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615", "36893488147419103230", "0",
       "340282366920938463426481119284349108225"},
      {"1e30", "1e-30", "1000000000000000000000000000000.000000000000000000000000000001",
       "999999999999999999999999999999.999999999999999999999999999999", "1"},
  };
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    EXPECT_EQ((a + b).String(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ((a - b).String(), c.diff) << c.a << " - " << c.b;
    EXPECT_EQ((a * b).String(), c.product) << c.a << " * " << c.b;
  }
  // Results that fit 64 bits again come back inline.
  const Decimal big = D("9223372036854775807") + Decimal(1);
  EXPECT_FALSE(big.IsSmall());
  EXPECT_TRUE((big - Decimal(1)).IsSmall());
}

TEST(Decimal, DivisionKeepsSixteenPlacesRoundedHalfAwayFromZero) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"8", "16", "0.5"},
      {"50", "100", "0.5"},
      {"0.00000000000000005", "1", "0.0000000000000001"},
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"0.00000000000000004", "1", "0"},
      {"1e20", "1e-5", "10000000000000000000000000"},
      {"18446744073709551615", "7", "2635249153387078802.1428571428571429"},
      {"1", "18446744073709551615", "0.0000000000000000"},
      {"0", "5", "0"},
  };
  for (const auto& [a, b, want] : cases) {
    auto q = D(a).Div(D(b));
    ASSERT_TRUE(q) << a << "/" << b;
    EXPECT_EQ(q->String(), std::string(want) == "0.0000000000000000" ? "0" : want) << a << "/" << b;
  }
  EXPECT_FALSE(Decimal(1).Div(Decimal()));
  EXPECT_EQ(Decimal(1).Div(Decimal(3))->Exponent(), -16);
}

TEST(Decimal, RoundHalvesAwayFromZero) {
  const std::tuple<const char*, std::int32_t, const char*> cases[] = {
      {"3.14159", 2, "3.14"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"15", -1, "20"},
      {"-15", -1, "-20"},
      {"14.9", -1, "10"},
      {"4", -1, "0"},
      {"5", -1, "10"},
      {"0.5", -1, "0"},
      {"12.345", 1, "12.3"},
      {"12.35", 1, "12.4"},
      {"-12.35", 1, "-12.4"},
      {"123", 5, "123"},
      {"949", -2, "900"},
      {"950", -2, "1000"},
      {"18446744073709551615", -1, "18446744073709551620"},
      {"-9223372036854775808", -18, "-9000000000000000000"},
      {"123456789012345678901234567890.55", 1, "123456789012345678901234567890.6"},
      {"7", std::numeric_limits<std::int32_t>::min(), "0"},
      {"7.25", std::numeric_limits<std::int32_t>::max(), "7.25"},
  };
  for (const auto& [in, places, want] : cases) {
    EXPECT_EQ(D(in).Round(places).String(), want) << in << " @" << places;
  }
}

TEST(Decimal, ComparesByValue) {
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_EQ(Decimal(100), Decimal(1, 2));
  EXPECT_LT(D("-1"), Decimal());
  EXPECT_LT(Decimal(), D("0.0000001"));
  EXPECT_GT(D("1e300"), D("9e299"));
  EXPECT_LT(D("-1e300"), D("-9e299"));
  EXPECT_LT(D("1e-300"), D("1e-299"));
  EXPECT_GT(Decimal(std::numeric_limits<std::uint64_t>::max()), D("18446744073709551614.9"));
  EXPECT_LT(D("9223372036854775807"), D("9223372036854775807.0000000001"));
  // Inline coefficients at different exponents, where scaling would overflow.
  EXPECT_LT(D("12.364999999999998"), D("12.365"));
  EXPECT_GT(D("-4"), D("-4.000000000000000001"));
  EXPECT_EQ(D("-4"), D("-4.000000000000000000"));
  EXPECT_GT(D("9223372036854775807e1"), D("9223372036854775807"));
  EXPECT_LT(D("-1e25"), D("-9223372036854775808"));
  EXPECT_GT(D("1e19"), D("9999999999999999999e-1"));
}

TEST(Decimal, ToDoubleIsTheNearestDouble) {
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},
      {"12.5", 12.5},
      {"-0.3333333333333333", -0.3333333333333333},
      {"18446744073709551615", 18446744073709551616.0},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"1e-320", 1e-320},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(D(in).ToDouble(), want) << in;
  EXPECT_TRUE(std::signbit(D("-1e-400").ToDouble()));
}

// The shortest form has the digits std::to_chars finds (in scientific notation: the plain
// notation would spell out every digit of a large integral double); it reads back as the same
// double.
TEST(Decimal, FromDoubleMatchesTheShortestFormAndReadsBack) {
  auto check = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const auto want = Decimal::Parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    const auto got = Decimal::FromDouble(v);
    ASSERT_TRUE(got && want);
    ASSERT_EQ(*got, *want) << std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))
                           << " got " << got->String();
    ASSERT_EQ(got->ToDouble(), v) << got->String();
  };
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) check(v);
  }
  std::uniform_int_distribution<std::int64_t> mant(-999999999999999, 999999999999999);
  std::uniform_int_distribution<int> places(0, 22);
  for (int i = 0; i < 50000; ++i) {
    // Short decimals, the common case: up to 15 digits at every scale the fast path covers.
    const std::int64_t m = mant(rng) / (std::int64_t{1} << (i % 40));
    check(static_cast<double>(m) / std::pow(10.0, places(rng)));
    check(3.0 + (i % 997) * 0.01873);
  }
  for (double v : {1e-7, 9.999999999999999e-8, 1e15 - 0.125, 999999999999999.9, 0.1 + 0.2,
                   123456789012345.6, 1.00000000000001, 2.2250738585072014e-308}) {
    check(v);
    check(-v);
  }
}

}  // namespace
}  // namespace numberx
