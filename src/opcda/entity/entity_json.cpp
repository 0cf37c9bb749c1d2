// Reading the configuration model from the start configuration document.
#include <fmt/format.h>

#include "driver/convert/tag_json.h"
#include "opcda/entity/entity.h"
#include "utils/utf8.h"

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

namespace {

// s with each byte of broken UTF-8 replaced by the noncharacter U+FDD0 instead of the reader's
// U+FFFD: an id that reads differently from the two texts held broken bytes.
std::string MarkBrokenUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const utils::Utf8Char c = utils::DecodeUtf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.size));
    } else {
      out += "\xEF\xB7\x90";
    }
    i += c.size;
  }
  return out;
}

utils::Error Broken(std::string_view what, const std::string& id, const std::string& where) {
  return utils::Error(fmt::format("{} id \"{}\"{} is not valid UTF-8", what, id, where));
}

// The first tag id that differs between two readings of one list of tags.
utils::Status BrokenTag(const std::vector<Tag>& a, const std::vector<Tag>& b,
                        const std::string& owner) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].ID != b[i].ID) return Broken("tag", a[i].ID, " of " + owner);
  }
  return {};
}

// The first table, device or tag id that differs between a (the reader's repair) and b (the
// marked one): the reader would have changed it silently, and the platform would never find it
// again in what is published.
utils::Status BrokenIds(const ConfigV4& a, const ConfigV4& b) {
  for (std::size_t t = 0; t < a.Tables.size() && t < b.Tables.size(); ++t) {
    const Table& ta = a.Tables[t];
    const Table& tb = b.Tables[t];
    if (ta.Id != tb.Id) return Broken("table", ta.Id, "");
    if (auto st = BrokenTag(ta.DeviceConfig.Tags, tb.DeviceConfig.Tags,
                            fmt::format("table \"{}\"", ta.Id))) {
      return st;
    }
    for (std::size_t d = 0; d < ta.Devices.size() && d < tb.Devices.size(); ++d) {
      const Device& da = ta.Devices[d];
      const Device& db = tb.Devices[d];
      if (da.Id != db.Id) return Broken("device", da.Id, fmt::format(" in table \"{}\"", ta.Id));
      if (auto st = BrokenTag(da.DeviceConfig.Tags, db.DeviceConfig.Tags,
                              fmt::format("device \"{}\" in table \"{}\"", da.Id, ta.Id))) {
        return st;
      }
    }
  }
  return {};
}

}  // namespace

utils::Result<ConfigV4> ParseConfigV4(std::string_view text, char topicSeparator,
                                      const std::function<bool()>& abandon) {
  auto doc = json::Parse(text, abandon);
  if (!doc) return doc.error();
  ConfigV4 c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) {
    return utils::Error(fmt::format("json: cannot unmarshal {} into value of type entity.ConfigV4",
                                    doc->is_array()     ? "array"
                                    : doc->is_string()  ? "string"
                                    : doc->is_boolean() ? "bool"
                                                        : "number"));
  }
  if (abandon && abandon()) return utils::Error(json::kAbandonedText);
  if (auto st = FromJson(*doc, c)) return *st;
  if (abandon && abandon()) return utils::Error(json::kAbandonedText);
  if (!utils::ValidUtf8(text)) {
    ConfigV4 marked;
    auto other = json::Parse(MarkBrokenUtf8(text));
    if (other && !FromJson(*other, marked)) {
      if (auto st = BrokenIds(c, marked)) return *st;
    }
  }
  if (auto st = Validate(c, topicSeparator)) return *st;
  return c;
}

}  // namespace opcda::entity
