#include <chrono>
#include <utility>
#include <vector>

#include "opcda/services/services.h"
#include "utils/clock.h"

namespace opcda::services {

namespace {
// How long one answer of a server to "connected?" serves the runs of its devices.
constexpr std::chrono::milliseconds kProbeAge{100};
}  // namespace

bool OpcdaDriver::ConnectedProbe::Check(const lib::DaServerClient& client) {
  const std::int64_t now = utils::SteadyNowNs();
  const std::int64_t asked = askedAtNs_.load(std::memory_order_acquire);
  if (asked != 0 && now - asked < std::chrono::nanoseconds(kProbeAge).count()) {
    return answer_.load(std::memory_order_relaxed);
  }
  if (asking_.exchange(true, std::memory_order_acq_rel)) {
    return answer_.load(std::memory_order_relaxed);  // another run is asking: no second wait
  }
  const bool up = client.IsConnected();
  answer_.store(up, std::memory_order_relaxed);
  askedAtNs_.store(utils::SteadyNowNs(), std::memory_order_release);
  asking_.store(false, std::memory_order_release);
  return up;
}

bool OpcdaDriver::ConnectedProbe::WaitForFirstRead(std::weak_ptr<const ReadJob> job) {
  std::lock_guard lk(firstMu_);
  if (read_) return false;
  waiting_.push_back(std::move(job));
  return true;
}

std::vector<std::weak_ptr<const OpcdaDriver::ReadJob>> OpcdaDriver::ConnectedProbe::FirstRead() {
  std::lock_guard lk(firstMu_);
  read_ = true;
  // The answer cached before the connect is stale now.
  askedAtNs_.store(0, std::memory_order_release);
  return std::exchange(waiting_, {});
}

std::shared_ptr<const OpcdaDriver::ReadJob> OpcdaDriver::makeReadJob(
    const std::string& clientKey, const std::string& deviceKey, std::int64_t gen,
    std::shared_ptr<ConnectedProbe> probe) const {
  auto job = std::make_shared<ReadJob>();
  job->probe = std::move(probe);
  job->clientKey = clientKey;
  job->deviceKey = deviceKey;
  job->gen = gen;
  {
    std::shared_lock lk(mu_);
    if (auto it = clients_.find(clientKey); it != clients_.end()) job->client = it->second;
    if (auto it = devices_.find(deviceKey); it != devices_.end()) job->device = it->second;
  }
  if (job->client && job->device) {
    const auto& config = job->device->DeviceConfig;
    job->slots.reserve(config.TagCount());
    for (std::size_t i = 0; i < config.TagCount(); ++i) {
      job->slots.push_back(job->client->Slot(config.ItemIdAt(i)));
    }
  }
  std::tie(job->table, job->id) = entity::ParseDeviceKey(deviceKey);
  job->base = identityLogger();
  job->log = job->base->WithField("deviceKey", deviceKey, "iter", gen);
  return job;
}

void OpcdaDriver::readTask(const std::string& clientKey, const std::string& deviceKey,
                           std::int64_t gen) {
  // Builds a job for this single run and passes no probe, so the client is asked directly.
  runRead(*makeReadJob(clientKey, deviceKey, gen));
}

void OpcdaDriver::runRead(const ReadJob& job, bool connected) {
  const std::string& clientKey = job.clientKey;
  const std::int64_t gen = job.gen;
  const logger::Logger& base = *job.base;
  lib::DaServerClient* client = job.client.get();
  if (client == nullptr) {
    base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
        .Errorf("客户端未找到");
    return;
  }
  const bool debug = base.Enabled(logger::Level::Debug);
  const bool first = !job.ran.exchange(true);
  if (!connected && !(job.probe ? job.probe->Check(*client) : client->IsConnected())) {
    // A device read every hour would otherwise wait an hour for its first value: its first
    // run comes again as soon as the server's first read is in.
    if (first && job.probe && !job.probe->WaitForFirstRead(job.weak_from_this())) {
      runRead(job, true);
      return;
    }
    if (debug) {
      base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
          .Debugf("客户端未连接");
    }
    return;
  }
  const logger::Logger& log = *job.log;
  if (job.id.empty()) {
    log.Warnf("无法解析出资产id");
    return;
  }

  driver::entity::Point point;
  std::size_t tags = 0;
  if (const entity::Device* device = job.device.get()) {
    tags = device->DeviceConfig.TagCount();
    point.Fields.reserve(tags);
    std::vector<std::size_t> missing;  // logged after the lock: the sync loop waits for it
    // One cache lock for the whole device.
    client->ReadCachedEach(job.slots, [&](std::size_t i, lib::CachedValue&& v) {
      const entity::Tag& tag = device->DeviceConfig.TagAt(i);
      if (v.value.IsNull()) {
        if (debug) missing.push_back(i);
        return;
      }
      point.Fields.push_back(driver::entity::Field{&static_cast<const driver::convert::Tag&>(tag),
                                                   std::move(v.value), v.quality});
    });
    for (const std::size_t i : missing) {
      base.WithField("clientKey", entity::LogConnectionKey(clientKey), "iter", gen)
          .Debugf("读取失败: {}", device->DeviceConfig.ItemIdAt(i));
    }
  }
  if (point.Fields.empty()) {
    log.Infof("没有数据点要发送");
    return;
  }
  log.Infof("实际发送数据点数={},数据点数={}", point.Fields.size(), tags);
  point.TagOwner = job.device;
  point.Table = job.table;
  point.ID = job.id;
  point.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  driver::App* app = app_.load();
  if (app == nullptr) return;
  if (auto err = app->WritePoints(std::move(point))) log.Errorf("发送数据点失败: {}", err->Text());
}

}  // namespace opcda::services
