#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace opcda::services::testing {

void TempDir::Write(const std::string& name, const std::string& text) const {
  testing_support::WriteFile(File(name), text);
}

utils::Status RecordingApp::WritePoints(driver::entity::Point point) {
  std::lock_guard lk(mu_);
  points_.push_back(std::move(point));
  cv_.notify_all();
  if (fail_) return utils::Error(*fail_);
  return {};
}

std::vector<driver::entity::Point> RecordingApp::Points() const {
  std::lock_guard lk(mu_);
  return points_;
}

std::vector<driver::entity::Point> RecordingApp::PointsOf(const std::string& device) const {
  std::lock_guard lk(mu_);
  std::vector<driver::entity::Point> out;
  for (const auto& p : points_)
    if (p.ID == device) out.push_back(p);
  return out;
}

bool RecordingApp::WaitPoints(const std::string& device, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& p : points_) k += p.ID == device ? 1 : 0;
    return k >= n;
  });
}

void RecordingApp::FailWith(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  fail_ = std::move(text);
}

void RecordingApp::ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) {
  std::lock_guard lk(mu_);
  configured_ = devices;
}

std::vector<driver::ConfiguredDevice> RecordingApp::Configured() const {
  std::lock_guard lk(mu_);
  return configured_;
}

LogCapture::LogCapture(const TempDir& dir) : path_(dir.File("driver.log")) {
  logger::Config cfg;
  cfg.Level = logger::DebugLevel;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = path_;
  logger::InitLogger(cfg);
}

std::vector<Json> LogCapture::Records() const {
  std::ifstream in(path_);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> LogCapture::WithMsg(const std::string& msg) const {
  std::vector<Json> out;
  for (auto& r : Records())
    if (r.value("msg", "") == msg) out.push_back(r);
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.value("msg", ""));
  return out;
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<Json>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(Records())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool LogCapture::WaitMsg(const std::string& msg, std::size_t n,
                         std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<Json>& rs) {
        std::size_t k = 0;
        for (const auto& r : rs) k += r.value("msg", "") == msg ? 1 : 0;
        return k >= n;
      },
      timeout);
}

utils::Context RequestContext() {
  utils::Context c = utils::Context::Background();
  c = logger::NewProjectContext(c, "p1");
  c = logger::NewGroupContext(c, "g1");
  c = logger::NewServiceContext(c, "svc1");
  c = logger::NewModuleContext(c, "request");
  return c;
}

}  // namespace opcda::services::testing
