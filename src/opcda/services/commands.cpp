#include <fmt/format.h>

#include <string_view>

#include "opcda/services/driver_stats.h"
#include "opcda/services/services.h"
#include "utils/json/json.h"

namespace opcda::services {

namespace {

// Reports anything unrecognised as a number, which holds because the caller has already let
// objects and null through.
const char* KindName(const utils::json::Json& j) {
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  return "number";
}

// A body that is JSON but not an object (nor null) is refused as the decoder refuses it,
// rather than read as an empty request that does nothing and answers success.
template <class T>
utils::Status ReadBody(const std::string& body, std::string_view type, T& out) {
  auto doc = utils::json::Parse(body);
  if (!doc.ok()) return doc.error();
  // A body of [1] for entity.Tag fails with "json: cannot unmarshal array into value of type
  // entity.Tag". A null body goes on to the decoder like an object.
  if (!doc->is_object() && !doc->is_null()) {
    return utils::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindName(*doc), type));
  }
  return entity::FromJson(*doc, out);
}

}  // namespace

utils::Result<std::shared_ptr<lib::DaServerClient>> OpcdaDriver::findClient(
    const driver::entity::Command& cmd, std::string& deviceKey) const {
  deviceKey = entity::DeviceKey(cmd.Table, cmd.Id);
  std::shared_ptr<lib::DaServerClient> client;
  {
    std::shared_lock lk(mu_);
    auto dev = devices_.find(deviceKey);
    if (dev == devices_.end()) return utils::Error("未找到相关资产配置");
    auto it = clients_.find(dev->second->DeviceConfig.Settings.ConnectionKey());
    if (it == clients_.end()) return utils::Error("未找到相关客户端");
    client = it->second;
  }
  if (!client->IsConnected()) return utils::Error("对应客户端未连接");
  return client;
}

utils::Result<utils::Any> OpcdaDriver::Run(const utils::Context& ctx, driver::App& /*app*/,
                                           const driver::entity::Command& cmd) {
  // Counted before the work starts, so commands includes the failed ones.
  ProcessDriverStats().commands.Inc();
  auto result = run(ctx, cmd);
  if (!result.ok()) ProcessDriverStats().commandFailures.Inc();
  return result;
}

utils::Result<utils::Any> OpcdaDriver::run(const utils::Context& ctx,
                                           const driver::entity::Command& cmd) {
  const std::int64_t gen = Iter();
  entity::Command command;
  if (auto err = ReadBody(cmd.Command, "entity.Command", command)) return *err;
  std::string deviceKey;
  auto client = findClient(cmd, deviceKey);
  if (!client.ok()) return client.error();

  for (entity::Op& op : command.Ops) {
    // With Params {"sp": 42}, an op whose Param is "sp" writes 42 in place of its own Value; an op
    // whose Param is not among them keeps its Value. All values are settled before the first
    // write.
    if (auto p = command.Params.find(op.Param); p != command.Params.end()) op.Value = p->second;
  }
  const logger::Logger log = logger::WithContext(ctx).WithField("iter", gen);
  for (const entity::Op& op : command.Ops) {
    const std::string value = utils::ToText(op.Value);
    // Ops are written in order and the first error ends the command. If the second of three fails,
    // the first stays written and the third is not tried.
    if (auto err = (*client)->Write(op.ItemId, op.Value)) {
      log.Warnf("数据点写入失败: ms={}, imteId={}, value={}, device={}", err->Text(), op.ItemId,
                value, deviceKey);
      return *err;
    }
    log.Infof("指令执行成功: imteId={}, value={}, device={}", op.ItemId, value, deviceKey);
  }
  return utils::Any();
}

utils::Result<utils::Any> OpcdaDriver::WriteTag(const utils::Context& ctx, driver::App& /*app*/,
                                                const driver::entity::Command& cmd) {
  ProcessDriverStats().tagWrites.Inc();
  auto result = writeTag(ctx, cmd);
  if (!result.ok()) ProcessDriverStats().tagWriteFailures.Inc();
  return result;
}

// Works as run does, but the body is a single tag carrying its own value, with no parameters to
// fill in.
utils::Result<utils::Any> OpcdaDriver::writeTag(const utils::Context& ctx,
                                                const driver::entity::Command& cmd) {
  const std::int64_t gen = Iter();
  entity::Tag tag;
  if (auto err = ReadBody(cmd.Command, "entity.Tag", tag)) return *err;
  std::string deviceKey;
  auto client = findClient(cmd, deviceKey);
  if (!client.ok()) return client.error();

  const logger::Logger log = logger::WithContext(ctx).WithField("iter", gen);
  const std::string value = utils::ToText(tag.Value);
  if (auto err = (*client)->Write(tag.ItemId, tag.Value)) {
    log.Warnf("数据点写入失败: ms={}, imteId={}, value={}, device={}", err->Text(), tag.ItemId,
              value, deviceKey);
    return *err;
  }
  log.Infof("数据点写入成功: imteId={}, value={}, device={}", tag.ItemId, value, deviceKey);
  return utils::Any();
}

}  // namespace opcda::services
