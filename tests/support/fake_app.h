// The application side for tests of a driver: keeps the points the driver writes and the
// devices it says it runs, and does nothing else. Test doubles with more to do derive from it
// and override what they look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/contracts.h"

namespace testing_support {

class FakeApp : public driver::App {
 public:
  explicit FakeApp(std::string project = "p1") : project_(std::move(project)) {}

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
  // Keeps the point, then fails with the text set by FailWith, if any.
  utils::Status WritePoints(driver::entity::Point point) override {
    std::lock_guard lk(mu_);
    points_.push_back(std::move(point));
    cv_.notify_all();
    if (fail_) return utils::Error(*fail_);
    return {};
  }
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) override {
    std::lock_guard lk(mu_);
    configured_ = devices;
  }

  std::vector<driver::entity::Point> Points() const {
    std::lock_guard lk(mu_);
    return points_;
  }
  std::vector<driver::entity::Point> PointsOf(const std::string& device) const {
    std::lock_guard lk(mu_);
    std::vector<driver::entity::Point> out;
    for (const auto& p : points_) {
      if (p.ID == device) out.push_back(p);
    }
    return out;
  }
  // Waits until at least n points of the device arrived.
  bool WaitPoints(const std::string& device, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t k = 0;
      for (const auto& p : points_) k += p.ID == device ? 1 : 0;
      return k >= n;
    });
  }
  // WritePoints fails with this text from now on; nullopt: succeeds again.
  void FailWith(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  // What the driver last said it runs.
  std::vector<driver::ConfiguredDevice> Configured() const {
    std::lock_guard lk(mu_);
    return configured_;
  }

 private:
  const std::string project_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<driver::entity::Point> points_;
  std::optional<std::string> fail_;
  std::vector<driver::ConfiguredDevice> configured_;
};

}  // namespace testing_support
