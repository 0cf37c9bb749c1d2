#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "opcda/entity/entity.h"

namespace {

using opcda::entity::Command;
using opcda::entity::DeviceConfig;
using opcda::entity::Settings;
using opcda::entity::Tag;

Tag MakeTag(const std::string& id, const std::string& item) {
  Tag t;
  t.ID = id;
  t.ItemId = item;
  return t;
}

Command MakeCommand(const std::string& id) {
  Command c;
  c.Id = id;
  return c;
}

std::vector<std::string> ItemIds(const DeviceConfig& d) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < d.TagCount(); ++i) out.push_back(d.ItemIdAt(i));
  return out;
}

std::vector<std::string> CommandIds(const DeviceConfig& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Commands) out.push_back(c.Id);
  return out;
}

// A device and its table, each with one tag and one command unless a case changes them;
// the instance defaults go into the table first, as the driver prepares them.
struct MergeCase {
  const char* name;
  std::function<void(Settings& device, Settings& table, Settings& instance)> setup;
  double interval;
  std::optional<bool> overWrite;
  std::vector<std::string> items;     // after Update and AddItemPrefix
  std::vector<std::string> commands;  // after Update
};

TEST(EntityMerge, DeviceInheritsFromTableAndInstance) {
  const std::vector<MergeCase> cases = {
      {"interval 0 takes the table's",
       [](Settings& d, Settings& t, Settings&) {
         d.Interval = 0;
         t.Interval = 5;
       },
       5,
       std::nullopt,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"negative interval stays",
       [](Settings& d, Settings& t, Settings&) {
         d.Interval = -1;
         t.Interval = 5;
       },
       -1,
       std::nullopt,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"interval from the instance through the table",
       [](Settings&, Settings&, Settings& i) { i.Interval = 2.5; },
       2.5,
       std::nullopt,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"OverWrite unset everywhere merges",
       [](Settings&, Settings&, Settings&) {},
       0,
       std::nullopt,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"device false beats table true",
       [](Settings& d, Settings& t, Settings&) {
         d.OverWrite = false;
         t.OverWrite = true;
       },
       0,
       false,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"device unset, table true: own tags only",
       [](Settings&, Settings& t, Settings&) { t.OverWrite = true; },
       0,
       true,
       {"d1"},
       {"dc"}},
      {"instance true reaches the device",
       [](Settings&, Settings&, Settings& i) { i.OverWrite = true; },
       0,
       true,
       {"d1"},
       {"dc"}},
      {"table false beats instance true",
       [](Settings&, Settings& t, Settings& i) {
         t.OverWrite = false;
         i.OverWrite = true;
       },
       0,
       false,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"blank device prefix blocks the table's",
       [](Settings& d, Settings& t, Settings&) {
         d.ItemPrefixName = "   ";
         t.ItemPrefixName = "A.";
       },
       0,
       std::nullopt,
       {"d1", "t1"},
       {"dc", "tc"}},
      {"table prefix trimmed, applied to inherited tags too",
       [](Settings&, Settings& t, Settings&) { t.ItemPrefixName = " A. "; },
       0,
       std::nullopt,
       {"A.d1", "A.t1"},
       {"dc", "tc"}},
      {"device prefix wins",
       [](Settings& d, Settings& t, Settings&) {
         d.ItemPrefixName = "D.";
         t.ItemPrefixName = "A.";
       },
       0,
       std::nullopt,
       {"D.d1", "D.t1"},
       {"dc", "tc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig device, table;
    Settings instance;
    device.Tags = {MakeTag("x", "d1")};
    device.Commands = {MakeCommand("dc")};
    table.Tags = {MakeTag("x", "t1")};  // same id as the device's: both are kept
    table.Commands = {MakeCommand("tc")};
    c.setup(device.Settings, table.Settings, instance);
    const DeviceConfig tableBefore = table;

    table.Settings.Update(instance);
    device.Update(table);
    device.AddItemPrefix();

    EXPECT_EQ(device.Settings.Interval, c.interval);
    EXPECT_EQ(device.Settings.OverWrite, c.overWrite);
    EXPECT_EQ(ItemIds(device), c.items);
    EXPECT_EQ(CommandIds(device), c.commands);
    EXPECT_EQ(ItemIds(table), ItemIds(tableBefore)) << "the source is not changed";
  }
}

// The devices of a table share its tag list; each sees the tags with its own prefix, and the
// list keeps the table's item ids.
TEST(EntityMerge, DevicesShareTheTablesTagsWithTheirOwnPrefix) {
  DeviceConfig table, a, b;
  table.Tags = {MakeTag("x", "T1"), MakeTag("y", "T2")};
  const auto shared = std::make_shared<const std::vector<opcda::entity::Tag>>(table.Tags);
  a.Settings.ItemPrefixName = " A. ";
  a.Tags = {MakeTag("own", "O1")};
  a.Update(table, shared);
  b.Update(table, shared);
  a.AddItemPrefix();
  b.AddItemPrefix();
  EXPECT_EQ(ItemIds(a), (std::vector<std::string>{"A.O1", "A.T1", "A.T2"}));
  EXPECT_EQ(ItemIds(b), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(a.TableTags, b.TableTags);
  EXPECT_EQ(&a.TagAt(2), &b.TagAt(1));
  EXPECT_EQ((*shared)[0].ItemId, "T1");
}

TEST(EntityMerge, ConnectionFieldsFillOnlyWhenEmptyAndClsIdStays) {
  Settings device, table;
  device.Host = "h-dev";
  table.Host = "h-tab";
  table.Domain = "dom";
  table.ProgId = "Srv.1";
  table.User = "u";
  table.Password = "p";
  table.ClsId = "{CLS}";
  device.Update(table);
  EXPECT_EQ(device.Host, "h-dev");
  EXPECT_EQ(device.Domain, "dom");
  EXPECT_EQ(device.ProgId, "Srv.1");
  EXPECT_EQ(device.User, "u");
  EXPECT_EQ(device.Password, "p");
  EXPECT_EQ(device.ClsId, "");

  // The same through a DeviceConfig, and through ConnectionSetting alone.
  DeviceConfig d, t;
  t.Settings.ClsId = "{CLS}";
  d.Update(t);
  EXPECT_EQ(d.Settings.ClsId, "");
  opcda::entity::ConnectionSetting cd, ct;
  ct.ClsId = "{CLS}";
  ct.ProgId = "P";
  cd.Update(ct);
  EXPECT_EQ(cd.ClsId, "");
  EXPECT_EQ(cd.ProgId, "P");
}

TEST(EntityKeys, DeviceKeys) {
  EXPECT_EQ(opcda::entity::DeviceKey("t1", "d1"), "t1\\d1");
  opcda::entity::Device dev;
  dev.Table = "t1";
  dev.Id = "d1";
  EXPECT_EQ(dev.DeviceKey(), "t1\\d1");

  const struct {
    const char* key;
    const char* table;
    const char* device;
  } cases[] = {
      {"t1\\d1", "t1", "d1"}, {"t1", "t1", ""},   {"t1\\d1\\x", "t1", "d1"},
      {"", "", ""},           {"\\d1", "", "d1"}, {"t1\\", "t1", ""},
  };
  for (const auto& c : cases) {
    auto [table, device] = opcda::entity::ParseDeviceKey(c.key);
    EXPECT_EQ(table, c.table) << c.key;
    EXPECT_EQ(device, c.device) << c.key;
  }
}

TEST(EntityKeys, ConnectionKeyAndItsLoggedForm) {
  Settings s;
  s.ProgId = "Srv.1";
  EXPECT_EQ(s.ConnectionKey(), "\\\\Srv.1\\\\\\");
  EXPECT_EQ(s.LogKey(), "\\\\Srv.1\\\\\\");

  // Devices that differ only by class id name different servers: different keys.
  Settings other = s;
  other.ClsId = "{C}";
  EXPECT_NE(other.ConnectionKey(), s.ConnectionKey());
  EXPECT_EQ(other.LogKey(), "\\\\Srv.1\\{C}\\\\");

  s.Host = "h";
  s.Domain = "d";
  s.User = "u";
  s.Password = "secret";
  EXPECT_EQ(s.ConnectionKey(), "h\\d\\Srv.1\\\\u\\secret");
  EXPECT_EQ(s.LogKey(), "h\\d\\Srv.1\\\\u\\");
  EXPECT_EQ(opcda::entity::LogConnectionKey(s.ConnectionKey()), "h\\d\\Srv.1\\\\u\\");

  // A backslash inside a field only shortens what is shown; the password never appears.
  s.User = "CORP\\bob";
  s.Password = "pa\\ss";
  const std::string logged = opcda::entity::LogConnectionKey(s.ConnectionKey());
  EXPECT_EQ(logged, "h\\d\\Srv.1\\\\CORP\\");
  EXPECT_EQ(logged.find("pa"), std::string::npos);
  EXPECT_EQ(opcda::entity::LogConnectionKey("no separators"), "");
}

TEST(EntityKeys, MsIntervalTruncates) {
  const struct {
    double seconds;
    std::int32_t ms;
  } cases[] = {{2.5, 2500}, {0.0004, 0},  {0.0005, 0},       {1, 1000},         {0.0019, 1},
               {-1, -1000}, {-0.0009, 0}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}};
  for (const auto& c : cases) {
    Settings s;
    s.Interval = c.seconds;
    EXPECT_EQ(s.MsInterval(), c.ms) << c.seconds;
  }
}

TEST(EntityJson, ReadsTheStartConfiguration) {
  const char* doc = R"({
    "id": "inst", "Name": "n", "driverType": "opcda",
    "device": {"settings": {"interval": 2, "OVERWRITE": null, "clsid": "{C}"},
               "tags": [{"id": "ignored"}]},
    "tables": [{
      "id": "t1", "project": "p1",
      "device": {
        "settings": {"host": "h", "domain": "d", "progId": "Srv.1", "user": "u",
                     "password": "pw", "itemPrefixName": " A. ", "overWrite": false,
                     "value": 7, "unknown": [1]},
        "tags": [{"id": "temp", "name": "Temp", "fixed": 2, "itemId": "T", "rw": true,
                  "groupName": "g", "Value": 1.5}],
        "commands": [{"id": "c1", "name": "start",
                      "ops": [{"itemId": "Run", "param": "on", "Value": {"k": [1, "x"]}}],
                      "params": {"on": true, "n": 3}}]
      },
      "devices": [{"id": "d1", "table": "other", "device": {"tags": null}}, {"id": "d2"}]
    }]
  })";
  auto cfg = opcda::entity::ParseConfigV4(doc);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->ID, "inst");
  EXPECT_EQ(cfg->Name, "n");
  EXPECT_EQ(cfg->Device.Settings.Interval, 2);
  EXPECT_FALSE(cfg->Device.Settings.OverWrite.has_value());
  EXPECT_EQ(cfg->Device.Settings.ClsId, "{C}");
  ASSERT_EQ(cfg->Tables.size(), 1u);
  const auto& t = cfg->Tables[0];
  EXPECT_EQ(t.Project, "p1");
  const auto& s = t.DeviceConfig.Settings;
  EXPECT_EQ(s.ConnectionKey(), "h\\d\\Srv.1\\\\u\\pw");
  EXPECT_EQ(s.ItemPrefixName, " A. ");
  EXPECT_EQ(s.OverWrite, std::optional<bool>(false));
  EXPECT_EQ(s.Value, utils::Any(7.0));
  ASSERT_EQ(t.DeviceConfig.Tags.size(), 1u);
  const auto& tag = t.DeviceConfig.Tags[0];
  EXPECT_EQ(tag.ID, "temp");
  EXPECT_EQ(tag.Name, "Temp");
  EXPECT_EQ(tag.Fixed, std::optional<std::int32_t>(2));
  EXPECT_EQ(tag.ItemId, "T");
  EXPECT_TRUE(tag.Rw);
  EXPECT_EQ(tag.GroupName, "g");
  EXPECT_EQ(tag.Value, utils::Any(1.5));
  ASSERT_EQ(t.DeviceConfig.Commands.size(), 1u);
  const auto& cmd = t.DeviceConfig.Commands[0];
  ASSERT_EQ(cmd.Ops.size(), 1u);
  EXPECT_EQ(cmd.Ops[0].ItemId, "Run");
  EXPECT_EQ(cmd.Ops[0].Param, "on");
  // An object value survives as it was written.
  EXPECT_EQ(cmd.Ops[0].Value, utils::Any(utils::AnyMap{{"k", utils::AnyList{1.0, "x"}}}));
  EXPECT_EQ(cmd.Params.at("on"), utils::Any(true));
  EXPECT_EQ(cmd.Params.at("n"), utils::Any(3.0));
  ASSERT_EQ(t.Devices.size(), 2u);
  EXPECT_EQ(t.Devices[0].Id, "d1");
  EXPECT_EQ(t.Devices[0].Table, "other");
  EXPECT_EQ(t.Devices[1].Id, "d2");
}

TEST(EntityJson, WrongKindsFailTheWholeDocument) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"tables": "x"})",
       R"(json: cannot unmarshal string into field "tables" of type []entity.Table)"},
      {R"({"tables": [{"device": {"settings": {"interval": "5"}}}]})",
       R"(json: cannot unmarshal string into field "interval" of type float64)"},
      {R"({"tables": [{"devices": [3]}]})",
       R"(json: cannot unmarshal number into field "devices" of type entity.Device)"},
      {R"([1])", "json: cannot unmarshal array into value of type entity.ConfigV4"},
  };
  for (const auto& c : cases) {
    auto cfg = opcda::entity::ParseConfigV4(c.doc);
    ASSERT_FALSE(cfg.ok()) << c.doc;
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
  auto bad = opcda::entity::ParseConfigV4("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("json: ", 0), 0u);
}

// Ids that would split or merge device keys and topics, ids given twice, intervals that cannot
// run and devices or tags that could only fail at every cycle are refused with the id, device or
// tag named; everything else reads.
TEST(EntityJson, ConfigurationsWhoseDevicesCannotBeToldApartOrRunAreRefused) {
  const struct {
    const char* name;
    const char* doc;
    const char* error;     // empty: accepted
    char separator = '/';  // of the broker's addresses
  } cases[] = {
      {"plain ids", R"({"tables":[{"id":"a","devices":[{"id":"b"},{"id":"c"}]},
                                  {"id":"b","devices":[{"id":"b"}]}]})",
       ""},
      {"backslash in a device id", R"({"tables":[{"id":"a","devices":[{"id":"b\\c"}]}]})",
       R"(device id "b\c" in table "a" holds '\', which ids may not hold)"},
      {"backslash in a table id", R"({"tables":[{"id":"a\\b","devices":[{"id":"c"}]}]})",
       R"(table id "a\b" holds '\', which ids may not hold)"},
      {"slash in a device id", R"({"tables":[{"id":"a","devices":[{"id":"x/y"}]}]})",
       R"(device id "x/y" in table "a" holds '/', which ids may not hold)"},
      {"table given twice", R"({"tables":[{"id":"a"},{"id":"b"},{"id":"a"}]})",
       R"(table id "a" is given twice)"},
      {"device given twice in a table",
       R"({"tables":[{"id":"a","devices":[{"id":"d"},{"id":"e"},{"id":"d"}]}]})",
       R"(device id "d" is given twice in table "a")"},
      {"interval at the shortest", R"({"tables":[{"id":"a","devices":[
           {"id":"d","device":{"settings":{"interval":0.1}}}]}]})",
       ""},
      {"device interval below", R"({"tables":[{"id":"a","devices":[
           {"id":"d","device":{"settings":{"interval":0.001}}}]}]})",
       R"(device "d" in table "a": interval 0.001 s is below the shortest, 0.1 s)"},
      {"negative interval", R"({"tables":[{"id":"a","devices":[
           {"id":"d","device":{"settings":{"interval":-1}}}]}]})",
       R"(device "d" in table "a": interval -1 s is below the shortest, 0.1 s)"},
      {"table's interval inherited",
       R"({"tables":[{"id":"a","device":{"settings":{"interval":0.05}},
           "devices":[{"id":"d"}]}]})",
       R"(device "d" in table "a": interval 0.05 s is below the shortest, 0.1 s)"},
      {"instance's interval inherited", R"({"device":{"settings":{"interval":0.01}},
           "tables":[{"id":"a","devices":[{"id":"d"}]}]})",
       R"(device "d" in table "a": interval 0.01 s is below the shortest, 0.1 s)"},
      {"device's own overrides a short default", R"({"device":{"settings":{"interval":0.01}},
           "tables":[{"id":"a","devices":[{"id":"d","device":{"settings":{"interval":1}}}]}]})",
       ""},
      {"empty device id", R"({"tables":[{"id":"a","devices":[{"id":"d"},{"id":""}]}]})",
       R"(a device of table "a" has an empty id)"},
      {"null device", R"({"tables":[{"id":"a","devices":[null]}]})",
       R"(a device of table "a" has an empty id)"},
      {"empty itemId of a device's tag", R"({"tables":[{"id":"a","devices":[
           {"id":"d","device":{"tags":[{"id":"v","itemId":"I.1"},{"id":"w","itemId":""}]}}]}]})",
       R"(tag "w" of device "d" in table "a" has an empty itemId)"},
      {"empty itemId of a table's tag", R"({"tables":[{"id":"a","device":{"tags":[{"id":"v"}]},
           "devices":[{"id":"d"}]}]})",
       R"(tag "v" of table "a" has an empty itemId)"},
      {"tag id not UTF-8",
       "{\"tables\":[{\"id\":\"a\",\"devices\":[{\"id\":\"d\",\"device\":"
       "{\"tags\":[{\"id\":\"t\xff\",\"itemId\":\"I\"}]}}]}]}",
       "tag id \"t\uFFFD\" of device \"d\" in table \"a\" is not valid UTF-8"},
      {"device id not UTF-8", "{\"tables\":[{\"id\":\"a\",\"devices\":[{\"id\":\"\xC3(\"}]}]}",
       "device id \"\uFFFD(\" in table \"a\" is not valid UTF-8"},
      {"broken UTF-8 outside ids reads repaired, as U+FFFD does itself",
       "{\"tables\":[{\"id\":\"a\uFFFD\",\"devices\":[{\"id\":\"d\",\"device\":{\"tags\":"
       "[{\"id\":\"v\",\"name\":\"\xff\",\"itemId\":\"I\"}]}}]}]}",
       ""},
      // Ids the broker would refuse as a topic level: the connection would drop on every publish
      // and hold up every other device.
      {"line feed in a device id", R"({"tables":[{"id":"a","devices":[{"id":"b\nc"}]}]})",
       R"(device id "b\nc" in table "a" holds the control character U+000A, which ids may not hold)"},
      {"control character in a table id", R"({"tables":[{"id":"a\u0001","devices":[]}]})",
       R"(table id "a\u0001" holds the control character U+0001, which ids may not hold)"},
      {"NUL in a device id", R"({"tables":[{"id":"a","devices":[{"id":"b\u0000"}]}]})",
       R"(device id "b\u0000" in table "a" holds the control character U+0000, which ids may not hold)"},
      {"C1 control in a device id", R"({"tables":[{"id":"a","devices":[{"id":"b\u0085"}]}]})",
       R"(device id "b\u0085" in table "a" holds the control character U+0085, which ids may not hold)"},
      {"plus in a device id", R"({"tables":[{"id":"a","devices":[{"id":"b+"}]}]})",
       R"(device id "b+" in table "a" holds '+', which ids may not hold)"},
      {"hash in a table id", R"({"tables":[{"id":"#","devices":[]}]})",
       R"(table id "#" holds '#', which ids may not hold)"},
      {"noncharacter in a device id", R"({"tables":[{"id":"a","devices":[{"id":"\uFFFF"}]}]})",
       "device id \"\xEF\xBF\xBF\" in table \"a\" holds the noncharacter U+FFFF, which ids may not "
       "hold"},
      {"dots and other scripts are ids like any", R"({"tables":[{"id":"a.b","devices":[{"id":"c"}]},
           {"id":"a","devices":[{"id":"b.c"},{"id":"温度"}]}]})",
       ""},
      {"dots that make one routing key of two devices on AMQP",
       R"({"tables":[{"id":"a.b","devices":[{"id":"c"}]},{"id":"a","devices":[{"id":"b.c"}]}]})",
       R"(device "c" in table "a.b" and device "b.c" in table "a" share the routing key "a.b.c": their messages could not be told apart)",
       '.'},
      {"dots that keep routing keys apart", R"({"tables":[{"id":"a.b","devices":[{"id":"c"}]},
           {"id":"a","devices":[{"id":"b"}]}]})",
       "", '.'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = opcda::entity::ParseConfigV4(c.doc, c.separator);
    if (*c.error == '\0') {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Text(), c.error);
    }
  }
  // The JSON reader repairs broken UTF-8; a configuration built otherwise is checked all the same.
  opcda::entity::ConfigV4 broken;
  broken.Tables.push_back({"a\xC3(", "", {}, {}});
  auto err = opcda::entity::Validate(broken);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), R"(table id "a\xC3(" is not valid UTF-8)");
}

}  // namespace
