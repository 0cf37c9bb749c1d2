#include "driver/start/start_apply.h"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace driver {

using Json = utils::json::Json;

std::string GroupId::Get() const {
  std::lock_guard lk(mu_);
  return id_;
}

void GroupId::Adopt(const std::string& group) {
  std::lock_guard lk(mu_);
  if (id_.empty()) id_ = group;
}

utils::Context GroupId::Into(const utils::Context& ctx) const {
  const std::string group = Get();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, group);
}

utils::Error TopLevelMismatch(const Json& j, std::string_view type) {
  return utils::Error(fmt::format("json: cannot unmarshal {} into value of type {}",
                                  utils::json::KindName(j), type));
}

utils::Result<entity::Instance> DecodeInstance(std::string_view config,
                                               const std::function<bool()>& abandon) {
  auto parsed = utils::json::Parse(config, abandon);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  entity::Instance inst;
  if (j.is_null()) return inst;
  if (!j.is_object()) return TopLevelMismatch(j, "Instance");
  if (auto err = utils::json::Bind(j, "id", inst.ID)) return *err;
  if (auto err = utils::json::Bind(j, "debug", inst.Debug)) return *err;
  if (auto err = utils::json::Bind(j, "groupId", inst.GroupId)) return *err;
  auto err = utils::json::BindRecords(
      j, "tables", "[]Table", "[]Table", inst.Tables,
      [](const Json& t, entity::InstanceTable& table) -> utils::Status {
        if (auto e = utils::json::Bind(t, "id", table.ID)) return e;
        return utils::json::BindRecords(t, "devices", "[]Device", "[]Device", table.Devices,
                                        [](const Json& d, entity::InstanceDevice& dev) {
                                          return utils::json::Bind(d, "id", dev.ID);
                                        });
      });
  if (err) return *err;
  return inst;
}

utils::Result<utils::Any> ApplyStart(const utils::Context& ctx, Driver& driver, App& app,
                                     TableIndex& index, const entity::Instance& inst,
                                     const std::string& text) {
  if (inst.Debug) logger::SetLevel(*inst.Debug ? logger::DebugLevel : logger::InfoLevel);
  utils::Status err;
  try {
    err = driver.Start(ctx, app, text);
  } catch (const std::exception& e) {
    err = utils::Error(e.what());
  } catch (...) {
    err = utils::Error("unknown error");
  }
  if (err) return *err;
  index.tableOfDevice.Clear();
  index.tablesOfDevice.Clear();
  std::size_t n = 0;
  for (const auto& table : inst.Tables) {
    for (const auto& dev : table.Devices) {
      // Nothing reads the indexes after a stop.
      if (++n % 1024 == 0 && app.Stopping()) return utils::Any();
      index.tablesOfDevice.Update(dev.ID,
                                  [&](std::set<std::string>& ids) { ids.insert(table.ID); });
      index.tableOfDevice.Store(dev.ID, table.ID);
    }
  }
  return utils::Any();
}

}  // namespace driver
