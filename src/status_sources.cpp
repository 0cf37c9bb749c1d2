/*
 * Copies the live statistics of point writing, the opcda clients and driver and, where built in,
 * the platform link into a status::Figures. All() wraps the collectors as sources, and each looks
 * up its module's process-wide statistics when it is called, not when it is registered. Single
 * figures are overwritten while devices, clients and stream reopens are appended, so collecting
 * twice into one Figures would list them twice.
 */
#include "status_sources.h"

#include <mutex>
#include <string_view>

namespace status_sources {

void CollectPoints(const driver::PointStats& stats, status::Figures& f, bool withPayloads) {
  f.pointsPublished = stats.published.Get();
  f.fieldsPublished = stats.fields.Get();
  f.publishErrors = stats.errors.Get();
  const auto devices = stats.devices.All();
  f.devices.reserve(devices.size());
  for (const driver::DeviceStats* d : devices) {
    status::DeviceFigures& out = f.devices.emplace_back();
    const std::string_view key = d->key;
    // A key is table, 0x1f, id, split at the first 0x1f; without one the whole key is the id and
    // the table is left unset.
    const auto sep = key.find('\x1f');
    if (sep == std::string_view::npos) {
      out.id = key;
    } else {
      out.table = key.substr(0, sep);
      out.id = key.substr(sep + 1);
    }
    // Each value is loaded on its own, so a row can mix states from before and after a concurrent
    // update.
    out.configured = d->configured.load();
    out.intervalMs = d->intervalMs.load();
    out.points = d->points.Get();
    out.errors = d->errors.Get();
    out.lastUnixMs = d->lastUnixMs.load();
    out.lastSteadyNs = d->lastSteadyNs.load();
    out.configuredSteadyNs = d->configuredSteadyNs.load();
    if (withPayloads) {
      // The payload is read under its own mutex, held for one device at a time and not taken at
      // all when payloads are not wanted.
      std::lock_guard lk(d->payloadMu);
      out.payload = d->payload;
    }
  }
}

void CollectClients(const utils::SlotTable<opcda::lib::ClientStats>& clients, status::Figures& f) {
  const auto all = clients.All();
  f.clients.reserve(all.size());
  for (const opcda::lib::ClientStats* c : all) {
    // The values are matched by position, so their order must follow the fields of the element
    // type.
    f.clients.push_back({c->key, c->instances.load() > 0, c->connected.load(), c->syncRead.Get(),
                         c->itemsFailing.Get(), c->itemsBadQuality.Get()});
  }
}

void CollectDriver(const opcda::services::DriverStats& stats, status::Figures& f) {
  f.driverStarted = stats.started.load();
  f.commands = stats.commands.Get();
  f.commandFailures = stats.commandFailures.Get();
  f.tagWrites = stats.tagWrites.Get();
  f.tagWriteFailures = stats.tagWriteFailures.Get();
}

#ifdef OD_PLATFORM_LINK
void CollectLink(const driver::LinkStats& stats, status::Figures& f) {
  f.linkUp = static_cast<int>(stats.up.Get());
  f.healthCheckFailures = stats.healthCheckFailures.Get();
  f.linkRestarts = stats.restarts.Get();
  for (const driver::StreamStats* s : stats.streams.All()) {
    f.streamReopens.emplace_back(s->key, s->reopens.Get());
  }
}
#endif

std::vector<status::Source> All() {
  std::vector<status::Source> all;
  // The one source here with a detail switch, which sets the detailed flag; the others leave that
  // slot empty.
  all.push_back({"points",
                 [](status::Figures& f, bool withPayloads) {
                   CollectPoints(driver::ProcessPointStats(), f, withPayloads);
                 },
                 [](bool on) { driver::ProcessPointStats().detailed.store(on); }});
  all.push_back(
      {"opcda clients",
       [](status::Figures& f, bool) { CollectClients(opcda::lib::ProcessClientStats(), f); },
       {}});
  all.push_back(
      {"opcda driver",
       [](status::Figures& f, bool) { CollectDriver(opcda::services::ProcessDriverStats(), f); },
       {}});
#ifdef OD_PLATFORM_LINK
  all.push_back(
      {"link", [](status::Figures& f, bool) { CollectLink(driver::ProcessLinkStats(), f); }, {}});
#endif
  return all;
}

}  // namespace status_sources
