#include "driver/app/app.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "driver/config/config.h"
#include "driver/table_index.h"
#include "logger/library_logs.h"
#include "logger/logger.h"

#include "driver/points/point_stats.h"
#include "driver/points/points.h"
#include "status/server.h"
#include "utils/clock.h"

#include "driver/app/shutdown.h"

namespace driver {

namespace {

// The orderly stop's share of the second after a stop request; the rest is the process's exit.
constexpr auto kStopBudget = std::chrono::milliseconds(800);

class Application final : public App {
 public:
  explicit Application(AppOptions opts)
      : cfg_(std::move(opts.config)),
        newLink_(std::move(opts.newLink)),
        waitSignal_(std::move(opts.waitSignal)),
        index_(std::make_shared<TableIndex>()) {}

  ~Application() override { Clean(); }

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Completes construction once the broker client exists.
  void Attach(std::shared_ptr<mq::MQ> client, std::function<void()> clean) {
    mq_ = std::move(client);
    clean_ = std::move(clean);
    points_ = std::make_unique<PointWriter>(mq_, cfg_.Project, index_);
  }

  std::string GetProjectId() const override { return cfg_.Project; }
  char TopicSeparator() const override { return mq_ ? mq_->TopicSeparator() : '/'; }
  bool Stopping() const override { return stopping_.load(); }

  void LogDebug(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("debug", table, id, msg);
  }
  void LogError(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("error", table, id, msg);
  }
  void LogInfo(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("info", table, id, msg);
  }
  void LogWarn(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("warn", table, id, msg);
  }

  utils::Status RunLog(const utils::Context& ctx, const entity::Log& log) override {
    auto l = link();
    if (!l) return NoLink();
    return l->RunLog(ctx, log);
  }

  int Start(Driver& driver) override {
    stopped_ = false;
    stopping_ = false;
    SignalWaiter wait = waitSignal_;
    if (!wait) wait = WaitForShutdownSignal;
    {
      // Held while the link starts, so reports made from its first tasks find it.
      std::lock_guard lk(linkMu_);
      if (newLink_) cli_ = std::shared_ptr<Link>(newLink_(*this, driver, index_, cfg_));
    }
    std::unique_ptr<status::Server> statusServer;
    if (!cfg_.StatusListen.empty()) {
      statusServer = std::make_unique<status::Server>(
          cfg_.StatusListen, mq_,
          std::chrono::seconds(cfg_.StatusDeliveryLag != 0 ? cfg_.StatusDeliveryLag : 30));
    }

    const std::string sig = wait();
    const auto stopBy = utils::SteadyClock()->Now() + kStopBudget;
    stopping_.store(true);

    utils::Status err;
    try {
      err = driver.Stop(utils::Context::Background(), *this);
    } catch (const std::exception& e) {
      err = utils::Error(e.what());
    } catch (...) {
      err = utils::Error("unknown exception");
    }
    if (err) logger::Warnln("驱动停止,", *err);
    if (auto l = link()) l->Stop();
    if (statusServer) statusServer->Stop();
    stopped_ = true;
    if (mq_) mq_->CloseBy(stopBy);
    Clean();
    logger::Debugln("关闭服务,", sig);
    ShutdownDone();
    return 0;
  }

  utils::Status UpdateTableData(const utils::Context& ctx, const std::string& table,
                                const std::string& id, const utils::AnyMap& data) override {
    auto l = link();
    if (!l) return NoLink();
    // The platform's answer is decoded and dropped.
    utils::Any answer{utils::AnyMap{}};
    return l->UpdateTableData(ctx, entity::TableData{table, id, data}, &answer);
  }

  utils::Status WriteEvent(const utils::Context& ctx, const entity::Event& event) override {
    auto l = link();
    if (!l) return NoLink();
    return l->WriteEvent(ctx, event);
  }

  utils::Status WritePoints(entity::Point point) override { return points_->WritePoints(point); }

  void ConfiguredDevices(const std::vector<ConfiguredDevice>& devices) override {
    ProcessPointStats().ConfigureDevices(devices, [this] { return Stopping(); });
  }

 private:
  static utils::Error NoLink() { return utils::Error("platform link not started"); }

  std::shared_ptr<Link> link() {
    std::lock_guard lk(linkMu_);
    return cli_;
  }

  void PublishLog(std::string_view level, const std::string& table, const std::string& id,
                  const utils::Any& msg) {
    points_->PublishLog(level, table, id, msg);
  }

  // Releases the broker client once.
  void Clean() {
    std::function<void()> clean;
    {
      std::lock_guard lk(cleanMu_);
      clean.swap(clean_);
    }
    if (clean) clean();
  }

  const Config cfg_;
  std::shared_ptr<mq::MQ> mq_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};
  LinkFactory newLink_;
  SignalWaiter waitSignal_;
  std::mutex linkMu_;
  std::shared_ptr<Link> cli_;
  std::mutex cleanMu_;
  std::function<void()> clean_;
  // Device-to-table indexes: filled by the link, read by point writing.
  std::shared_ptr<TableIndex> index_;
  std::unique_ptr<PointWriter> points_;  // holds the last-value record
};

}  // namespace

utils::Result<std::unique_ptr<App>> NewApp(AppOptions opts) {
  MQFactory newMQ = std::move(opts.newMQ);
  Config& c = opts.config;
  if (c.ServiceID.empty()) return utils::Error("服务id不能为空");
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) return utils::Error("驱动id或name不能为空");

  // A zero here means "not set" (the platform's templates write one).
  const auto& defaults = BuiltInDefaults().DriverGrpc;
  auto& grpc = c.DriverGrpc;
  if (grpc.Health.RequestTime == 0) grpc.Health.RequestTime = defaults.Health.RequestTime;
  if (grpc.Health.Retry == 0) grpc.Health.Retry = defaults.Health.Retry;
  if (grpc.WaitTime == 0) grpc.WaitTime = defaults.WaitTime;

  c.Log.Syslog.ProjectId = c.Project;
  c.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", c.Project, c.ServiceID, c.Driver.ID);
  if (auto err = logger::InitLogger(c.Log)) return *err;
  logger::RouteLibraryLogs();
  if (logger::Default()->Enabled(logger::Level::Debug)) {
    logger::Debugf("配置: {}", ConfigText(c));
  }
  const mq::Config mqConfig = c.MQ;
  // Before the status listener can start.
  for (auto& source : opts.statusSources) status::AddSource(std::move(source));
  auto a = std::make_unique<Application>(std::move(opts));

  const std::string prefix = "初始化消息队列错误,";
  if (!newMQ) return utils::Error::Wrap(prefix, utils::Error("no broker client factory"));
  try {
    auto made = newMQ(mqConfig);
    if (!made) return utils::Error::Wrap(prefix, made.error());
    if (!made->first) return utils::Error::Wrap(prefix, utils::Error("no broker client"));
    a->Attach(std::move(made->first), std::move(made->second));
    // From here a stop request is carried out in order by Start.
    AcceptShutdownSignals();
  } catch (const std::exception& e) {
    return utils::Error::Wrap(prefix, utils::Error(e.what()));
  }
  return std::unique_ptr<App>(std::move(a));
}

}  // namespace driver
