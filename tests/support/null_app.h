// An application that does nothing: the base of the test and fuzz doubles, which override only
// what they look at.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/contracts.h"

namespace testing_app {

class NullApp : public driver::App {
 public:
  explicit NullApp(std::string project) : project_(std::move(project)) {}
  std::string GetProjectId() const override { return project_; }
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
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>&) override {}

 private:
  std::string project_;
};

}  // namespace testing_app
