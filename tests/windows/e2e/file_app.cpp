#include "file_app.h"

#include <exception>

#include "driver/app/shutdown.h"
#include "driver/points/point_stats.h"
#include "driver/start/start_apply.h"
#include "logger/logger.h"
#include "status/server.h"

namespace e2e {

namespace {
utils::Error NoLink() { return utils::Error("platform link not started"); }
}  // namespace

FileApp::FileApp(std::shared_ptr<mq::MQ> mq, std::string project, std::string startText,
                 std::string statusListen, std::chrono::seconds deliveryLag)
    : mq_(mq),
      project_(project),
      startText_(std::move(startText)),
      statusListen_(std::move(statusListen)),
      deliveryLag_(deliveryLag),
      index_(std::make_shared<driver::TableIndex>()),
      points_(std::move(mq), std::move(project), index_) {}

void FileApp::ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) {
  driver::ProcessPointStats().ConfigureDevices(devices, [] { return false; });
}

void FileApp::LogDebug(const std::string& table, const std::string& id, const utils::Any& msg) {
  points_.PublishLog("debug", table, id, msg);
}
void FileApp::LogError(const std::string& table, const std::string& id, const utils::Any& msg) {
  points_.PublishLog("error", table, id, msg);
}
void FileApp::LogInfo(const std::string& table, const std::string& id, const utils::Any& msg) {
  points_.PublishLog("info", table, id, msg);
}
void FileApp::LogWarn(const std::string& table, const std::string& id, const utils::Any& msg) {
  points_.PublishLog("warn", table, id, msg);
}

utils::Status FileApp::RunLog(const utils::Context&, const driver::entity::Log&) {
  return NoLink();
}
utils::Status FileApp::UpdateTableData(const utils::Context&, const std::string&,
                                       const std::string&, const utils::AnyMap&) {
  return NoLink();
}
utils::Status FileApp::WriteEvent(const utils::Context&, const driver::entity::Event&) {
  return NoLink();
}

utils::Status FileApp::WritePoints(driver::entity::Point point) {
  return points_.WritePoints(std::move(point));
}

int FileApp::Start(driver::Driver& driver) {
  auto inst = driver::DecodeInstance(startText_);
  if (!inst) {
    logger::Errorln("启动配置错误,", inst.error());
    return 1;
  }
  auto applied =
      driver::ApplyStart(utils::Context::Background(), driver, *this, *index_, *inst, startText_);
  if (!applied) {
    logger::Errorln("启动配置错误,", applied.error());
    return 1;
  }
  std::unique_ptr<status::Server> statusServer;
  if (!statusListen_.empty()) {
    statusServer = std::make_unique<status::Server>(statusListen_, mq_, deliveryLag_);
  }
  // From here a stop request is carried out in order.
  const std::string sig = driver::WaitForShutdownSignal();
  utils::Status err;
  try {
    err = driver.Stop(utils::Context::Background(), *this);
  } catch (const std::exception& e) {
    err = utils::Error(e.what());
  }
  if (err) logger::Warnln("驱动停止,", *err);
  if (statusServer) statusServer->Stop();
  logger::Debugln("关闭服务,", sig);
  return 0;
}

}  // namespace e2e
