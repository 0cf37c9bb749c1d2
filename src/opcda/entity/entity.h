// The OPC DA driver's configuration model: the start configuration's tables, devices, tags,
// commands and settings, the rules by which a device inherits from its table, and the keys
// under which devices and server connections are filed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/convert/tag.h"
#include "utils/any.h"
#include "utils/error.h"
#include "utils/json/json.h"

namespace opcda::entity {

// Where an OPC DA server is found. Domain, User and Password never reach the server; they only
// keep devices that differ in them on separate connections.
struct ConnectionSetting {
  std::string Host;
  std::string Domain;
  std::string ProgId;
  std::string User;
  std::string Password;
  std::string ClsId;  // when set it names the server instead of ProgId; never inherited

  // Host\Domain\ProgId\ClsId\User\Password. Equal keys share one connection, so devices
  // that name different servers by class id never share one.
  std::string ConnectionKey() const;
  // The key as logs show it: the password left out (Host\Domain\ProgId\ClsId\User\).
  std::string LogKey() const;
  // Fills the empty Host, Domain, ProgId, User and Password from src.
  void Update(const ConnectionSetting& src);
};

struct Settings : ConnectionSetting {
  double Interval = 0;  // seconds
  std::string Model;
  utils::Any Value;
  std::optional<bool> OverWrite;  // true: the device's own tags and commands only
  utils::Any ModelValue;
  std::string ItemPrefixName;

  // The connection fields as ConnectionSetting::Update; a zero Interval, an unset OverWrite
  // and an empty ItemPrefixName (raw text: blanks are not empty) are taken from src.
  void Update(const Settings& src);
  // Interval in milliseconds, truncated toward zero.
  std::int32_t MsInterval() const;
};

struct Tag : driver::convert::Tag {
  utils::Any Value;  // value of a write-tag request
  bool Rw = false;
  std::string ItemId;
  std::string GroupName;
};

struct Op {
  std::string ItemId;  // never prefixed
  std::string Param;
  utils::Any Value;  // written when Params has no entry named Param
};

struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  utils::AnyMap Params;
};

struct DeviceConfig {
  std::vector<entity::Tag> Tags;  // its own, as configured
  std::vector<entity::Command> Commands;
  entity::Settings Settings;
  // After Update: the table's tags, after Tags; one list shared by the table's devices (a
  // table's tags are most of a plant's records).
  std::shared_ptr<const std::vector<entity::Tag>> TableTags;
  // After AddItemPrefix with a prefix: TableTags' item ids with it (Tags' are changed in place).
  std::vector<std::string> TableItemIds;

  // Merges a table's configuration into a device's: settings first; then, unless the
  // device's OverWrite is set and true, the table's tags (srcTags: src.Tags when not given)
  // and commands come after the device's own (nothing merged by id).
  void Update(const DeviceConfig& src,
              std::shared_ptr<const std::vector<entity::Tag>> srcTags = nullptr);
  // Puts the trimmed ItemPrefixName in front of every tag's item id; nothing when it is blank.
  void AddItemPrefix();

  // The merged tags: own first, then the table's.
  std::size_t TagCount() const { return Tags.size() + (TableTags ? TableTags->size() : 0); }
  const entity::Tag& TagAt(std::size_t i) const {
    return i < Tags.size() ? Tags[i] : (*TableTags)[i - Tags.size()];
  }
  const std::string& ItemIdAt(std::size_t i) const {
    if (i < Tags.size()) return Tags[i].ItemId;
    i -= Tags.size();
    return TableItemIds.empty() ? (*TableTags)[i].ItemId : TableItemIds[i];
  }
};

// Table\Device.
std::string DeviceKey(std::string_view table, std::string_view device);
// (table, device) of a device key: the first two backslash-separated pieces, the device
// empty when there is no second piece; later pieces are ignored.
std::pair<std::string, std::string> ParseDeviceKey(std::string_view key);
// A connection key as logs show it: everything up to and including its fifth backslash,
// so the password (the last field) never appears, whatever it holds.
std::string LogConnectionKey(std::string_view key);

struct Device {
  std::string Id;
  std::string Table;  // set to the owning table's Id when devices are prepared
  entity::DeviceConfig DeviceConfig;

  std::string DeviceKey() const { return entity::DeviceKey(Table, Id); }
};

struct Table {
  std::string Id;
  std::string Project;
  entity::DeviceConfig DeviceConfig;
  std::vector<entity::Device> Devices;
};

// The start configuration document.
struct ConfigV4 {
  std::string ID;
  std::string Name;
  std::string DriverType;
  entity::DeviceConfig Device;  // instance-wide defaults; only its Settings are used
  std::vector<entity::Table> Tables;
};

// Devices that share one connection; built when devices are grouped.
struct ClientSetting {
  std::vector<std::shared_ptr<entity::Device>> Devices;
  ConnectionSetting CInfo;           // of the first device put into the group
  std::vector<std::string> ItemIds;  // device by device, tag by tag; duplicates kept
};

// Shortest reading interval a device may have, in seconds.
inline constexpr double kMinInterval = 0.1;

// Refuses a configuration whose devices could not be told apart or could not run: a table or
// device id that cannot be a level of a topic or routing key (not valid UTF-8, a control
// character, a noncharacter, '/', '+', '#') or holds '\' (device keys split there), a table id
// given twice, a device id given twice in one table, two devices whose table and device ids
// joined with topicSeparator are the same (only a separator ids may hold can do that: '.' on
// AMQP), or a device whose interval in force (its own, else its table's, else the instance's,
// else 5 s) is below kMinInterval; a device with an empty id; a tag of a table or device whose
// id is not valid UTF-8 or whose itemId is empty. The error names the id, the device or the tag.
utils::Status Validate(const ConfigV4& c, char topicSeparator = '/');

// Reading from the start configuration document (keys without regard to letter case, an
// exact match preferred; unknown keys ignored; numbers in "any" fields as doubles). A value of
// the wrong kind fails the whole read with the JSON reader's error; a document that reads fails
// as Validate says. Broken UTF-8 reads as U+FFFD, except in a table, device or tag id, where it
// fails the read ("tag id \"...\" of device \"d\" in table \"t\" is not valid UTF-8").
// `abandon`, when given, is asked now and then while a large document is read: once it answers
// true the read ends with utils::json::kAbandonedText.
utils::Result<ConfigV4> ParseConfigV4(std::string_view text, char topicSeparator = '/',
                                      const std::function<bool()>& abandon = {});
utils::Status FromJson(const utils::json::Json& j, ConfigV4& out);
utils::Status FromJson(const utils::json::Json& j, Table& out);
utils::Status FromJson(const utils::json::Json& j, Device& out);
utils::Status FromJson(const utils::json::Json& j, DeviceConfig& out);
utils::Status FromJson(const utils::json::Json& j, Settings& out);
utils::Status FromJson(const utils::json::Json& j, Tag& out);
utils::Status FromJson(const utils::json::Json& j, Command& out);
utils::Status FromJson(const utils::json::Json& j, Op& out);

}  // namespace opcda::entity
