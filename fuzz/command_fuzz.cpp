// Command and write-tag bodies through the driver's own entry points. No device is configured,
// so each call ends after decoding: with a decoding error or "未找到相关资产配置".
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/contracts.h"
#include "opcda/services/services.h"

namespace {

class NullApp : public driver::App {
 public:
  std::string GetProjectId() const override { return "fuzz"; }
  void LogDebug(const std::string&, const std::string&, const utils::Any&) override {}
  void LogError(const std::string&, const std::string&, const utils::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const utils::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const utils::Any&) override {}
  utils::Status RunLog(const utils::Context&, const driver::entity::Log&) override { return {}; }
  int Start(driver::Driver&) override { return 0; }
  utils::Status UpdateTableData(const utils::Context&, const std::string&, const std::string&,
                                const utils::AnyMap&) override {
    return {};
  }
  utils::Status WriteEvent(const utils::Context&, const driver::entity::Event&) override {
    return {};
  }
  utils::Status WritePoints(driver::entity::Point) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullApp app;
  static opcda::services::D d(opcda::services::Options{});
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
