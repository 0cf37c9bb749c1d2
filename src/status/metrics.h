// Run-time counters of the driver, kept in one process-wide registry. Everything the data
// path touches is an atomic: counting takes no lock. Per-client and per-device slots are found
// through an insert-only hash table that readers walk without a lock; slots live as long as
// the process (their number is bounded by the configuration).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace status {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Durations in seconds over fixed buckets (upper bounds), from 1 ms to 60 s.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,  0.5,    1,     2.5,  5,     10,   60};

  void Observe(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < kBounds.size() && s > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    const auto ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    sumNs_.fetch_add(ns, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Snapshot Get() const {
    Snapshot s;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
      s.count += s.buckets[i];
    }
    s.sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNs_{0};
};

// An insert-only table of slots by key. Get is lock-free once the slot exists; a new slot is
// linked in under a mutex and published with release order.
template <class Slot>
class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  ~SlotTable() {
    for (auto& b : buckets_) {
      for (Slot* s = b.load(); s != nullptr;) {
        Slot* next = s->next.load();
        delete s;
        s = next;
      }
    }
  }

  // The slot of key; nullptr only when the table is full.
  Slot* Get(std::string_view key) {
    auto& bucket = buckets_[std::hash<std::string_view>{}(key) % buckets_.size()];
    if (Slot* s = Find(bucket, key)) return s;
    std::lock_guard lk(mu_);
    if (Slot* s = Find(bucket, key)) return s;
    if (size_.load(std::memory_order_relaxed) >= kMaxSlots) return nullptr;
    auto* s = new Slot(std::string(key));
    s->next.store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
    order_.push_back(s);
    bucket.store(s, std::memory_order_release);
    size_.fetch_add(1, std::memory_order_relaxed);
    return s;
  }

  // Every slot in the order of creation; not on the data path.
  std::vector<Slot*> All() const {
    std::lock_guard lk(mu_);
    return order_;
  }

  static constexpr std::size_t kMaxSlots = 100000;

 private:
  static Slot* Find(const std::atomic<Slot*>& bucket, std::string_view key) {
    for (Slot* s = bucket.load(std::memory_order_acquire); s != nullptr;
         s = s->next.load(std::memory_order_acquire)) {
      if (s->key == key) return s;
    }
    return nullptr;
  }

  std::array<std::atomic<Slot*>, 1024> buckets_{};
  mutable std::mutex mu_;
  std::vector<Slot*> order_;
  std::atomic<std::size_t> size_{0};
};

// One OPC DA server connection, by the logged form of its key (no password).
struct ClientSlot {
  explicit ClientSlot(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::atomic<ClientSlot*> next{nullptr};
  std::atomic<int> instances{0};  // live clients under this key
  std::atomic<bool> connected{false};
  Histogram syncRead;
  // Of the latest read of all items: items that failed, and items of bad quality.
  std::atomic<std::int64_t> itemsFailing{0};
  std::atomic<std::int64_t> itemsBadQuality{0};
};

// One device, by table and id.
struct DeviceSlot {
  explicit DeviceSlot(std::string k) : key(std::move(k)) {}
  const std::string key;  // table "\x1f" id
  std::atomic<DeviceSlot*> next{nullptr};
  std::atomic<bool> configured{false};
  std::atomic<std::int64_t> intervalMs{0};
  Counter points, fields, errors;
  std::atomic<std::int64_t> lastUnixMs{0};          // time of the last published point
  std::atomic<std::int64_t> lastSteadyNs{0};        // when it was published, for health
  std::atomic<std::int64_t> configuredSteadyNs{0};  // when the start configuration listed it
  // The last published message, kept only while the status listener runs.
  mutable std::mutex payloadMu;
  std::string payload;
};

// A named counter with a small fixed set of names (streams).
struct NamedSlot {
  explicit NamedSlot(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::atomic<NamedSlot*> next{nullptr};
  Counter value;
};

inline std::string DeviceSlotKey(std::string_view table, std::string_view id) {
  std::string k;
  k.reserve(table.size() + 1 + id.size());
  k.append(table).append(1, '\x1f').append(id);
  return k;
}

enum class LinkState : int { Down = 0, Up = 1 };

class Registry {
 public:
  static std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Point writing.
  Counter pointsPublished, fieldsPublished, publishErrors;
  // Broker: -1 unknown (no connect seen yet), 0 down, 1 up.
  std::atomic<int> brokerConnected{-1};
  // Driver start configuration applied.
  std::atomic<bool> driverStarted{false};
  // Platform link.
  std::atomic<int> linkUp{0};
  Counter healthCheckFailures, linkRestarts;
  SlotTable<NamedSlot> streamReopens;
  // Commands.
  Counter commandsRun, commandsFailed, tagWritesRun, tagWritesFailed;
  // Log records by level (debug, info, warn, error).
  std::array<Counter, 4> logRecords;
  // Read jobs: how late each run started against its due time, and runs left out because the
  // job's previous run had not finished (or the timer was held up past a whole interval).
  Histogram readLateness;
  Counter readRunsSkipped;

  SlotTable<ClientSlot> clients;
  SlotTable<DeviceSlot> devices;

  // Whether per-device messages are kept (the status listener runs).
  std::atomic<bool> detailed{false};

  // Called after a point was handed to the broker client (ok) or refused.
  void PointPublished(std::string_view table, std::string_view id, std::size_t fieldCount,
                      std::int64_t unixMs, const std::string& payload, bool ok) {
    if (!ok) {
      publishErrors.Inc();
    } else {
      pointsPublished.Inc();
      fieldsPublished.Inc(fieldCount);
    }
    if (!detailed.load(std::memory_order_relaxed)) return;
    DeviceSlot* d = devices.Get(DeviceSlotKey(table, id));
    if (d == nullptr) return;
    if (!ok) {
      d->errors.Inc();
      return;
    }
    d->points.Inc();
    d->fields.Inc(fieldCount);
    d->lastUnixMs.store(unixMs, std::memory_order_relaxed);
    d->lastSteadyNs.store(SteadyNow(), std::memory_order_relaxed);
    std::lock_guard lk(d->payloadMu);  // only the status page contends
    d->payload = payload;
  }

  // The devices of the applied start configuration; every other device stays listed as not
  // configured.
  struct DeviceConfig {
    std::string table, id;
    std::chrono::milliseconds interval;
  };
  void ConfigureDevices(const std::vector<DeviceConfig>& list) {
    for (DeviceSlot* d : devices.All()) d->configured.store(false);
    for (const auto& c : list) {
      if (DeviceSlot* d = devices.Get(DeviceSlotKey(c.table, c.id))) {
        d->intervalMs.store(c.interval.count());
        d->configuredSteadyNs.store(SteadyNow());
        d->configured.store(true);
      }
    }
  }
};

// The registry of the process; never destroyed, so late threads may still count.
inline Registry& Metrics() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace status
