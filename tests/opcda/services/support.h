// Test doubles for the driver: a recording App, a log capture and a temporary folder with a
// simulation file.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/contracts.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/null_app.h"
#include "utils/context.h"

namespace opcda::services::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class TempDir {
 public:
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  testing_support::TempDir dir_{"od-services"};
  std::string path_ = dir_.path().string();
};

// Records every point; WritePoints fails with `failWith` when set.
class RecordingApp : public testing_app::NullApp {
 public:
  RecordingApp() : NullApp("p1") {}
  utils::Status WritePoints(driver::entity::Point point) override;

  std::vector<driver::entity::Point> Points() const;
  std::vector<driver::entity::Point> PointsOf(const std::string& device) const;
  // Waits until at least n points of the device arrived.
  bool WaitPoints(const std::string& device, std::size_t n,
                  std::chrono::milliseconds timeout = 10s) const;
  void FailWith(std::optional<std::string> text);
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) override;
  // What the driver last said it runs.
  std::vector<driver::ConfiguredDevice> Configured() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<driver::entity::Point> points_;
  std::optional<std::string> fail_;
  std::vector<driver::ConfiguredDevice> configured_;
};

// Makes the default logger write JSON records at debug level to a file and reads them back.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir);
  std::vector<Json> Records() const;
  std::vector<Json> WithMsg(const std::string& msg) const;
  std::vector<std::string> Messages() const;
  // Polls the file until pred holds for the records, or the timeout passes.
  bool WaitUntil(const std::function<bool(const std::vector<Json>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) const;
  bool WaitMsg(const std::string& msg, std::size_t n = 1,
               std::chrono::milliseconds timeout = 10s) const;

 private:
  std::string path_;
};

// A request context as the platform link makes it.
utils::Context RequestContext();

}  // namespace opcda::services::testing
