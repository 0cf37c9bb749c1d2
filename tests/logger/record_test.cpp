#include "logger/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "logger/tz_guard.h"

using namespace std::chrono;
using logger::detail::Form;
using logger::detail::SysClock;

namespace {

// Builds an instant on 2 January 2024 in UTC. The sum counts in nanoseconds, and a clock with a
// coarser tick takes it only through an explicit cast.
SysClock::time_point At(int h, int m, int s, nanoseconds frac) {
  return time_point_cast<SysClock::duration>(sys_days{2024y / 1 / 2} + hours{h} + minutes{m} +
                                             seconds{s} + frac);
}

std::string Nano(SysClock::time_point t) {
  std::string s;
  logger::detail::AppendTimeNano(s, t);
  return s;
}
std::string Millis(SysClock::time_point t) {
  std::string s;
  logger::detail::AppendTimeMillis(s, t);
  return s;
}

}  // namespace

TEST(RecordTime, FractionOffsetAndZone) {
  struct Case {
    const char* tz;
    nanoseconds frac;
    const char* nano;
    const char* millis;
  };
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC and 07:04:05 prints as
  // 15:04:05+08:00. The nano form drops trailing zeros, and the point too when nothing is left.
  // The millis form keeps three digits and cuts off the rest: 999999ns gives .000, not .001.
  const Case cases[] = {
      {"CST-8", 123456789ns, "2024-01-02T15:04:05.123456789+08:00",
       "2024-01-02T15:04:05.123+08:00"},
      {"CST-8", 100000000ns, "2024-01-02T15:04:05.1+08:00", "2024-01-02T15:04:05.100+08:00"},
      {"CST-8", 0ns, "2024-01-02T15:04:05+08:00", "2024-01-02T15:04:05.000+08:00"},
      {"CST-8", 999999ns, "2024-01-02T15:04:05.000999999+08:00", "2024-01-02T15:04:05.000+08:00"},
      {"UTC0", 5000ns, "2024-01-02T07:04:05.000005Z", "2024-01-02T07:04:05.000Z"},
      {"EST5", 0ns, "2024-01-02T02:04:05-05:00", "2024-01-02T02:04:05.000-05:00"},
      {"IST-5:30", 0ns, "2024-01-02T12:34:05+05:30", "2024-01-02T12:34:05.000+05:30"},
  };
  for (const Case& c : cases) {
    // Lives for one row, so the former zone is back before the next row sets its own.
    TzGuard tz(c.tz);
    auto t = At(7, 4, 5, c.frac);
    EXPECT_EQ(Nano(t), c.nano) << c.tz;
    EXPECT_EQ(Millis(t), c.millis) << c.tz;
  }
  TzGuard tz("CST-8");
  std::string pre;
  // This form has no fraction or offset, and 999ms is dropped rather than rounded up to second 06.
  logger::detail::AppendTimePreInit(pre, At(7, 4, 5, 999ms));
  EXPECT_EQ(pre, "2024/01/02 15:04:05");
}

TEST(RecordText, TextQuoting) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Quotes appear only where the bare value would be unclear: when it is empty or has a space, an
  // equals sign, a quote, or a control, invisible or invalid character. A lone backslash needs
  // none and stays single. An invalid byte keeps its value as \xff, unlike in JSON.
  const Case cases[] = {
      {"plain", "plain"},
      {"启动驱动", "启动驱动"},
      {"a\\b", "a\\b"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
      {"中 文", R"("中 文")"},
  };
  for (const Case& c : cases) {
    std::string s;
    logger::detail::AppendTextString(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(RecordText, FieldValues) {
  // Must outlive the loop below, because the time field is turned into text there.
  TzGuard tz("CST-8");
  utils::AnyMap m{{"b", 2}, {"a", "x"}};
  utils::DateTime dt{time_point_cast<nanoseconds>(At(7, 4, 5, 500ms))};
  struct Case {
    logger::Field f;
    const char* json;
    const char* text;
  };
  // A field brings its own separator, a comma in JSON and a space in text. NaN is quoted in JSON,
  // which has no such number. The map is filled with b first yet prints a first. The time has the
  // trimmed fraction .5 in JSON and the fixed .500 in text.
  const Case cases[] = {
      {{"s", "中文 text"}, R"(,"s":"中文 text")", R"( s="中文 text")"},
      {{"i", std::int32_t{-3}}, R"(,"i":-3)", " i=-3"},
      {{"u", std::numeric_limits<std::uint64_t>::max()},
       R"(,"u":18446744073709551615)",
       " u=18446744073709551615"},
      {{"d", 0.1}, R"(,"d":0.1)", " d=0.1"},
      {{"d", 100.0}, R"(,"d":100)", " d=100"},
      {{"f", 0.1f}, R"(,"f":0.1)", " f=0.1"},
      {{"nan", std::numeric_limits<double>::quiet_NaN()}, R"(,"nan":"NaN")", " nan=NaN"},
      {{"b", true}, R"(,"b":true)", " b=true"},
      {{"n", nullptr}, R"(,"n":null)", " n=<nil>"},
      {{"m", m}, R"(,"m":{"a":"x","b":2})", R"( m="map[a:x b:2]")"},
      {{"l", utils::AnyList{1, "a b"}}, R"(,"l":[1,"a b"])", R"( l="[1 a b]")"},
      {{"t", dt}, R"(,"t":"2024-01-02T15:04:05.5+08:00")", " t=2024-01-02T15:04:05.500+08:00"},
      {{"key with space", 1}, R"(,"key with space":1)", R"( "key with space"=1)"},
  };
  for (const Case& c : cases) {
    std::string j, t, p;
    logger::detail::AppendField(j, Form::Json, c.f);
    logger::detail::AppendField(t, Form::Text, c.f);
    logger::detail::AppendField(p, Form::PreInit, c.f);
    EXPECT_EQ(j, c.json) << c.f.key;
    EXPECT_EQ(t, c.text) << c.f.key;
    // Both text forms must write fields alike.
    EXPECT_EQ(p, t) << c.f.key;
  }
}
