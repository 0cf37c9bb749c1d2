// What the metrics cost the data path: point writing to a no-op broker client with the status
// listener off (counters only) and on (per-device record), and the hook on its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/point_stats.h"
#include "driver/points.h"

namespace {

class NoopMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Status Consume(const utils::Context&, const std::vector<std::string>&, int,
                        mq::Handler) override {
    return {};
  }
  utils::Status Publish(const utils::Context&, const std::vector<std::string>&,
                        std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  utils::Status UnSubscription(const utils::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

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
  driver::PointWriter w(std::make_shared<NoopMQ>(), "p1", std::make_shared<driver::TableIndex>());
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

BENCHMARK(BM_WritePointsListenerOff);
BENCHMARK(BM_WritePointsListenerOn);
BENCHMARK(BM_HookListenerOff);
BENCHMARK(BM_HookListenerOn);

}  // namespace

BENCHMARK_MAIN();
