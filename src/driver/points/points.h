// Point writing and driver log records: condition a device's values by its tags' rules and
// publish one JSON message per point under "data", project, table, device.
// Safe for concurrent use from every device's read task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conn/mq/mq.h"
#include "driver/entity/entity.h"
#include "driver/table_index.h"
#include "utils/concurrent_map.h"

namespace driver {

class PointWriter {
 public:
  PointWriter(std::shared_ptr<mq::MQ> mq, std::string project,
              std::shared_ptr<const TableIndex> index);
  ~PointWriter();
  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  // Validates, conditions with each tag's previous value, encodes and publishes.
  utils::Status WritePoints(const entity::Point& point);

  // A driver log record under "logs", project, level, table, device; failures are logged.
  void PublishLog(std::string_view level, const std::string& table, const std::string& id,
                  const utils::Any& msg);

  // The last-value record: the last saved published value of a device's tag, if any.
  std::optional<double> LastValue(std::string_view table, std::string_view id,
                                  std::string_view tag) const;

 private:
  // One record per device, so that a message takes one lookup in the shared map and the rest
  // in its device's small one; the device's lock also keeps overlapping runs of one device
  // from interleaving their reads and saves.
  // A message's keys in field order, the positions to write them in (sorted, each key once)
  // and their encoded text ("key": with the comma before it), ending at keyEnds. A device's
  // keys rarely change, so most messages neither sort nor escape a key, and share this.
  struct KeyLayout {
    std::string keys;  // one after the other, ending at keysEnd
    std::vector<std::uint32_t> keysEnd;
    std::vector<std::uint32_t> written;
    std::string keyText;
    std::vector<std::uint32_t> keyEnds;
  };
  struct DeviceLast {
    std::mutex mu;
    std::unordered_map<std::string, double> byTag;
    // The records the last message used, in its order (elements of byTag, which keeps them
    // in place): the next message of the device meets its tags in the same order and finds
    // each by one comparison of the id instead of a hash lookup.
    std::vector<std::pair<const std::string, double>*> order;
    // How the last message's keys are written; replaced, never changed, when they change.
    std::shared_ptr<const KeyLayout> keys;
  };
  std::shared_ptr<DeviceLast> deviceLast(const std::string& key);

  // Encoding buffers: taken for one message and given back after it. They belong to the
  // writer, not to the threads that write: a thread's own objects with destructors are not
  // safely destroyed at thread exit by every toolchain (mingw-w64 releases their storage
  // before their destructors run).
  struct Entry;
  struct Scratch;
  std::unique_ptr<Scratch> takeScratch();
  void giveBack(std::unique_ptr<Scratch> s) noexcept;

  // The steps of WritePoints. The point's table: its own, or the one table its device is
  // configured in.
  utils::Result<std::string> resolveTable(const entity::Point& point) const;
  // Each field by its tag's rules into s's entries; a field that fails is logged and left out.
  void condition(const utils::Context& ctx, const entity::Point& point, const std::string& table,
                 DeviceLast& device, Scratch& s);
  // The order to write s's entries in and their keys' text, into s: the device's last ones
  // while its keys are the same.
  void keyOrder(DeviceLast& device, Scratch& s);
  // The message of s's entries in s.order, into s.payload.
  utils::Status encode(const entity::Point& point, Scratch& s) const;
  utils::Status publish(const utils::Context& ctx, const entity::Point& point,
                        const std::string& table, const Scratch& s);

  std::shared_ptr<mq::MQ> mq_;
  std::string project_;
  std::shared_ptr<const TableIndex> index_;
  utils::ConcurrentMap<std::string, std::shared_ptr<DeviceLast>> last_;  // by table "\x1f" id
  std::mutex spareMu_;
  std::vector<std::unique_ptr<Scratch>> spare_;
};

}  // namespace driver
