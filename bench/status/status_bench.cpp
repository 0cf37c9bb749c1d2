// What the metrics cost the data path: point writing to a no-op broker client with the status
// listener off (counters only) and on (per-device record), and the hook on its own; and what a
// scrape costs: gathering the figures of many devices and writing the exposition.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/points/point_stats.h"
#include "driver/points/points.h"
#include "status/report.h"
#include "status_sources.h"
#include "support/fake_mq.h"

namespace {

driver::entity::Point MakePoint(const std::vector<driver::convert::Tag>& tags, std::int64_t n) {
  driver::entity::Point p;
  p.Table = "model1";
  p.ID = "device0001";
  p.UnixTime = 1700000000000 + n;
  p.Fields.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    p.Fields.push_back({&tags[i], utils::Any(10.0 + static_cast<double>(i) + (n % 97) * 0.137)});
  }
  return p;
}

// 20 plain tags, every run a new value.
void WritePoints(benchmark::State& state, bool detailed) {
  driver::ProcessPointStats().detailed = detailed;
  std::vector<driver::convert::Tag> tags(20);
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i].ID = "Tag" + std::to_string(i);
  driver::PointWriter w(
      std::make_shared<testing_support::FakeMQ>(testing_support::FakeMQ::Keep::Totals), "p1",
      std::make_shared<driver::TableIndex>());
  std::int64_t n = 0;
  for (auto _ : state) {
    if (w.WritePoints(MakePoint(tags, n++))) state.SkipWithError("write failed");
  }
  driver::ProcessPointStats().detailed = false;
}

void BM_WritePointsListenerOff(benchmark::State& s) { WritePoints(s, false); }
void BM_WritePointsListenerOn(benchmark::State& s) { WritePoints(s, true); }

void BM_HookListenerOff(benchmark::State& state) {
  driver::PointStats r;
  const std::string payload(600, 'x');
  for (auto _ : state) r.Published("model1", "device0001", 20, 1, payload, true);
  benchmark::DoNotOptimize(r.published.Get());
}

void BM_HookListenerOn(benchmark::State& state) {
  driver::PointStats r;
  r.detailed = true;
  const std::string payload(600, 'x');
  for (auto _ : state) r.Published("model1", "device0001", 20, 1, payload, true);
  benchmark::DoNotOptimize(r.published.Get());
}

// One /metrics scrape with this many configured devices that have published.
void BM_ScrapeMetrics(benchmark::State& state) {
  driver::PointStats points;
  points.detailed = true;
  std::vector<driver::ConfiguredDevice> devices;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    devices.push_back({"model1", "device" + std::to_string(i), std::chrono::seconds(1)});
  }
  points.ConfigureDevices(devices);
  const std::string payload(600, 'x');
  for (const auto& d : devices) points.Published(d.table, d.id, 20, 1, payload, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    status::Figures f;
    status_sources::CollectPoints(points, f, false);
    bytes = status::Exposition(f, std::nullopt).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_WritePointsListenerOff);
BENCHMARK(BM_WritePointsListenerOn);
BENCHMARK(BM_HookListenerOff);
BENCHMARK(BM_HookListenerOn);
BENCHMARK(BM_ScrapeMetrics)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
