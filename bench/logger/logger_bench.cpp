// Cost of asking the default logger whether to log, and of a debug record that is not written,
// from one and from two threads: every component does this on its hot paths.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace {

// Debug off, as in production.
const bool kConfigured = [] {
  logger::Config cfg;
  cfg.Level = logger::InfoLevel;
  return !logger::InitLogger(cfg);
}();

void BM_DefaultEnabledDebug(benchmark::State& state) {
  if (!kConfigured) state.SkipWithError("the logger could not be configured");
  for (auto _ : state) {
    benchmark::DoNotOptimize(logger::Default()->Enabled(logger::Level::Debug));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultEnabledDebug)->Threads(1)->Threads(2)->UseRealTime();

void BM_DebugfOff(benchmark::State& state) {
  if (!kConfigured) state.SkipWithError("the logger could not be configured");
  int i = 0;
  for (auto _ : state) {
    logger::Debugf("value {} of {}", i++, 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugfOff)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
