// Inputs found by fuzzing that once crashed or misbehaved; each goes through the function the
// fuzz target drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "opcda/access/sim/sim_file.h"
#include "utils/any.h"
#include "utils/json/json.h"

namespace {

utils::Any TimeAt(std::int64_t ns) {
  return utils::Any(utils::DateTime{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns))});
}

// The day of a time near the ends of the nanosecond range was converted back to nanoseconds,
// which overflowed (undefined behaviour, wrong digits).
TEST(FuzzRegress, TimesAtTheEndsOfTheRangeEncode) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), R"("1677-09-21T00:12:43.145224192Z")"},
      {std::numeric_limits<std::int64_t>::max(), R"("2262-04-11T23:47:16.854775807Z")"},
      {-1, R"("1969-12-31T23:59:59.999999999Z")"},
      {-86'400'000'000'000, R"("1969-12-31T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    auto text = utils::json::Encode(TimeAt(c.ns));
    ASSERT_TRUE(text.ok()) << c.ns << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.ns;
    EXPECT_TRUE(utils::json::Parse(*text).ok()) << c.ns;
  }
}

// A date the nanosecond clock cannot hold overflowed while the simulation file was read.
TEST(FuzzRegress, SimFileDatesOutsideTheClockRangeAreRejected) {
  for (const char* date :
       {"0412-03-04T00:00:00Z", "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z"}) {
    const std::string yaml = std::string(
                                 "servers:\n  - progId: S.1\n    items:\n      - {id: D, "
                                 "type: VT_DATE, value: \"") +
                             date + "\"}\n";
    auto f = opcda::access::sim::ParseSimFile(yaml, "f.yaml");
    EXPECT_FALSE(f.ok()) << date;
  }
  auto ok = opcda::access::sim::ParseSimFile(
      "servers:\n  - progId: S.1\n    items:\n      - {id: D, type: VT_DATE, value: "
      "\"2262-04-11T23:47:15Z\"}\n",
      "f.yaml");
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
}

}  // namespace
