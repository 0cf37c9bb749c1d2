// The frame's shared records: what drivers hand to the frame and what the platform sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/convert/tag.h"
#include "utils/any.h"

namespace driver::entity {

// A field refers to its tag's definition rather than copying it, so that a read cycle costs no
// copy of every tag's rules. The point's TagOwner (or the caller) keeps the tags alive.
struct Field {
  const convert::Tag* Tag = nullptr;
  std::optional<utils::Any> Value;  // absent: no value this cycle
  // The OPC quality word, published as "<tag>__quality" when set (values not of good quality).
  std::optional<std::uint16_t> Quality = std::nullopt;
};

struct Point {
  std::string Table;  // may be empty: looked up from the device-to-table indexes
  std::string ID;
  std::string CID;
  std::vector<entity::Field> Fields;
  std::int64_t UnixTime = 0;  // ms since 1970 UTC; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
  std::shared_ptr<const void> TagOwner;  // holds what the fields' tags live in, if needed
};

// What Run and WriteTag receive.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;  // the command document (JSON bytes), unchanged
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Command;
};

// Envelope of every stream result.
struct GrpcResult {
  int Code = 200;
  std::string Error;
  utils::Any Result;
};

struct InstanceDevice {
  std::string ID;
};
struct InstanceTable {
  std::string ID;
  std::vector<InstanceDevice> Devices;
};
// The frame's reading of the start configuration.
struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  std::int64_t UnixTime = 0;
  utils::Any Data;
};

struct Log {
  std::string SerialNo;
  std::string Status;
  std::int64_t UnixTime = 0;
  std::string Desc;
};

struct TableData {
  std::string TableID;
  std::string ID;
  utils::AnyMap Data;
};

// HTTP headers handed to HttpProxy: name to values.
using Header = std::map<std::string, std::vector<std::string>>;

}  // namespace driver::entity
