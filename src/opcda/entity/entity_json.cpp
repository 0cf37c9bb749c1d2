// Reading the configuration model from the start configuration document.
#include <fmt/format.h>

#include "driver/convert/tag_json.h"
#include "opcda/entity/entity.h"

namespace opcda::entity {

namespace json = utils::json;

namespace {

// Reads a nested object into out. The lambda picks the FromJson overload by the type of the
// record, so a new record type needs only its own overload to be nested in others.
template <class T>
utils::Status BindRecord(const json::Json& obj, std::string_view key, std::string_view type,
                         T& out) {
  return json::BindRecord(obj, key, type, out,
                          [](const json::Json& v, T& record) { return FromJson(v, record); });
}

// Reads an array of records, again through the overload for T. Two type names are passed on, one
// for the array and one for its elements: "entity.Op" also yields "[]entity.Op".
template <class T>
utils::Status BindList(const json::Json& obj, std::string_view key, std::string_view type,
                       std::vector<T>& out) {
  return json::BindRecords(obj, key, fmt::format("[]{}", type), type, out,
                           [](const json::Json& v, T& record) { return FromJson(v, record); });
}

// Runs the binders in order and stops at the first failure.
template <class... F>
utils::Status All(F&&... binders) {
  // A status that holds an error tests as true, so the fold over || ends there and the remaining
  // binders don't run. Fields bound before the failure keep their new values, so callers should
  // discard the record when an error comes back.
  utils::Status st;
  ((st = binders()) || ...);
  return st;
}

}  // namespace

// Binds values as they stand in the document; nothing is inherited or defaulted here. Interval 0
// and an unset OverWrite must survive this step, since Settings::Update takes them to mean "not
// given".
utils::Status FromJson(const json::Json& j, Settings& s) {
  return All([&] { return json::Bind(j, "host", s.Host); },
             [&] { return json::Bind(j, "domain", s.Domain); },
             [&] { return json::Bind(j, "progId", s.ProgId); },
             [&] { return json::Bind(j, "user", s.User); },
             [&] { return json::Bind(j, "password", s.Password); },
             [&] { return json::Bind(j, "clsid", s.ClsId); },
             [&] { return json::Bind(j, "interval", s.Interval); },
             [&] { return json::Bind(j, "Model", s.Model); },
             [&] { return json::Bind(j, "value", s.Value); },
             [&] { return json::Bind(j, "overWrite", s.OverWrite); },
             [&] { return json::Bind(j, "ModelValue", s.ModelValue); },
             [&] { return json::Bind(j, "itemPrefixName", s.ItemPrefixName); });
}

// BindTag fills the inherited base part from the same JSON object, so a tag is one flat object and
// not a nested one. The fields added by this driver follow.
utils::Status FromJson(const json::Json& j, Tag& t) {
  return All([&] { return driver::convert::BindTag(j, t); },
             [&] { return json::Bind(j, "Value", t.Value); },
             [&] { return json::Bind(j, "rw", t.Rw); },
             [&] { return json::Bind(j, "itemId", t.ItemId); },
             [&] { return json::Bind(j, "groupName", t.GroupName); });
}

utils::Status FromJson(const json::Json& j, Op& o) {
  return All([&] { return json::Bind(j, "itemId", o.ItemId); },
             [&] { return json::Bind(j, "param", o.Param); },
             [&] { return json::Bind(j, "Value", o.Value); });
}

// Ops and Params are bound independently: an op that names a parameter missing from Params is not
// an error at this point.
utils::Status FromJson(const json::Json& j, Command& c) {
  return All([&] { return json::Bind(j, "id", c.Id); },
             [&] { return json::Bind(j, "name", c.Name); },
             [&] { return BindList(j, "ops", "entity.Op", c.Ops); },
             [&] { return json::Bind(j, "params", c.Params); });
}

// Serves the instance, table and device levels alike. Each level is stored separately, and merging
// is left to DeviceConfig::Update.
utils::Status FromJson(const json::Json& j, DeviceConfig& d) {
  return All([&] { return BindList(j, "tags", "entity.Tag", d.Tags); },
             [&] { return BindList(j, "commands", "entity.Command", d.Commands); },
             [&] { return BindRecord(j, "settings", "entity.Settings", d.Settings); });
}

utils::Status FromJson(const json::Json& j, Device& d) {
  return All([&] { return json::Bind(j, "id", d.Id); },
             [&] { return json::Bind(j, "table", d.Table); },
             [&] { return BindRecord(j, "device", "entity.DeviceConfig", d.DeviceConfig); });
}

// The two similar keys differ in meaning: "device" is one configuration shared by the whole table,
// "devices" is the list of its members.
utils::Status FromJson(const json::Json& j, Table& t) {
  return All([&] { return json::Bind(j, "id", t.Id); },
             [&] { return json::Bind(j, "project", t.Project); },
             [&] { return BindRecord(j, "device", "entity.DeviceConfig", t.DeviceConfig); },
             [&] { return BindList(j, "devices", "entity.Device", t.Devices); });
}

// Reading the tables descends through devices and their configurations down to tags and ops, and
// an error at any depth comes back up through All as the result of this call. Ids and intervals
// are not checked here, so a caller that uses this overload directly must run Validate itself.
utils::Status FromJson(const json::Json& j, ConfigV4& c) {
  return All([&] { return json::Bind(j, "id", c.ID); },
             [&] { return json::Bind(j, "name", c.Name); },
             [&] { return json::Bind(j, "driverType", c.DriverType); },
             [&] { return BindRecord(j, "device", "entity.DeviceConfig", c.Device); },
             [&] { return BindList(j, "tables", "entity.Table", c.Tables); });
}

// Works in three stages, each run only if the one before succeeded: parsing the text, binding it
// to the model, and validating the result.
utils::Result<ConfigV4> ParseConfigV4(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  ConfigV4 c;
  // A document that is just null counts as an empty configuration. Skipping Validate changes
  // nothing, as there are no tables to check.
  if (doc->is_null()) return c;
  // Refuses other top-level kinds before binding starts. Null and objects are already ruled out,
  // so what is not an array, a string or a boolean must be a number.
  if (!doc->is_object()) {
    return utils::Error(fmt::format("json: cannot unmarshal {} into value of type entity.ConfigV4",
                                    doc->is_array()     ? "array"
                                    : doc->is_string()  ? "string"
                                    : doc->is_boolean() ? "bool"
                                                        : "number"));
  }
  if (auto st = FromJson(*doc, c)) return *st;
  // Has to wait for the complete model: a device's interval may come from its table or the
  // instance, and duplicates show only across the whole list.
  if (auto st = Validate(c)) return *st;
  return c;
}

}  // namespace opcda::entity
