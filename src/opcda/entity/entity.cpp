#include "opcda/entity/entity.h"
#include "utils/strings.h"
#include "utils/utf8.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "conn/mq/topic.h"

namespace opcda::entity {

namespace {

void Fill(std::string& dst, const std::string& src) {
  if (dst.empty()) dst = src;
}

}  // namespace

// The password goes last: whatever it holds, the logged form is everything before it.
std::string ConnectionSetting::ConnectionKey() const { return LogKey() + Password; }

// The five fields each end in a backslash, and LogConnectionKey counts on that: it cuts after the
// fifth. A backslash inside a field makes the cut come earlier, so less is shown, but not the
// password.
std::string ConnectionSetting::LogKey() const {
  return Host + '\\' + Domain + '\\' + ProgId + '\\' + ClsId + '\\' + User + '\\';
}

void ConnectionSetting::Update(const ConnectionSetting& src) {
  Fill(Host, src.Host);
  Fill(Domain, src.Domain);
  Fill(ProgId, src.ProgId);
  Fill(User, src.User);
  Fill(Password, src.Password);
  // ClsId stays: a class id set above the device does not reach it.
}

void Settings::Update(const Settings& src) {
  // Model, Value and ModelValue are not inherited.
  ConnectionSetting::Update(src);
  if (Interval == 0) Interval = src.Interval;
  // An explicit false counts as set, so a device can refuse a true from its table.
  if (!OverWrite.has_value()) OverWrite = src.OverWrite;
  if (ItemPrefixName.empty()) ItemPrefixName = src.ItemPrefixName;
}

std::int32_t Settings::MsInterval() const {
  // NaN has to be caught before the comparisons below, which it would all fail, leading to an
  // undefined cast. As an example of saturation, 3,000,000 s is 3,000,000,000 ms and gives
  // 2,147,483,647.
  const double ms = std::trunc(Interval * 1000);
  // Out-of-range and non-finite intervals saturate instead of being undefined.
  if (std::isnan(ms)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (ms <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(ms);
}

void DeviceConfig::Update(const DeviceConfig& src,
                          std::shared_ptr<const std::vector<entity::Tag>> srcTags) {
  Settings.Update(src.Settings);
  if (Settings.OverWrite.value_or(false)) return;
  TableTags = srcTags ? std::move(srcTags) : std::make_shared<const std::vector<Tag>>(src.Tags);
  TableItemIds.clear();
  Commands.insert(Commands.end(), src.Commands.begin(), src.Commands.end());
}

void DeviceConfig::AddItemPrefix() {
  const std::string_view prefix = utils::TrimView(Settings.ItemPrefixName);
  if (prefix.empty()) return;
  for (auto& t : Tags) t.ItemId.insert(0, prefix);
  if (!TableTags) return;
  TableItemIds.clear();
  TableItemIds.reserve(TableTags->size());
  for (const auto& t : *TableTags) {
    std::string id;
    id.reserve(prefix.size() + t.ItemId.size());
    TableItemIds.push_back(id.append(prefix).append(t.ItemId));
  }
}

std::string DeviceKey(std::string_view table, std::string_view device) {
  std::string key;
  key.reserve(table.size() + 1 + device.size());
  key.append(table).append(1, '\\').append(device);
  return key;
}

std::pair<std::string, std::string> ParseDeviceKey(std::string_view key) {
  const auto first = key.find('\\');
  if (first == std::string_view::npos) return {std::string(key), std::string()};
  std::string_view rest = key.substr(first + 1);
  // With "T1\D1\x" this gives T1 and D1. Without a second backslash, find returns npos and substr
  // takes the whole rest.
  return {std::string(key.substr(0, first)), std::string(rest.substr(0, rest.find('\\')))};
}

std::string LogConnectionKey(std::string_view key) {
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    pos = key.find('\\', pos);
    // Not a connection key: show nothing of it rather than risk a password.
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return std::string(key.substr(0, pos));
}

namespace {

// Why id cannot name a table or device; empty when it can. '\' splits device keys, and every id
// is a level of the topics (MQTT) or routing keys (AMQP) its device's messages go to.
std::string IdFault(std::string_view id) {
  std::string why = id.find('\\') != std::string_view::npos ? "holds '\\'" : mq::LevelFault(id);
  if (why.rfind("holds ", 0) == 0) why += ", which ids may not hold";
  return why;
}

// Tags that could only fail at every cycle: an id that is not UTF-8 makes the published message
// invalid JSON, and an empty item id names no item of any server. `owner` says whose tags these
// are ("device \"d\" in table \"t\"", "table \"t\"").
utils::Status CheckTags(const std::vector<entity::Tag>& tags, const std::string& owner) {
  for (const auto& tag : tags) {
    if (!utils::ValidUtf8(tag.ID)) {
      return utils::Error(
          fmt::format("tag id \"{}\" of {} is not valid UTF-8", utils::RepairUtf8(tag.ID), owner));
    }
    if (tag.ItemId.empty()) {
      return utils::Error(fmt::format("tag \"{}\" of {} has an empty itemId", tag.ID, owner));
    }
  }
  return {};
}

}  // namespace

utils::Status Validate(const ConfigV4& c, char topicSeparator) {
  double instance = c.Device.Settings.Interval;
  if (instance == 0) instance = 5;
  std::set<std::string_view> tables;
  // Table and device joined as the broker joins them, to the device that has it.
  std::map<std::string, std::pair<std::string_view, std::string_view>> addresses;
  for (const auto& t : c.Tables) {
    if (auto why = IdFault(t.Id); !why.empty()) {
      return utils::Error(fmt::format("table id {} {}", mq::ShowLevel(t.Id), why));
    }
    if (!tables.insert(t.Id).second) {
      return utils::Error(fmt::format("table id \"{}\" is given twice", t.Id));
    }
    if (auto st = CheckTags(t.DeviceConfig.Tags, fmt::format("table \"{}\"", t.Id))) return st;
    const double table =
        t.DeviceConfig.Settings.Interval != 0 ? t.DeviceConfig.Settings.Interval : instance;
    std::set<std::string_view> devices;
    for (const auto& d : t.Devices) {
      if (d.Id.empty()) {
        return utils::Error(fmt::format("a device of table \"{}\" has an empty id", t.Id));
      }
      if (auto why = IdFault(d.Id); !why.empty()) {
        return utils::Error(fmt::format("device id {} in table {} {}", mq::ShowLevel(d.Id),
                                        mq::ShowLevel(t.Id), why));
      }
      if (!devices.insert(d.Id).second) {
        return utils::Error(
            fmt::format("device id \"{}\" is given twice in table \"{}\"", d.Id, t.Id));
      }
      // Only a separator that ids may hold can make two devices one address ('.' on AMQP).
      if (topicSeparator != '/') {
        std::string address = t.Id + topicSeparator + d.Id;
        auto [at, added] = addresses.try_emplace(address, t.Id, d.Id);
        if (!added) {
          return utils::Error(fmt::format(
              "device \"{}\" in table \"{}\" and device \"{}\" in table \"{}\" share the "
              "routing key \"{}\": their messages could not be told apart",
              at->second.second, at->second.first, d.Id, t.Id, address));
        }
      }
      const double interval =
          d.DeviceConfig.Settings.Interval != 0 ? d.DeviceConfig.Settings.Interval : table;
      if (!(interval >= kMinInterval)) {
        return utils::Error(
            fmt::format("device \"{}\" in table \"{}\": interval {} s is below the shortest, {} s",
                        d.Id, t.Id, interval, kMinInterval));
      }
      if (auto st = CheckTags(d.DeviceConfig.Tags,
                              fmt::format("device \"{}\" in table \"{}\"", d.Id, t.Id))) {
        return st;
      }
    }
  }
  return {};
}

}  // namespace opcda::entity
