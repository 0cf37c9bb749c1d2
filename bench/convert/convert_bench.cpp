// Conditioning cost per value by a tag's compiled rules, as point writing conditions, and heap
// allocations per value (global operator new is counted in this binary). Baselines do the same
// steps in plain doubles.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "driver/convert/convert.h"
#include "utils/numberx/value.h"

// The replaced operators pair malloc with free themselves; g++ cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<std::uint64_t> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using driver::convert::Decimal;
using driver::convert::RangeCondition;
using driver::convert::Tag;
using driver::convert::TagValue;
using Rule = driver::convert::Range;
using driver::convert::Rules;

// Raw readings of a 4..20 mA loop with a few out-of-range ones: full-precision doubles
// (arg 0, mostly 16-17 digits) or readings with three decimals (arg 1).
std::vector<utils::Any> Readings(const benchmark::State& state) {
  std::vector<utils::Any> v;
  for (int i = 0; i < 1024; ++i) {
    const double x = 3.0 + (i % 997) * 0.01873;
    v.emplace_back(state.range(0) == 0 ? x : std::round(x * 1000) / 1000);
  }
  return v;
}

Tag TypicalTag() {
  Tag t;
  t.ID = "temp";
  t.TagValue = TagValue{0, 100, 4, 20};
  t.Fixed = 2;
  t.Range = Rule{"", 0, 95, {}, "boundary", std::nullopt, ""};
  return t;
}

Tag RateTag() {
  Tag t;
  t.ID = "flow";
  t.Fixed = 3;
  t.Range = Rule{"valid",      std::nullopt,
                 std::nullopt, {RangeCondition{"rate", "range", -10, 10, std::nullopt, true, ""}},
                 "boundary",   std::nullopt,
                 "save"};
  return t;
}

void Report(benchmark::State& state, std::uint64_t allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/value"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// What point writing does for one numeric field without a previous value.
void BM_TypicalTag(benchmark::State& state) {
  const auto values = Readings(state);
  const Tag tag = TypicalTag();
  const Rules& rules = driver::convert::RulesOf(tag);
  std::size_t i = 0;
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto raw = numberx::Classify(values[i++ & 1023]);
    const Decimal v = driver::convert::Value(rules, std::get<Decimal>(*raw));
    auto r = driver::convert::Validate(rules.range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
  Report(state, gAllocs.load() - before);
}
BENCHMARK(BM_TypicalTag)->Arg(0)->Arg(1);

// The same with the previous value taken from the last-value record and a rate condition.
void BM_RateTag(benchmark::State& state) {
  const auto values = Readings(state);
  const Tag tag = RateTag();
  const Rules& rules = driver::convert::RulesOf(tag);
  double last = 10;
  std::size_t i = 0;
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto raw = numberx::Classify(values[i++ & 1023]);
    const Decimal v = driver::convert::Value(rules, std::get<Decimal>(*raw));
    auto r = driver::convert::Validate(rules.range, Decimal::FromDouble(last), v);
    if (r.newValue && r.isSave) last = *r.newValue;
    benchmark::DoNotOptimize(r);
  }
  Report(state, gAllocs.load() - before);
}
BENCHMARK(BM_RateTag)->Arg(0)->Arg(1);

// Coefficients beyond 64 bits (uint64 max scaled): the slow path, for comparison.
void BM_WideCoefficient(benchmark::State& state) {
  Tag tag = TypicalTag();
  tag.TagValue = TagValue{0, 100, 0, 18446744073709551615.0};
  tag.Range.reset();
  const Rules& rules = driver::convert::RulesOf(tag);
  const utils::Any raw(std::uint64_t{18446744073709551615ULL});
  const std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto d = numberx::Classify(raw);
    const Decimal v = driver::convert::Value(rules, std::get<Decimal>(*d));
    auto r = driver::convert::Validate(rules.range, std::nullopt, v);
    benchmark::DoNotOptimize(r);
  }
  Report(state, gAllocs.load() - before);
}
BENCHMARK(BM_WideCoefficient);

// Baseline: the typical tag's steps in doubles (inexact; only a yardstick).
void BM_TypicalTagDoubles(benchmark::State& state) {
  const auto values = Readings(state);
  std::size_t i = 0;
  for (auto _ : state) {
    double x = *values[i++ & 1023].As<double>();
    x = std::clamp(x, 4.0, 20.0);
    x = (x - 4) / 16 * 100;
    x = std::round(x * 100) / 100;
    x = std::clamp(x, 0.0, 95.0);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypicalTagDoubles)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
