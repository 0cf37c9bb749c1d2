// Command and write-tag bodies through the driver's own entry points. No device is configured,
// so each call ends after decoding: with a decoding error or "未找到相关资产配置".
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/contracts.h"
#include "opcda/services/services.h"
#include "support/fake_app.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing_support::FakeApp app("fuzz");
  static opcda::services::OpcdaDriver d(opcda::services::Options{});
  if (size == 0) return 0;
  driver::entity::Command cmd;
  cmd.Table = "t1";
  cmd.Id = "d1";
  // The first byte picks the entry point so one corpus covers both body shapes.
  cmd.Command.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  utils::Context ctx = utils::Context::Background();
  auto r = (data[0] & 1) ? d.WriteTag(ctx, app, cmd) : d.Run(ctx, app, cmd);
  (void)r;
  return 0;
}
