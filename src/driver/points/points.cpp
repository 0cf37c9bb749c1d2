#include "driver/points/points.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "driver/convert/convert.h"
#include "driver/points/point_stats.h"
#include "logger/logger.h"
#include "utils/json/json.h"
#include "utils/numberx/value.h"
#include "utils/utf8.h"

namespace driver {
namespace {

const char* const kModule = "写数据点值";

constexpr std::size_t kPrefetchAhead = 4;

// True when the id is empty once white space is trimmed from both ends.
bool IsBlank(std::string_view id) {
  for (std::size_t i = 0; i < id.size();) {
    const utils::Utf8Char c = utils::DecodeUtf8(id, i);
    if (!utils::IsUnicodeSpace(c.rune)) return false;
    i += c.size;
  }
  return true;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// A finite double or an integer reading as the double its decimal form converts back to; none
// for other kinds and for NaN and infinities, which take the checked path.
std::optional<double> PlainNumber(const utils::Any& v) {
  if (const double* d = v.As<double>()) {
    if (!std::isfinite(*d)) return std::nullopt;
    return *d == 0 ? 0.0 : *d;  // the decimal form of -0 is 0
  }
  if (v.IsInteger()) {
    return v.IsSigned() ? static_cast<double>(v.SignedValue())
                        : static_cast<double>(v.UnsignedValue());
  }
  return std::nullopt;
}

// An integer reading conditioned to a whole number published as that integer, exactly: the
// double would lose digits past 2^53. Anything else as the double.
utils::Any Published(bool integerReading, bool exact, const numberx::Decimal& value, double d) {
  if (integerReading && exact) {
    const std::string digits = value.String();
    const char* b = digits.data();
    const char* e = b + digits.size();
    std::int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
    std::uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
  }
  return d;
}

std::string NotFiniteText(const convert::RangeResult& r) {
  const double v = !Finite(r.newValue) ? *r.newValue : *r.rawValue;
  return fmt::format("conditioned value is not finite: {}", v);
}

// The context's logger, derived only when a line is written.
class CallLogger {
 public:
  explicit CallLogger(const utils::Context& ctx) : ctx_(ctx) {}
  const logger::Logger& operator*() {
    if (!lg_) lg_.emplace(logger::WithContext(ctx_));
    return *lg_;
  }
  const logger::Logger* operator->() { return &**this; }

 private:
  const utils::Context& ctx_;
  std::optional<logger::Logger> lg_;
};

}  // namespace

// One key of "fields".
struct PointWriter::Entry {
  std::string key;
  utils::Any value;
};

// Buffers for one message, reused so that ordinary points cost no allocation beyond the keys'
// growth.
struct PointWriter::Scratch {
  std::vector<Entry> entries;
  std::size_t used = 0;
  std::shared_ptr<const KeyLayout> keys;  // of this message, shared with its device
  std::string deviceKey;
  std::string payload;

  void put(std::string_view key, std::string_view suffix, utils::Any value) {
    if (used == entries.size()) entries.emplace_back();
    Entry& e = entries[used++];
    e.key.assign(key);
    e.key.append(suffix);
    e.value = std::move(value);
  }
};

PointWriter::~PointWriter() = default;

std::unique_ptr<PointWriter::Scratch> PointWriter::takeScratch() {
  {
    std::lock_guard lk(spareMu_);
    if (!spare_.empty()) {
      auto s = std::move(spare_.back());
      spare_.pop_back();
      return s;
    }
  }
  return std::make_unique<Scratch>();
}

void PointWriter::giveBack(std::unique_ptr<Scratch> s) noexcept {
  s->keys.reset();  // a device's layout lives with the device, not with spare buffers
  try {
    std::lock_guard lk(spareMu_);
    spare_.push_back(std::move(s));
  } catch (...) {
    // No room to keep it: it is simply freed.
  }
}

PointWriter::PointWriter(std::shared_ptr<mq::MQ> mq, std::string project,
                         std::shared_ptr<const TableIndex> index)
    : mq_(std::move(mq)), project_(std::move(project)), index_(std::move(index)) {}

namespace {
void DeviceKeyOf(std::string& out, std::string_view table, std::string_view id) {
  out.assign(table);
  out.push_back('\x1f');
  out.append(id);
}
}  // namespace

std::shared_ptr<PointWriter::DeviceLast> PointWriter::deviceLast(const std::string& key) {
  if (auto found = last_.Load(key)) return std::move(*found);
  std::shared_ptr<DeviceLast> out;
  last_.Update(key, [&](std::shared_ptr<DeviceLast>& slot) {
    if (!slot) slot = std::make_shared<DeviceLast>();
    out = slot;
  });
  return out;
}

std::optional<double> PointWriter::LastValue(std::string_view table, std::string_view id,
                                             std::string_view tag) const {
  std::string key;
  DeviceKeyOf(key, table, id);
  auto device = last_.Load(key);
  if (!device) return std::nullopt;
  std::lock_guard lk((*device)->mu);
  auto it = (*device)->byTag.find(std::string(tag));
  if (it == (*device)->byTag.end()) return std::nullopt;
  return it->second;
}

utils::Status PointWriter::WritePoints(const entity::Point& point) {
  // The module context never changes; each call adds its table on top of it.
  static const utils::Context kModuleContext =
      logger::NewModuleContext(utils::Context::Background(), kModule);

  auto table = resolveTable(point);
  if (!table) return table.error();
  if (point.ID.empty()) return utils::Error("记录id为空");
  if (point.Fields.empty()) return utils::Error("采集数据有空值");

  const utils::Context ctx = logger::NewExtraKeyContext(kModuleContext, *table);
  std::unique_ptr<Scratch> held = takeScratch();
  struct GiveBack {
    PointWriter& writer;
    std::unique_ptr<Scratch>& held;
    ~GiveBack() { writer.giveBack(std::move(held)); }
  } giveBack{*this, held};
  Scratch& s = *held;

  DeviceKeyOf(s.deviceKey, *table, point.ID);
  const std::shared_ptr<DeviceLast> device = deviceLast(s.deviceKey);
  condition(ctx, point, *table, *device, s);
  if (s.used == 0) return utils::Error("数据点为空值");
  keyOrder(*device, s);
  if (auto err = encode(point, s)) return err;
  return publish(ctx, point, *table, s);
}

utils::Result<std::string> PointWriter::resolveTable(const entity::Point& point) const {
  if (!point.Table.empty()) return point.Table;
  std::optional<std::string> found;
  std::size_t listed = 0;
  if (index_) {
    found = index_->tableOfDevice.Load(point.ID);
    index_->tablesOfDevice.Visit(point.ID,
                                 [&](const std::set<std::string>& s) { listed = s.size(); });
  }
  if (!found) return utils::Error("传入表id为空且未在配置中找到");
  if (listed > 1) return utils::Error("传入表id为空且在配置中找到多个表id");
  return std::move(*found);
}

void PointWriter::condition(const utils::Context& ctx, const entity::Point& point,
                            const std::string& table, DeviceLast& device, Scratch& s) {
  CallLogger log(ctx);
  s.used = 0;
  // The device's last-value record, locked at the first tag that needs it.
  std::unique_lock<std::mutex> lastLock;
  std::size_t cursor = 0;  // position in device.order
  auto deviceRecords = [&]() -> DeviceLast& {
    if (!lastLock.owns_lock()) lastLock = std::unique_lock(device.mu);
    return device;
  };
  // The tag's record, or null when it has none yet.
  auto recordOf = [&](const std::string& tagId) -> std::pair<const std::string, double>* {
    DeviceLast& d = deviceRecords();
    if (cursor < d.order.size() && d.order[cursor]->first == tagId) return d.order[cursor++];
    auto it = d.byTag.find(tagId);
    if (it == d.byTag.end()) return nullptr;
    d.order.resize(cursor);
    d.order.push_back(&*it);
    ++cursor;
    return &*it;
  };

  const std::size_t fields = point.Fields.size();
  for (std::size_t i = 0; i < fields; ++i) {
    const entity::Field& field = point.Fields[i];
#if defined(__GNUC__)
    // A device's tags lie apart in memory and the first touch of each is a cache miss: ask for
    // a later field's tag while this one is conditioned.
    if (i + kPrefetchAhead < fields) __builtin_prefetch(point.Fields[i + kPrefetchAhead].Tag);
#endif
    if (!field.Value) {
      log->Warnf("资产数据点值为空,表:**{}**,资产:**{}**", table, point.ID);
      continue;
    }
    if (field.Tag == nullptr || IsBlank(field.Tag->ID)) {
      log->Errorf("资产数据点标识为空,表:**{}**,资产:**{}**", table, point.ID);
      continue;
    }
    const convert::Tag& tag = *field.Tag;
    const std::string& tagId = tag.ID;
    const convert::Rules& rules = convert::RulesOf(tag);
    // Rules that change nothing give back the reading as its double: skip the decimal round
    // trip.
    const bool integerReading = field.Value->IsInteger();
    if (std::optional<double> plain = PlainNumber(*field.Value); plain && rules.leavesValue) {
      if (field.Quality) s.put(tagId, "__quality", static_cast<std::int64_t>(*field.Quality));
      if (integerReading) {
        s.put(tagId, "", *field.Value);  // the JSON writer writes integers exactly
      } else {
        s.put(tagId, "", *plain);
      }
      continue;
    }
    auto classified = numberx::Classify(*field.Value);
    if (!classified.ok()) {
      log->Errorf("资产数据点转类型失败,表:**{}**,资产:**{}**,数据点:**{}**,错误: {}", table,
                  point.ID, tagId, classified.error());
      continue;
    }
    if (field.Quality) s.put(tagId, "__quality", static_cast<std::int64_t>(*field.Quality));
    if (auto* published = std::get_if<utils::Any>(&*classified)) {
      s.put(tagId, "", std::move(*published));
      continue;
    }
    const std::optional<numberx::Decimal> value =
        convert::Value(rules, std::move(std::get<numberx::Decimal>(*classified)));

    // The last-value record is only looked at for rules that read it.
    std::optional<numberx::Decimal> previous;
    const bool readsLast = rules.range && rules.range->usesPrevious;
    std::pair<const std::string, double>* record = nullptr;
    if (readsLast) {
      record = recordOf(tagId);
      if (record != nullptr) previous = numberx::Decimal::FromDouble(record->second);
    }

    convert::RangeResult r = convert::Validate(rules.range, previous, value);
    // A value that overflowed in conditioning has no JSON form: it goes, the others stay.
    if (!Finite(r.newValue) || !Finite(r.rawValue)) {
      log->Errorf("资产数据点转类型失败,表:**{}**,资产:**{}**,数据点:**{}**,错误: {}", table,
                  point.ID, tagId, NotFiniteText(r));
      continue;
    }
    if (r.newValue) {
      s.put(tagId, "", Published(integerReading, r.newIsRaw, *value, *r.newValue));
      // A rule that reads the last value records it too: a plain range with "latest" never
      // saved one, so it never had one to publish.
      if (record != nullptr) {
        record->second = *r.newValue;
      } else if (r.isSave || readsLast) {
        deviceRecords().byTag.insert_or_assign(tagId, *r.newValue);
      }
    }
    if (r.rawValue) s.put(tagId, "__invalid", Published(integerReading, true, *value, *r.rawValue));
    if (!r.invalidType.empty()) s.put(tagId, "__invalid__type", r.invalidType);
  }
}

void PointWriter::keyOrder(DeviceLast& device, Scratch& s) {
  std::lock_guard lk(device.mu);
  const KeyLayout* kept = device.keys.get();
  bool same = kept != nullptr && kept->keysEnd.size() == s.used;
  for (std::size_t i = 0, from = 0; same && i < s.used; from = kept->keysEnd[i++]) {
    same = std::string_view(kept->keys).substr(from, kept->keysEnd[i] - from) == s.entries[i].key;
  }
  if (!same) {
    auto layout = std::make_shared<KeyLayout>();
    for (std::size_t i = 0; i < s.used; ++i) {
      layout->keys.append(s.entries[i].key);
      layout->keysEnd.push_back(static_cast<std::uint32_t>(layout->keys.size()));
    }
    // Keys sorted bytewise; of equal keys the later field's value is written.
    std::vector<std::uint32_t>& w = layout->written;
    w.resize(s.used);
    for (std::uint32_t i = 0; i < s.used; ++i) w[i] = i;
    std::sort(w.begin(), w.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = s.entries[a].key.compare(s.entries[b].key);
      return c != 0 ? c < 0 : a > b;
    });
    w.erase(std::unique(w.begin(), w.end(),
                        [&](std::uint32_t a, std::uint32_t b) {
                          return s.entries[a].key == s.entries[b].key;
                        }),
            w.end());
    for (const std::uint32_t k : w) {
      if (!layout->keyEnds.empty()) layout->keyText.push_back(',');
      utils::json::Writer(layout->keyText).Key(s.entries[k].key);
      layout->keyEnds.push_back(static_cast<std::uint32_t>(layout->keyText.size()));
    }
    // Kept per device for as long as its keys stay: no room for growth (10,000 devices).
    layout->keys.shrink_to_fit();
    layout->keysEnd.shrink_to_fit();
    layout->written.shrink_to_fit();
    layout->keyText.shrink_to_fit();
    layout->keyEnds.shrink_to_fit();
    device.keys = std::move(layout);
  }
  s.keys = device.keys;
}

utils::Status PointWriter::encode(const entity::Point& point, Scratch& s) const {
  s.payload.clear();
  utils::json::Writer w(s.payload);
  w.BeginObject();
  w.Key("id");
  w.String(point.ID);
  w.Key("cid");
  w.String(point.CID);
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.BeginObject();
  // The keys' text is ready; each value gets a writer of its own, outside any container, so
  // that it adds no separator.
  utils::json::Writer values(s.payload);
  const KeyLayout& keys = *s.keys;
  std::size_t from = 0;
  for (std::size_t k = 0; k < keys.written.size(); ++k) {
    s.payload.append(keys.keyText, from, keys.keyEnds[k] - from);
    from = keys.keyEnds[k];
    values.Value(s.entries[keys.written[k]].value);
  }
  if (values.Err()) return *values.Err();
  w.EndObject();
  w.Key("time");
  w.Int(point.UnixTime != 0 ? point.UnixTime : NowMillis());
  w.Key("fieldTypes");
  if (point.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, v] : *point.FieldTypes) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  if (w.Err()) return *w.Err();
  return {};
}

utils::Status PointWriter::publish(const utils::Context& ctx, const entity::Point& point,
                                   const std::string& table, const Scratch& s) {
  if (logger::Default()->Enabled(logger::Level::Debug)) {
    logger::WithContext(ctx).Debugf("保存数据,{}", s.payload);
  }
  auto published = mq_->Publish(ctx, {"data", project_, table, point.ID}, s.payload);
  ProcessPointStats().Published(table, point.ID, s.used,
                                point.UnixTime != 0 ? point.UnixTime : NowMillis(), s.payload,
                                !published);
  // A drop of a full outbox (dropNewest) is counted and logged once per episode there; a line
  // per message from every caller would flood the log.
  if (published && published->Is(mq::kDroppedWhenFull)) return std::nullopt;
  return published;
}

}  // namespace driver
