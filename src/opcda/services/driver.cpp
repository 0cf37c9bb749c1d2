#include "opcda/services/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "opcda/services/browse.h"
#include "opcda/services/devices.h"
#include "opcda/services/driver_stats.h"
#include "opcda/services/identity.h"
#include "opcda/services/seconds.h"
#include "opcda/services/services.h"
#include "utils/strings.h"
#include "utils/task_group.h"

namespace opcda::services {

namespace {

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
    auto inner = get();
    if (!inner) return inner.error();
    return (*inner)->Open(ctx, server, nodes, itemIds);
  }

  utils::Result<std::vector<access::ServerInfo>> Servers(const utils::Context& ctx,
                                                         const std::string& host) override {
    auto inner = get();
    if (!inner) return inner.error();
    return (*inner)->Servers(ctx, host);
  }

 private:
  utils::Result<std::shared_ptr<access::Access>> get() {
    std::lock_guard lk(mu_);
    if (!inner_) {
      auto made = access::NewAccess(opts_);
      if (!made.ok()) return made.error();
      inner_ = std::move(made).value();
    }
    return inner_;
  }

  const access::Options opts_;
  std::mutex mu_;
  std::shared_ptr<access::Access> inner_;
};

}  // namespace

Options DriverOptions(const Settings& cfg) {
  Options opts;
  opts.qualityField = cfg.QualityField;

  const std::int64_t check = std::max(cfg.CheckInterval, kMinCheckInterval);
  logger::Infof("检查连接间隔: {}", check);
  opts.checkInterval = std::chrono::seconds(check);

  const std::string text = FormatSeconds(cfg.SyncInterval);
  logger::Infof("DA客户端刷新间隔设置: {}", text);
  auto parsed = ParseSeconds(text);
  if (!parsed.ok()) {
    logger::Infof("设置DA客户端刷新间隔失败，仍采用默认间隔: {}", parsed.error().Text());
  } else if (std::chrono::duration_cast<std::chrono::milliseconds>(*parsed).count() >= 100) {
    opts.syncInterval = std::chrono::duration_cast<utils::Duration>(*parsed);
  } else {
    logger::Infof("DA客户端刷新间隔不能少于100ms");
  }

  if (cfg.ReadMode == "subscribe") {
    opts.readMode = lib::ReadMode::kSubscribe;
  } else if (!cfg.ReadMode.empty() && cfg.ReadMode != "poll") {
    logger::Infof("client.readMode {} is unknown; polling", cfg.ReadMode);
  }
  opts.deadband = std::clamp(std::isfinite(cfg.Deadband) ? cfg.Deadband : 0.0, 0.0, 100.0);
  if (opts.readMode == lib::ReadMode::kSubscribe) {
    logger::Infof("read mode: subscribe, deadband {}%", opts.deadband);
  }

  access::Options ao;
  ao.backend = cfg.Access;
  ao.simFile = cfg.SimFile;
  ao.updateRate = std::chrono::duration_cast<std::chrono::milliseconds>(opts.syncInterval);
  opts.access = std::make_shared<LazyAccess>(std::move(ao));
  opts.readWorkers = cfg.ReadWorkers > 0 ? static_cast<std::size_t>(cfg.ReadWorkers) : 0;
  opts.spreadReads = cfg.SpreadReads;
  return opts;
}

std::unique_ptr<driver::Driver> NewOpcdaDriver(const Settings& cfg) {
  return std::make_unique<OpcdaDriver>(DriverOptions(cfg));
}

namespace {
scheduler::Options SchedulerOptions(const Options& opts) {
  scheduler::Options o;
  o.workers = opts.readWorkers;
  o.spreadFirstRuns = opts.spreadReads;
  return o;
}
}  // namespace

OpcdaDriver::OpcdaDriver(Options opts)
    : scheduler_(SchedulerOptions(opts)),
      checkInterval_(opts.checkInterval),
      checkMargin_(opts.checkMargin),
      clock_(opts.clock ? std::move(opts.clock) : utils::SteadyClock()),
      syncInterval_(opts.syncInterval),
      qualityField_(opts.qualityField),
      readMode_(opts.readMode),
      deadband_(opts.deadband),
      access_(std::move(opts.access)) {}

// Covers a driver destroyed without Stop; after a Stop there is nothing left to tear down.
OpcdaDriver::~OpcdaDriver() {
  std::lock_guard ss(startStopMu_);
  stopLocked(*logger::Default());
}

utils::Status OpcdaDriver::Start(const utils::Context& ctx, driver::App& app,
                                 const std::string& config) {
  // A stop of the process ends a start in progress between devices: what it built goes, and
  // the stop need not wait for the rest of a large configuration.
  const std::function<bool()> stopping = [&app] { return app.Stopping(); };
  std::lock_guard ss(startStopMu_);
  if (stopping()) return utils::Error(kStartAbandonedText);
  const std::int64_t gen = iter_.fetch_add(1) + 1;
  const logger::Logger log = logger::WithContext(ctx).WithField("iter", gen);
  log.Debugf("驱动启动");

  auto cfg = entity::ParseConfigV4(config, app.TopicSeparator(), stopping);
  if (!cfg.ok()) {
    if (stopping()) return abandonStart(log, false);
    log.Errorf("解析配置错误,{}", cfg.error().Text());
    return cfg.error();
  }
  if (stopping()) return abandonStart(log, false);

  // The previous configuration goes entirely before the new one is built.
  logger::WithContext(ctx).Warnf("驱动停止");
  stopLocked(logger::WithContext(ctx));
  app_.store(&app);

  // Asked every so many devices: a check costs an atomic load through a call.
  std::size_t steps = 0;
  const auto stopNow = [&] { return ++steps % 1024 == 0 && stopping(); };

  auto devices = tables2Devices(cfg->Device.Settings, std::move(cfg->Tables));
  if (stopping()) return abandonStart(log, true);
  log.Infoln("资产数:", devices.size());
  for (const auto& d : devices) {
    if (stopNow()) return abandonStart(log, true);
    log.WithField("deviceKey", d->DeviceKey()).Infof("资产点数: {}", d->DeviceConfig.TagCount());
  }

  const auto groups = groupDevices(devices);
  const CtxValues identity = getCtxValues(ctx);
  lib::DaServerClientOptions clientOptions;
  clientOptions.syncInterval = syncInterval_;
  clientOptions.qualityField = qualityField_;
  clientOptions.readMode = readMode_;
  clientOptions.deadband = deadband_;
  clientOptions.iter = gen;
  clientOptions.project = identity.project;
  clientOptions.service = identity.service;
  clientOptions.group = identity.group;
  std::unordered_map<std::string, std::shared_ptr<ConnectedProbe>> probes;
  {
    std::unique_lock lk(mu_);
    for (const auto& d : devices) devices_[d->DeviceKey()] = d;
    log.Infoln("客户端数:", groups.size());
    for (const auto& [key, group] : groups) {
      if (stopNow()) break;
      log.WithField("clientKey", entity::LogConnectionKey(key))
          .Infof("设备数: {}", group.Devices.size());
      const std::string& server =
          group.CInfo.ClsId.empty() ? group.CInfo.ProgId : group.CInfo.ClsId;
      auto probe = std::make_shared<ConnectedProbe>();
      probes[key] = probe;
      // The client's sync loop ends before the client is released, and the client before the
      // driver: the loop may run the waiting jobs.
      clientOptions.onFirstRead = [this, probe] {
        for (const auto& waiting : probe->FirstRead()) {
          if (auto job = waiting.lock()) runRead(*job, true);
        }
      };
      clients_[key] = lib::NewDaServerClient(access_, key, group.CInfo.Host, server, group.ItemIds,
                                             clientOptions);
    }
  }
  {
    std::lock_guard lk(identityMu_);
    identity_ = Identity{identity.project, identity.service, identity.group};
  }

  if (stopping()) return abandonStart(log, true);
  auto [superCtx, cancel] = SupervisionContext(ctx).WithCancel();
  stopSupervision_ = std::move(cancel);
  checkConn(superCtx, gen);

  for (const auto& [key, group] : groups) {
    const auto& probe = probes.at(key);
    for (const auto& d : group.Devices) {
      if (stopNow()) return abandonStart(log, true);
      auto added = scheduler_.Every(
          d->DeviceConfig.Settings.MsInterval(), d->Id,
          [this, job = makeReadJob(key, d->DeviceKey(), gen, probe)] { runRead(*job); });
      if (!added.ok()) log.Errorf("资产[{}]定时任务创建失败: {}", d->Id, added.error().Text());
    }
  }
  if (stopping()) return abandonStart(log, true);
  scheduler_.StartAsync();
  std::vector<driver::ConfiguredDevice> configured;
  configured.reserve(devices.size());
  for (const auto& d : devices) {
    configured.push_back(
        {d->Table, d->Id, std::chrono::milliseconds(d->DeviceConfig.Settings.MsInterval())});
  }
  app.ConfiguredDevices(configured);
  if (stopping()) return abandonStart(log, true);
  ProcessDriverStats().started.store(true);
  return {};
}

utils::Status OpcdaDriver::abandonStart(const logger::Logger& log, bool built) {
  log.Infof("驱动正在停止, 启动配置未应用");
  if (built) stopLocked(log);
  return utils::Error(kStartAbandonedText);
}

utils::Status OpcdaDriver::Stop(const utils::Context& ctx, driver::App& app) {
  std::lock_guard ss(startStopMu_);
  const logger::Logger log = logger::WithContext(ctx);
  log.Warnf("驱动停止");
  stopLocked(log);
  ProcessDriverStats().started.store(false);
  app.ConfiguredDevices({});
  return {};
}

void OpcdaDriver::stopLocked(const logger::Logger& log) {
  if (stopSupervision_) {
    stopSupervision_();
    stopSupervision_ = nullptr;
  }
  std::unordered_map<std::string, std::shared_ptr<lib::DaServerClient>> old;
  {
    std::unique_lock lk(mu_);
    old.swap(clients_);
    devices_.clear();
  }
  // The scheduler and every client at once: each client may wait out the grace of a hung
  // server, and those waits must not add up; a read run still asking a hung server whether it
  // is connected (the server's status limit, 3 s) holds the scheduler's stop until its client
  // is closed, and so does a check of the supervision, which is joined after. The runs hold
  // their clients and devices themselves.
  {
    utils::TaskGroup disconnects;
    auto stopScheduler = [this] { scheduler_.Stop(); };
    try {
      disconnects.Go(stopScheduler);
    } catch (const std::system_error&) {
      stopScheduler();  // no thread left: in line, before the clients
    }
    for (auto& [key, client] : old) {
      log.Debugf("disconnecting client: {}", entity::LogConnectionKey(key));
      auto disconnect = [c = client] { c->Disconnect(); };  // also ends a connect in flight
      try {
        disconnects.Go(disconnect);
      } catch (const std::system_error&) {
        disconnect();  // no thread left: in line
      }
    }
  }
  scheduler_.Clear();
  if (supervision_.joinable()) supervision_.join();
  joinAttempts();
}

utils::Result<std::string> OpcdaDriver::Schema(const utils::Context& /*ctx*/,
                                               driver::App& /*app*/) {
  // The path is relative, so it depends on the working directory. The file is read anew at each
  // call, and an edited schema shows without a restart.
  std::FILE* f = std::fopen(kSchemaPath, "rb");
  if (f == nullptr)
    return utils::Error(fmt::format("open {}: {}", kSchemaPath, std::strerror(errno)));
  std::string out;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart. errno is saved
  // before fclose can change it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return utils::Error(fmt::format("read {}: {}", kSchemaPath, std::strerror(err)));
  return out;
}

utils::Result<utils::Any> OpcdaDriver::BatchRun(const utils::Context& /*ctx*/, driver::App& /*app*/,
                                                const driver::entity::BatchCommand& /*cmd*/) {
  return utils::Any();
}

utils::Result<utils::Any> OpcdaDriver::Debug(const utils::Context& ctx, driver::App& /*app*/,
                                             const std::string& data) {
  auto parsed = ParseDebugQuery(data);
  if (!parsed) return parsed.error();
  if (!*parsed) return utils::Any();
  const DebugQuery& q = **parsed;
  if (q.action == DebugQuery::Action::Servers) {
    auto servers = access_->Servers(ctx, q.browse.host);
    if (!servers) return utils::Error(WithHint(servers.error()));
    return ServersAnswer(q.browse.host, *servers);
  }
  // The device's connection when one reaches the same server on the same host.
  std::vector<std::shared_ptr<lib::DaServerClient>> same;
  {
    std::shared_lock lk(mu_);
    for (const auto& [key, client] : clients_) {
      if (utils::EqualFold(client->Server(), q.browse.Server()) &&
          utils::EqualFold(client->Host(), q.browse.host)) {
        same.push_back(client);
      }
    }
  }
  for (const auto& client : same) {
    if (!client->IsConnected()) continue;
    auto r = client->Browse(ctx, q.browse.Request());
    if (!r) return utils::Error(WithHint(r.error()));
    return BrowseAnswer(q.browse, *r);
  }
  auto r = BrowseOnce(ctx, *access_, q.browse);
  if (!r) return utils::Error(WithHint(r.error()));
  return BrowseAnswer(q.browse, *r);
}

utils::Result<utils::Any> OpcdaDriver::HttpProxy(const utils::Context& /*ctx*/,
                                                 driver::App& /*app*/, const std::string& /*type*/,
                                                 const driver::entity::Header& /*header*/,
                                                 const std::string& /*body*/) {
  return utils::Any();
}

logger::Logger OpcdaDriver::identityLogger() const {
  // Start replaces the identity under the same lock, so the three fields come from one start.
  std::lock_guard lk(identityMu_);
  return logger::WithField("projectId", identity_.project, "service", identity_.service, "group",
                           identity_.group);
}

DriverStats& ProcessDriverStats() {
  // Never destroyed, so threads still running at process exit can go on counting.
  static auto* stats = new DriverStats;
  return *stats;
}

}  // namespace opcda::services
