#include "opcda/services/devices.h"

#include <utility>

namespace opcda::services {

std::vector<std::shared_ptr<entity::Device>> tables2Devices(entity::Settings defaults,
                                                            std::vector<entity::Table> tables) {
  if (defaults.Interval == 0) defaults.Interval = 5;
  for (auto& table : tables) table.DeviceConfig.Settings.Update(defaults);
  std::vector<std::shared_ptr<entity::Device>> out;
  for (auto& table : tables) {
    const auto tags =
        std::make_shared<const std::vector<entity::Tag>>(std::move(table.DeviceConfig.Tags));
    for (auto& device : table.Devices) {
      auto d = std::make_shared<entity::Device>(std::move(device));
      d->DeviceConfig.Update(table.DeviceConfig, tags);
      d->Table = table.Id;
      d->DeviceConfig.AddItemPrefix();
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::unordered_map<std::string, entity::ClientSetting> groupDevices(
    const std::vector<std::shared_ptr<entity::Device>>& devices) {
  std::unordered_map<std::string, entity::ClientSetting> groups;
  for (const auto& d : devices) {
    const auto& settings = d->DeviceConfig.Settings;
    auto [it, added] = groups.try_emplace(settings.ConnectionKey());
    if (added) it->second.CInfo = static_cast<const entity::ConnectionSetting&>(settings);
    it->second.Devices.push_back(d);
    const auto& config = d->DeviceConfig;
    for (std::size_t i = 0; i < config.TagCount(); ++i) {
      it->second.ItemIds.push_back(config.ItemIdAt(i));
    }
  }
  return groups;
}

}  // namespace opcda::services
