#include "status/figures.h"

#include <mutex>

#include "conn/mq/connection_stats.h"
#include "logger/stats.h"
#include "utils/scheduler/stats.h"

namespace status {

namespace {

struct Sources {
  std::mutex mu;
  std::vector<Source> list;
  bool detail = false;
};

// Never destroyed: a listener may still be scraped while the process ends.
Sources& Registered() {
  static auto* s = new Sources;
  return *s;
}

}  // namespace

void AddSource(Source source) {
  Sources& s = Registered();
  std::lock_guard lk(s.mu);
  // Hands over the switch as it stands now, so a source added after KeepDetail(true) starts with
  // detail on.
  if (source.keepDetail) source.keepDetail(s.detail);
  for (Source& had : s.list) {
    if (had.name == source.name) {
      had = std::move(source);
      return;
    }
  }
  s.list.push_back(std::move(source));
}

Figures Collect(bool withPayloads) {
  Figures f;
  f.brokerConnected = static_cast<int>(mq::ProcessConnectionStats().connected.Get());
  f.brokerBlockedSinceNs = mq::ProcessConnectionStats().blockedSinceNs.Get();
  const auto& records = logger::ProcessStats().records;
  for (std::size_t i = 0; i < records.size(); ++i) f.logRecords[i] = records[i].Get();
  f.readLateness = scheduler::ProcessTimingStats().lateness.Get();
  f.readRunsSkipped = scheduler::ProcessTimingStats().runsSkipped.Get();
  Sources& s = Registered();
  std::lock_guard lk(s.mu);
  for (const Source& source : s.list) {
    if (source.collect) source.collect(f, withPayloads);
  }
  return f;
}

void KeepDetail(bool on) {
  Sources& s = Registered();
  std::lock_guard lk(s.mu);
  s.detail = on;
  for (const Source& source : s.list) {
    if (source.keepDetail) source.keepDetail(on);
  }
}

}  // namespace status
