#include "status/report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace status {

namespace {

using Json = nlohmann::json;

std::pair<std::string_view, std::string_view> SplitDeviceKey(std::string_view key) {
  auto p = key.find('\x1f');
  if (p == std::string_view::npos) return {std::string_view{}, key};
  return {key.substr(0, p), key.substr(p + 1)};
}

bool Stale(const DeviceSlot& d, std::int64_t nowNs) {
  if (!d.configured.load()) return false;
  const std::int64_t last = d.lastSteadyNs.load();
  const std::int64_t since = d.configuredSteadyNs.load();
  const std::int64_t interval = d.intervalMs.load();
  if (last == 0 || last < since || interval <= 0) return false;
  return nowNs - last > 3 * interval * 1'000'000;
}

// Label values: backslash, double quote and line feed escaped.
std::string Label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) { return fmt::format("{}", v); }

class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(std::string_view name, std::string_view labels, double v) {
    out_ += name;
    if (!labels.empty()) out_ += fmt::format("{{{}}}", labels);
    out_ += ' ';
    out_ += Number(v);
    out_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    Sample(name, labels, static_cast<double>(v));
  }
  void One(std::string_view name, std::string_view type, std::string_view help, double v) {
    Family(name, type, help);
    Sample(name, "", v);
  }
  void Histo(std::string_view name, std::string_view labels, const Histogram& h) {
    const auto s = h.Get();
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cum = 0;
    for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
      cum += s.buckets[i];
      Sample(fmt::format("{}_bucket", name),
             fmt::format("{}{}le=\"{}\"", labels, sep, Number(Histogram::kBounds[i])), cum);
    }
    Sample(fmt::format("{}_bucket", name), fmt::format("{}{}le=\"+Inf\"", labels, sep), s.count);
    Sample(fmt::format("{}_sum", name), labels, s.sum);
    Sample(fmt::format("{}_count", name), labels, s.count);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

constexpr std::array<const char*, 4> kLevels{"debug", "info", "warn", "error"};

}  // namespace

Health CheckHealth(const Registry& r, std::int64_t steadyNowNs) {
  Health h;
  if (!r.driverStarted.load()) h.reasons.emplace_back("driver not started");
  if (r.brokerConnected.load() != 1) h.reasons.emplace_back("broker not connected");
  for (const DeviceSlot* d : r.devices.All()) {
    if (!Stale(*d, steadyNowNs)) continue;
    auto [table, id] = SplitDeviceKey(d->key);
    const double ago = static_cast<double>(steadyNowNs - d->lastSteadyNs.load()) / 1e9;
    h.reasons.push_back(fmt::format("device {}/{}: no data for {:.1f}s (interval {}s)", table, id,
                                    ago, static_cast<double>(d->intervalMs.load()) / 1000));
  }
  h.ok = h.reasons.empty();
  return h;
}

std::string HealthJson(const Health& h) {
  Json j{{"status", h.ok ? "ok" : "unhealthy"}, {"reasons", h.reasons}};
  return j.dump() + "\n";
}

std::string Exposition(const Registry& r, const std::optional<mq::Stats>& broker) {
  Writer w;
  w.One("opcda_driver_started", "gauge", "1 while a valid start configuration is applied.",
        r.driverStarted.load() ? 1 : 0);
  w.One("opcda_driver_points_published_total", "counter",
        "Device messages handed to the broker client.",
        static_cast<double>(r.pointsPublished.Get()));
  w.One("opcda_driver_fields_published_total", "counter", "Fields in the published messages.",
        static_cast<double>(r.fieldsPublished.Get()));
  w.One("opcda_driver_publish_errors_total", "counter",
        "Points that could not be conditioned, encoded or published.",
        static_cast<double>(r.publishErrors.Get()));

  w.One("opcda_driver_broker_connected", "gauge", "1 while the broker connection is up.",
        r.brokerConnected.load() == 1 ? 1 : 0);
  if (broker) {
    w.One("opcda_driver_broker_messages_sent_total", "counter",
          "Messages the broker confirmed (MQTT QoS 1 PUBACK, AMQP publisher confirm).",
          static_cast<double>(broker->published));
    w.One("opcda_driver_broker_messages_buffered_total", "counter",
          "Messages accepted into the outbox.", static_cast<double>(broker->buffered));
    w.One("opcda_driver_broker_messages_dropped_total", "counter",
          "Messages the outbox dropped: full (mq.store.whenFull), or refused for good.",
          static_cast<double>(broker->dropped));
    const auto& o = broker->outbox;
    w.One("opcda_driver_outbox_messages", "gauge",
          "Messages held by the outbox until the broker confirms them.",
          static_cast<double>(o.messages));
    w.One("opcda_driver_outbox_bytes", "gauge", "Bytes of topic and payload held by the outbox.",
          static_cast<double>(o.bytes));
    w.One("opcda_driver_outbox_memory_messages", "gauge", "Outbox messages held in memory.",
          static_cast<double>(o.memoryMessages));
    w.One("opcda_driver_outbox_memory_bytes", "gauge", "Bytes of the outbox messages in memory.",
          static_cast<double>(o.memoryBytes));
    w.One("opcda_driver_outbox_disk_messages", "gauge", "Outbox messages in the disk store.",
          static_cast<double>(o.diskMessages));
    w.One("opcda_driver_outbox_disk_bytes", "gauge",
          "Bytes of the outbox messages in the disk store.", static_cast<double>(o.diskBytes));
    w.One("opcda_driver_outbox_oldest_age_seconds", "gauge",
          "Age of the oldest message in the outbox (0 when empty).", o.oldestAgeSeconds);
    w.One("opcda_driver_outbox_pending_confirmations", "gauge",
          "Messages handed to the broker and not yet confirmed.", static_cast<double>(o.pending));
    w.One("opcda_driver_outbox_resent_total", "counter",
          "Messages sent again after a lost connection or a refusal.",
          static_cast<double>(o.resent));
  }

  const auto clients = r.clients.All();
  std::uint64_t live = 0, connected = 0;
  for (const ClientSlot* c : clients) {
    if (c->instances.load() <= 0) continue;
    ++live;
    if (c->connected.load()) ++connected;
  }
  w.One("opcda_driver_opcda_clients", "gauge", "OPC DA server connections configured.",
        static_cast<double>(live));
  w.One("opcda_driver_opcda_clients_connected", "gauge", "OPC DA server connections that are up.",
        static_cast<double>(connected));
  w.Family("opcda_driver_opcda_client_connected", "gauge",
           "1 while the connection to this OPC DA server is up.");
  for (const ClientSlot* c : clients) {
    if (c->instances.load() <= 0) continue;
    w.Sample("opcda_driver_opcda_client_connected", fmt::format("client=\"{}\"", Label(c->key)),
             c->connected.load() ? 1.0 : 0.0);
  }
  w.Family("opcda_driver_opcda_items_failing", "gauge",
           "Items of this connection whose latest read failed (not published).");
  for (const ClientSlot* c : clients) {
    if (c->instances.load() <= 0) continue;
    w.Sample("opcda_driver_opcda_items_failing", fmt::format("client=\"{}\"", Label(c->key)),
             static_cast<double>(c->itemsFailing.load()));
  }
  w.Family("opcda_driver_opcda_items_bad_quality", "gauge",
           "Items of this connection whose latest value is of bad quality (not published).");
  for (const ClientSlot* c : clients) {
    if (c->instances.load() <= 0) continue;
    w.Sample("opcda_driver_opcda_items_bad_quality", fmt::format("client=\"{}\"", Label(c->key)),
             static_cast<double>(c->itemsBadQuality.load()));
  }
  w.Family("opcda_driver_sync_read_duration_seconds", "histogram",
           "Duration of one synchronous read of all items of a server connection.");
  for (const ClientSlot* c : clients) {
    w.Histo("opcda_driver_sync_read_duration_seconds", fmt::format("client=\"{}\"", Label(c->key)),
            c->syncRead);
  }
  w.Family("opcda_driver_read_lateness_seconds", "histogram",
           "How late a device read run started against its due time.");
  w.Histo("opcda_driver_read_lateness_seconds", "", r.readLateness);
  w.One("opcda_driver_read_runs_skipped_total", "counter",
        "Device read runs left out because the previous run of the device had not finished.",
        static_cast<double>(r.readRunsSkipped.Get()));

  w.Family("opcda_driver_device_points_published_total", "counter",
           "Messages published for this configured device.");
  const auto devices = r.devices.All();
  for (const DeviceSlot* d : devices) {
    if (!d->configured.load()) continue;
    auto [table, id] = SplitDeviceKey(d->key);
    w.Sample("opcda_driver_device_points_published_total",
             fmt::format("table=\"{}\",device=\"{}\"", Label(table), Label(id)), d->points.Get());
  }
  w.Family("opcda_driver_device_last_publish_timestamp_seconds", "gauge",
           "Unix time of the last message published for this configured device.");
  for (const DeviceSlot* d : devices) {
    if (!d->configured.load()) continue;
    auto [table, id] = SplitDeviceKey(d->key);
    w.Sample("opcda_driver_device_last_publish_timestamp_seconds",
             fmt::format("table=\"{}\",device=\"{}\"", Label(table), Label(id)),
             static_cast<double>(d->lastUnixMs.load()) / 1000);
  }

  w.One("opcda_driver_platform_link_up", "gauge",
        "1 while the last health check of the platform link succeeded.", r.linkUp.load());
  w.Family("opcda_driver_stream_reopens_total", "counter",
           "Command streams to the platform opened again after they ended.");
  for (const NamedSlot* s : r.streamReopens.All()) {
    w.Sample("opcda_driver_stream_reopens_total", fmt::format("stream=\"{}\"", Label(s->key)),
             s->value.Get());
  }
  w.One("opcda_driver_health_check_failures_total", "counter",
        "Failed health checks of the platform link.",
        static_cast<double>(r.healthCheckFailures.Get()));
  w.One("opcda_driver_link_restarts_total", "counter", "Restarts of the platform link.",
        static_cast<double>(r.linkRestarts.Get()));

  w.One("opcda_driver_commands_total", "counter", "Commands run.",
        static_cast<double>(r.commandsRun.Get()));
  w.One("opcda_driver_command_failures_total", "counter", "Commands that failed.",
        static_cast<double>(r.commandsFailed.Get()));
  w.One("opcda_driver_tag_writes_total", "counter", "Tag writes run.",
        static_cast<double>(r.tagWritesRun.Get()));
  w.One("opcda_driver_tag_write_failures_total", "counter", "Tag writes that failed.",
        static_cast<double>(r.tagWritesFailed.Get()));

  w.Family("opcda_driver_log_records_total", "counter", "Log records written, by level.");
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    w.Sample("opcda_driver_log_records_total", fmt::format("level=\"{}\"", kLevels[i]),
             r.logRecords[i].Get());
  }
  return w.Take();
}

std::string StatusJson(const Registry& r, const std::optional<mq::Stats>& broker,
                       std::int64_t steadyNowNs) {
  const Health h = CheckHealth(r, steadyNowNs);
  Json j;
  j["health"] = {{"ok", h.ok}, {"reasons", h.reasons}};
  j["started"] = r.driverStarted.load();
  const int bc = r.brokerConnected.load();
  j["broker"] = {{"connected", bc == 1}, {"known", bc >= 0}};
  if (broker) {
    j["broker"]["sent"] = broker->published;
    j["broker"]["buffered"] = broker->buffered;
    j["broker"]["dropped"] = broker->dropped;
    const auto& o = broker->outbox;
    j["broker"]["outbox"] = {{"messages", o.messages},
                             {"bytes", o.bytes},
                             {"memoryMessages", o.memoryMessages},
                             {"memoryBytes", o.memoryBytes},
                             {"diskMessages", o.diskMessages},
                             {"diskBytes", o.diskBytes},
                             {"oldestAgeSeconds", o.oldestAgeSeconds},
                             {"pending", o.pending},
                             {"resent", o.resent}};
  }
  j["link"] = {{"up", r.linkUp.load() == 1},
               {"restarts", r.linkRestarts.Get()},
               {"healthCheckFailures", r.healthCheckFailures.Get()}};
  j["published"] = {{"points", r.pointsPublished.Get()},
                    {"fields", r.fieldsPublished.Get()},
                    {"errors", r.publishErrors.Get()}};
  Json clients = Json::array();
  for (const ClientSlot* c : r.clients.All()) {
    if (c->instances.load() <= 0) continue;
    clients.push_back({{"key", c->key}, {"connected", c->connected.load()}});
  }
  j["clients"] = std::move(clients);
  Json devices = Json::array();
  for (const DeviceSlot* d : r.devices.All()) {
    if (!d->configured.load() && d->points.Get() == 0) continue;
    auto [table, id] = SplitDeviceKey(d->key);
    Json dev{{"table", table},
             {"id", id},
             {"configured", d->configured.load()},
             {"intervalMs", d->intervalMs.load()},
             {"points", d->points.Get()},
             {"errors", d->errors.Get()},
             {"lastUnixMs", d->lastUnixMs.load()},
             {"stale", Stale(*d, steadyNowNs)}};
    std::string payload;
    {
      std::lock_guard lk(d->payloadMu);
      payload = d->payload;
    }
    Json fields = Json::object();
    if (!payload.empty()) {
      Json msg = Json::parse(payload, nullptr, false);
      if (!msg.is_discarded() && msg.contains("fields")) fields = msg["fields"];
    }
    dev["fields"] = std::move(fields);
    devices.push_back(std::move(dev));
  }
  j["devices"] = std::move(devices);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace status
