// Concurrent dictionary and set: sharded hash maps, each shard under a shared_mutex.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace utils {

// Hash containers that several threads can use at once, split into shards so that work on keys in
// different shards does not contend. A key's hash modulo Shards picks its shard (hash 35 of 16
// shards goes to shard 3), and reads share that shard's lock while writes hold it alone.
// Operations on one key are therefore atomic, but those that span the container lock one shard
// after another and give no snapshot of a single moment. Callbacks run with a shard locked, so
// they should be short and must not call back into the same map.
template <class K, class V, std::size_t Shards = 16, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  void Store(const K& key, V value) {
    auto& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  std::optional<V> Load(const K& key) const {
    const auto& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller's value stays valid when the entry is
    // later replaced or erased.
    return it->second;
  }

  // Calls fn(const V&) under the shard's read lock; returns false when absent.
  template <class F>
  bool Visit(const K& key, F&& fn) const {
    const auto& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Calls fn(V&) under the shard's write lock, inserting a default value first if absent.
  template <class F>
  void Update(const K& key, F&& fn) {
    auto& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    // Lookup, default insertion and fn happen under one exclusive lock, so counting with ++v loses
    // no update, as a Load followed by a Store could. V must be default constructible.
    fn(s.map[key]);
  }

  bool Contains(const K& key) const {
    const auto& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    return s.map.count(key) != 0;
  }

  bool Erase(const K& key) {
    auto& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) != 0;
  }

  // An entry stored into an already cleared shard while the later ones are being cleared survives.
  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      // Shards already counted may change before the sum is complete, so under concurrent writes
      // the total is approximate.
      n += s.map.size();
    }
    return n;
  }

  // Visits every entry, one shard at a time under its read lock; fn must not touch the map.
  template <class F>
  void Range(F&& fn) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

 private:
  struct Shard {
    // Mutable so that const readers can lock it.
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& ShardFor(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& ShardFor(const K& key) const { return shards_[Hash{}(key) % Shards]; }
  std::array<Shard, Shards> shards_;
};

template <class K, std::size_t Shards = 16, class Hash = std::hash<K>>
class ConcurrentSet {
 public:
  bool Add(const K& key) {
    auto& s = shards_[Hash{}(key) % Shards];
    std::unique_lock lock(s.mu);
    // True only for the caller that really inserted the key, so of several threads adding the same
    // key one learns it was first.
    return s.set.insert(key).second;
  }
  bool Contains(const K& key) const {
    const auto& s = shards_[Hash{}(key) % Shards];
    std::shared_lock lock(s.mu);
    return s.set.count(key) != 0;
  }
  bool Remove(const K& key) {
    auto& s = shards_[Hash{}(key) % Shards];
    std::unique_lock lock(s.mu);
    return s.set.erase(key) != 0;
  }
  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.set.size();
    }
    return n;
  }
  std::vector<K> Items() const {
    std::vector<K> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      // Copies the keys out in no particular order; the caller can then loop and change the set
      // without holding a lock.
      out.insert(out.end(), s.set.begin(), s.set.end());
    }
    return out;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_set<K, Hash> set;
  };
  std::array<Shard, Shards> shards_;
};

}  // namespace utils
