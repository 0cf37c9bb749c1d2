#include <chrono>

#include "opcda/services/services.h"

namespace opcda::services {

void D::readTask(const std::string& clientKey, const std::string& deviceKey, std::int64_t gen) {
  const logger::Logger base = identityLogger();
  std::shared_ptr<lib::DaClient> client;
  {
    std::shared_lock lk(mu_);
    auto it = clients_.find(clientKey);
    if (it != clients_.end()) client = it->second;
  }
  if (!client) {
    base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
        .Errorf("客户端未找到");
    return;
  }
  const bool debug = base.Enabled(logger::Level::Debug);
  if (!client->IsConnected()) {
    if (debug) {
      base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
          .Debugf("客户端未连接");
    }
    return;
  }
  auto [table, id] = entity::ParseDeviceKey(deviceKey);
  const logger::Logger log = base.WithField("deviceKey", deviceKey, "iter", gen);
  if (id.empty()) {
    log.Warnf("无法解析出资产id");
    return;
  }
  std::shared_ptr<const entity::Device> device;
  {
    std::shared_lock lk(mu_);
    auto it = devices_.find(deviceKey);
    if (it != devices_.end()) device = it->second;
  }

  driver::entity::Point point;
  std::size_t tags = 0;
  if (device) {
    tags = device->DeviceConfig.Tags.size();
    point.Fields.reserve(tags);
    for (const entity::Tag& tag : device->DeviceConfig.Tags) {
      utils::Any v = client->Read(tag.ItemId);
      if (v.IsNull()) {
        if (debug) {
          base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
              .Debugf("读取失败: {}", tag.ItemId);
        }
        continue;
      }
      point.Fields.push_back(
          driver::entity::Field{static_cast<const driver::convert::Tag&>(tag), std::move(v)});
    }
  }
  if (point.Fields.empty()) {
    log.Infof("没有数据点要发送");
    return;
  }
  log.Infof("实际发送数据点数={},数据点数={}", point.Fields.size(), tags);
  point.Table = std::move(table);
  point.ID = std::move(id);
  point.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  driver::App* app = app_.load();
  if (app == nullptr) return;
  if (auto err = app->WritePoints(std::move(point))) log.Errorf("发送数据点失败: {}", err->Text());
}

}  // namespace opcda::services
