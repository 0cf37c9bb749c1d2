// Counter, gauge and histogram types for the figures each module keeps about itself. Counting
// is a relaxed atomic: no lock on the data path. Readers (the status listener) take snapshots.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace utils {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A value that goes up and down, or is set outright.
class Gauge {
 public:
  explicit Gauge(std::int64_t initial = 0) : v_(initial) {}
  void Set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_;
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

// An insert-only table of slots by key, for figures per connection or per device. Get is
// lock-free once the slot exists; a new slot is linked in under a mutex and published with
// release order. Slots live as long as the table (their number is bounded by the
// configuration). Slot needs a constructor from its key, `const std::string key` and
// `std::atomic<Slot*> next`. A table looked up per message wants as many buckets as it will
// hold slots (each step along a chain is a cache miss).
template <class Slot, std::size_t Buckets = 1024>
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

  std::array<std::atomic<Slot*>, Buckets> buckets_{};
  mutable std::mutex mu_;
  std::vector<Slot*> order_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace utils
