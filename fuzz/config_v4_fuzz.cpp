// The start configuration as the driver reads it, followed by the same preparation Start does:
// defaults merged into tables, devices grouped by connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opcda/entity/entity.h"
#include "opcda/services/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As read for an AMQP broker too, whose routing keys join the ids with '.'.
  (void)opcda::entity::ParseConfigV4(text, '.');
  auto cfg = opcda::entity::ParseConfigV4(text);
  if (!cfg) return 0;
  auto devices = opcda::services::tables2Devices(cfg->Device.Settings, cfg->Tables);
  auto groups = opcda::services::groupDevices(devices);
  (void)groups;
  return 0;
}
