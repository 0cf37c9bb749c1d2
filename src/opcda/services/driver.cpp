#include "opcda/services/driver.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/config.h"
#include "driver/point_stats.h"
#include "opcda/services/driver_stats.h"
#include "opcda/services/services.h"
#include "opcda/services/util.h"

namespace opcda::services {

namespace {

std::atomic<std::int64_t>& iterCounter() {
  static std::atomic<std::int64_t> iter{0};
  return iter;
}

constexpr std::int64_t kMinCheckInterval = 30;
constexpr const char* kSchemaPath = "./schema.js";

// Creates the configured access on first use and again after a failure, so a missing
// simulation file or COM registration shows up as a connect error of every pass instead of
// a dead driver.
class LazyAccess final : public access::Access {
 public:
  explicit LazyAccess(access::Options opts) : opts_(std::move(opts)) {}

  utils::Result<std::shared_ptr<access::Connection>> Open(
      const utils::Context& ctx, const std::string& server, const std::vector<std::string>& nodes,
      const std::vector<std::string>& itemIds) override {
    std::shared_ptr<access::Access> inner;
    {
      std::lock_guard lk(mu_);
      if (!inner_) {
        auto made = access::NewAccess(opts_);
        if (!made.ok()) return made.error();
        inner_ = std::move(made).value();
      }
      inner = inner_;
    }
    return inner->Open(ctx, server, nodes, itemIds);
  }

 private:
  const access::Options opts_;
  std::mutex mu_;
  std::shared_ptr<access::Access> inner_;
};

}  // namespace

std::int64_t Iter() { return iterCounter().load(); }

std::unique_ptr<driver::Driver> NewOpcdaDriver() {
  driver::SetDefault("client.checkInterval", "30");
  driver::SetDefault("client.syncInterval", "1");
  driver::SetDefault("opcda.simFile", "./etc/opcsim.yaml");
  driver::SetDefault("client.readWorkers", "0");
  driver::SetDefault("client.spreadReads", "false");
  driver::SetDefault("opcda.qualityField", "false");
  lib::SetQualityField(driver::GetBool("opcda.qualityField"));

  std::int64_t check = driver::GetInt("client.checkInterval");
  if (check < kMinCheckInterval) check = kMinCheckInterval;
  logger::Infof("检查连接间隔: {}", check);

  const std::string text = FormatSeconds(driver::GetFloat("client.syncInterval"));
  logger::Infof("DA客户端刷新间隔设置: {}", text);
  auto parsed = ParseSeconds(text);
  if (!parsed.ok()) {
    logger::Infof("设置DA客户端刷新间隔失败，仍采用默认间隔: {}", parsed.error().Text());
  } else if (std::chrono::duration_cast<std::chrono::milliseconds>(*parsed).count() >= 100) {
    lib::SetGloablSyncInterval(std::chrono::duration_cast<utils::Clock::duration>(*parsed));
  } else {
    logger::Infof("DA客户端刷新间隔不能少于100ms");
  }

  access::Options ao;
  ao.backend = driver::GetString("opcda.access");
  ao.simFile = driver::GetString("opcda.simFile");
  ao.updateRate = std::chrono::duration_cast<std::chrono::milliseconds>(lib::GlobalSyncInterval());
  Options opts;
  opts.access = std::make_shared<LazyAccess>(std::move(ao));
  opts.checkInterval = std::chrono::seconds(check);
  const std::int64_t workers = driver::GetInt("client.readWorkers");
  opts.readWorkers = workers > 0 ? static_cast<std::size_t>(workers) : 0;
  opts.spreadReads = driver::GetBool("client.spreadReads");
  return std::make_unique<D>(std::move(opts));
}

namespace {
scheduler::Options SchedulerOptions(const Options& opts) {
  scheduler::Options o;
  o.workers = opts.readWorkers;
  o.spreadFirstRuns = opts.spreadReads;
  return o;
}
}  // namespace

D::D(Options opts)
    : scheduler_(SchedulerOptions(opts)),
      checkInterval_(opts.checkInterval),
      checkMargin_(opts.checkMargin),
      access_(std::move(opts.access)) {}

D::~D() {
  std::lock_guard ss(startStopMu_);
  stopLocked(*logger::Default());
}

utils::Status D::Start(const utils::Context& ctx, driver::App& app, const std::string& config) {
  std::lock_guard ss(startStopMu_);
  const std::int64_t gen = iterCounter().fetch_add(1) + 1;
  lib::SetIter(gen);
  const logger::Logger log = logger::WithContext(ctx).WithField("iter", gen);
  log.Debugf("驱动启动");

  auto cfg = entity::ParseConfigV4(config);
  if (!cfg.ok()) {
    log.Errorf("解析配置错误,{}", cfg.error().Text());
    return cfg.error();
  }

  // The previous configuration goes entirely before the new one is built.
  logger::WithContext(ctx).Warnf("驱动停止");
  stopLocked(logger::WithContext(ctx));
  app_.store(&app);

  auto devices = tables2Devices(cfg->Device.Settings, std::move(cfg->Tables));
  log.Infoln("资产数:", devices.size());
  for (const auto& d : devices) {
    log.WithField("deviceKey", d->DeviceKey()).Infof("资产点数: {}", d->DeviceConfig.Tags.size());
  }

  const auto groups = groupDevices(devices);
  {
    std::unique_lock lk(mu_);
    for (const auto& d : devices) devices_[d->DeviceKey()] = d;
    log.Infoln("客户端数:", groups.size());
    for (const auto& [key, group] : groups) {
      log.WithField("clientKey", entity::LogConnectionKey(key))
          .Infof("设备数: {}", group.Devices.size());
      const std::string& server =
          group.CInfo.ClsId.empty() ? group.CInfo.ProgId : group.CInfo.ClsId;
      clients_[key] = lib::NewDaClient(access_, key, group.CInfo.Host, server, group.ItemIds);
    }
  }
  {
    const CtxValues v = getCtxValues(ctx);
    std::lock_guard lk(identityMu_);
    identity_ = Identity{v.project, v.service, v.group};
  }

  auto [superCtx, cancel] = context4Cron(ctx).WithCancel();
  cancel_ = std::move(cancel);
  checkConn(superCtx, gen);

  for (const auto& [key, group] : groups) {
    auto probe = std::make_shared<ConnectedProbe>();
    for (const auto& d : group.Devices) {
      auto added = scheduler_.Every(
          d->DeviceConfig.Settings.MsInterval(), d->Id,
          [this, job = makeReadJob(key, d->DeviceKey(), gen, probe)] { runRead(*job); });
      if (!added.ok()) log.Errorf("资产[{}]定时任务创建失败: {}", d->Id, added.error().Text());
    }
  }
  scheduler_.StartAsync();
  std::vector<driver::PointStats::DeviceConfig> watched;
  watched.reserve(devices.size());
  for (const auto& d : devices) {
    watched.push_back(
        {d->Table, d->Id, std::chrono::milliseconds(d->DeviceConfig.Settings.MsInterval())});
  }
  driver::ProcessPointStats().ConfigureDevices(watched);
  ProcessDriverStats().started.store(true);
  return {};
}

utils::Status D::Stop(const utils::Context& ctx, driver::App& /*app*/) {
  std::lock_guard ss(startStopMu_);
  const logger::Logger log = logger::WithContext(ctx);
  log.Warnf("驱动停止");
  stopLocked(log);
  ProcessDriverStats().started.store(false);
  driver::ProcessPointStats().ConfigureDevices({});
  return {};
}

void D::stopLocked(const logger::Logger& log) {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (supervision_.joinable()) supervision_.join();
  scheduler_.Stop();
  scheduler_.Clear();

  std::unordered_map<std::string, std::shared_ptr<lib::DaClient>> old;
  {
    std::unique_lock lk(mu_);
    old.swap(clients_);
    devices_.clear();
  }
  for (auto& [key, client] : old) {
    log.Debugf("disconnecting client: {}", entity::LogConnectionKey(key));
    client->Disconnect();  // also makes a connect still in flight give up
  }
  joinAttempts();
}

utils::Result<std::string> D::Schema(const utils::Context& /*ctx*/, driver::App& /*app*/) {
  std::FILE* f = std::fopen(kSchemaPath, "rb");
  if (f == nullptr)
    return utils::Error(fmt::format("open {}: {}", kSchemaPath, std::strerror(errno)));
  std::string out;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return utils::Error(fmt::format("read {}: {}", kSchemaPath, std::strerror(err)));
  return out;
}

utils::Result<utils::Any> D::BatchRun(const utils::Context& /*ctx*/, driver::App& /*app*/,
                                      const driver::entity::BatchCommand& /*cmd*/) {
  return utils::Any();
}

utils::Result<utils::Any> D::Debug(const utils::Context& /*ctx*/, driver::App& /*app*/,
                                   const std::string& /*data*/) {
  return utils::Any();
}

utils::Result<utils::Any> D::HttpProxy(const utils::Context& /*ctx*/, driver::App& /*app*/,
                                       const std::string& /*type*/,
                                       const driver::entity::Header& /*header*/,
                                       const std::string& /*body*/) {
  return utils::Any();
}

logger::Logger D::identityLogger() const {
  std::lock_guard lk(identityMu_);
  return logger::WithField("projectId", identity_.project, "service", identity_.service, "group",
                           identity_.group);
}

DriverStats& ProcessDriverStats() {
  static auto* stats = new DriverStats;
  return *stats;
}

}  // namespace opcda::services
