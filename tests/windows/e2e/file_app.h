// The application of the Windows end-to-end program: what the frame's application does with
// a start configuration from a file and its points, without the platform link: the start
// configuration applied once (as the start file and the start stream apply it), points
// conditioned and published through the point writer, the status listener while it runs
// (when given an address), then a wait for the stop request and the driver's stop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "conn/mq/mq.h"
#include "driver/contracts.h"
#include "driver/points/points.h"
#include "driver/table_index.h"

namespace e2e {

class FileApp final : public driver::App {
 public:
  // statusListen: "host:port" of the status listener, or empty for none.
  FileApp(std::shared_ptr<mq::MQ> mq, std::string project, std::string startText,
          std::string statusListen = {},
          std::chrono::seconds deliveryLag = std::chrono::seconds(30));

  std::string GetProjectId() const override { return project_; }
  void LogDebug(const std::string& table, const std::string& id, const utils::Any& msg) override;
  void LogError(const std::string& table, const std::string& id, const utils::Any& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const utils::Any& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const utils::Any& msg) override;
  utils::Status RunLog(const utils::Context& ctx, const driver::entity::Log& log) override;
  // Applies the start configuration, waits for the stop request, stops the driver; 1 when the
  // start configuration is refused.
  int Start(driver::Driver& driver) override;
  utils::Status UpdateTableData(const utils::Context& ctx, const std::string& table,
                                const std::string& id, const utils::AnyMap& data) override;
  utils::Status WriteEvent(const utils::Context& ctx, const driver::entity::Event& event) override;
  utils::Status WritePoints(driver::entity::Point point) override;
  // For the health and the status page, as the frame's application does.
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) override;

 private:
  const std::shared_ptr<mq::MQ> mq_;
  const std::string project_;
  const std::string startText_;
  const std::string statusListen_;
  const std::chrono::seconds deliveryLag_;
  std::shared_ptr<driver::TableIndex> index_;
  driver::PointWriter points_;
};

}  // namespace e2e
