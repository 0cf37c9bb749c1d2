#include "status/report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace status {

namespace {

using Json = nlohmann::json;

// True when a configured device has published since it was configured and has then been silent for
// more than three intervals. With an interval of 1000 ms the limit is 3,000,000,000 ns, and
// silence of exactly 3 s is not yet stale.
bool Stale(const DeviceFigures& d, std::int64_t nowNs) {
  if (!d.configured) return false;
  const std::int64_t last = d.lastSteadyNs;
  const std::int64_t since = d.configuredSteadyNs;
  const std::int64_t interval = d.intervalMs;
  // Without a publication since the latest configuration there is no age to judge: 0 means none
  // was recorded, and a stamp before since belongs to an earlier configuration. An interval of
  // zero or less gives no limit.
  if (last == 0 || last < since || interval <= 0) return false;
  return nowNs - last > 3 * interval * 1'000'000;
}

// Label values: backslash, double quote and line feed escaped.
std::string Label(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so the backslashes added for a quote or a line feed are not escaped
  // again.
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

// Family must come right before the samples of its name, because the format keeps all lines of a
// metric together. Nothing here checks this; the order of calls is up to the caller.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(std::string_view name, std::string_view labels, double v) {
    out_ += name;
    // Doubled braces are literal ones in fmt. Labels arrive fully formatted, with their values
    // already passed through Label; without labels the braces are left out.
    if (!labels.empty()) out_ += fmt::format("{{{}}}", labels);
    out_ += ' ';
    out_ += Number(v);
    out_ += '\n';
  }
  // The cast selects the double overload; without it this method would call itself. A double holds
  // whole numbers exactly up to 2^53.
  void Sample(std::string_view name, std::string_view labels, std::uint64_t v) {
    Sample(name, labels, static_cast<double>(v));
  }
  void One(std::string_view name, std::string_view type, std::string_view help, double v) {
    Family(name, type, help);
    Sample(name, "", v);
  }
  // Adds up per-bucket counts, since the format wants cumulative ones: 2, 0, 5 come out as 2, 2,
  // 7. The caller writes the Family lines first.
  void Histo(std::string_view name, std::string_view labels, const utils::Histogram::Snapshot& s) {
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cum = 0;
    for (std::size_t i = 0; i < utils::Histogram::kBounds.size(); ++i) {
      cum += s.buckets[i];
      Sample(fmt::format("{}_bucket", name),
             fmt::format("{}{}le=\"{}\"", labels, sep, Number(utils::Histogram::kBounds[i])), cum);
    }
    // The loop covers only kBounds, so the last bucket is written here. It takes s.count, the same
    // value as the _count line, because the format requires the two to be equal.
    Sample(fmt::format("{}_bucket", name), fmt::format("{}{}le=\"+Inf\"", labels, sep), s.count);
    Sample(fmt::format("{}_sum", name), labels, s.sum);
    Sample(fmt::format("{}_count", name), labels, s.count);
  }
  // Moves the text out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Position i labels f.logRecords[i], so the order must match that array.
constexpr std::array<const char*, 4> kLevels{"debug", "info", "warn", "error"};

}  // namespace

Health CheckHealth(const Figures& f, std::int64_t steadyNowNs,
                   const std::optional<mq::Stats>& broker, std::chrono::seconds lag) {
  Health h;
  const double lagS = static_cast<double>(lag.count());
  if (!f.driverStarted) h.reasons.emplace_back("driver not started");
  if (f.brokerConnected != 1) h.reasons.emplace_back("broker not connected");
  if (f.brokerBlockedSinceNs != 0) {
    const double blocked = static_cast<double>(steadyNowNs - f.brokerBlockedSinceNs) / 1e9;
    if (blocked > lagS) {
      h.reasons.push_back(fmt::format("broker blocked for {:.1f}s: it does not read", blocked));
    }
  }
  if (broker) {
    const auto& o = broker->outbox;
    if (o.unconfirmedSeconds > lagS) {
      h.reasons.push_back(fmt::format("broker confirmed nothing for {:.1f}s ({} messages waiting)",
                                      o.unconfirmedSeconds, o.pending));
    }
    if (o.oldestAgeSeconds > lagS) {
      h.reasons.push_back(fmt::format("outbox's oldest message is {:.1f}s old ({} held)",
                                      o.oldestAgeSeconds, o.messages));
    }
  }
  // Devices whose servers hang never publish, and none of them shows as stale.
  std::size_t configured = 0, silent = 0;
  for (const DeviceFigures& d : f.devices) {
    if (!d.configured || d.intervalMs <= 0) continue;
    ++configured;
    const std::int64_t window = 3 * d.intervalMs * 1'000'000;
    const bool published = d.lastSteadyNs != 0 && d.lastSteadyNs >= d.configuredSteadyNs &&
                           steadyNowNs - d.lastSteadyNs <= window;
    if (!published && steadyNowNs - d.configuredSteadyNs > window) ++silent;
  }
  if (configured != 0 && silent == configured) {
    h.reasons.push_back(
        fmt::format("none of the {} configured devices has published within three of its intervals",
                    configured));
  }
  for (const DeviceFigures& d : f.devices) {
    if (!Stale(d, steadyNowNs)) continue;
    const double ago = static_cast<double>(steadyNowNs - d.lastSteadyNs) / 1e9;
    h.reasons.push_back(fmt::format("device {}/{}: no data for {:.1f}s (interval {}s)", d.table,
                                    d.id, ago, static_cast<double>(d.intervalMs) / 1000));
  }
  h.ok = h.reasons.empty();
  return h;
}

std::string HealthJson(const Health& h) {
  Json j{{"status", h.ok ? "ok" : "unhealthy"}, {"reasons", h.reasons}};
  return j.dump() + "\n";
}

std::string Exposition(const Figures& f, const std::optional<mq::Stats>& broker) {
  Writer w;
  w.One("opcda_driver_started", "gauge", "1 while a valid start configuration is applied.",
        f.driverStarted ? 1 : 0);
  w.One("opcda_driver_points_published_total", "counter",
        "Device messages handed to the broker client.", static_cast<double>(f.pointsPublished));
  w.One("opcda_driver_fields_published_total", "counter", "Fields in the published messages.",
        static_cast<double>(f.fieldsPublished));
  w.One("opcda_driver_publish_errors_total", "counter",
        "Points that could not be conditioned, encoded or published.",
        static_cast<double>(f.publishErrors));

  w.One("opcda_driver_broker_connected", "gauge", "1 while the broker connection is up.",
        f.brokerConnected == 1 ? 1 : 0);
  // Without broker statistics these metrics are left out rather than written as zero, which would
  // read as an empty outbox.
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

  // A client that is not live counts in neither total, so connected cannot exceed live.
  std::uint64_t live = 0, connected = 0;
  for (const ClientFigures& c : f.clients) {
    if (!c.live) continue;
    ++live;
    if (c.connected) ++connected;
  }
  w.One("opcda_driver_opcda_clients", "gauge", "OPC DA server connections configured.",
        static_cast<double>(live));
  w.One("opcda_driver_opcda_clients_connected", "gauge", "OPC DA server connections that are up.",
        static_cast<double>(connected));
  w.Family("opcda_driver_opcda_client_connected", "gauge",
           "1 while the connection to this OPC DA server is up.");
  // Each metric takes its own pass over the clients; writing all metrics of one client together
  // would split the families.
  for (const ClientFigures& c : f.clients) {
    if (!c.live) continue;
    w.Sample("opcda_driver_opcda_client_connected", fmt::format("client=\"{}\"", Label(c.key)),
             c.connected ? 1.0 : 0.0);
  }
  w.Family("opcda_driver_opcda_items_failing", "gauge",
           "Items of this connection whose latest read failed (not published).");
  for (const ClientFigures& c : f.clients) {
    if (!c.live) continue;
    w.Sample("opcda_driver_opcda_items_failing", fmt::format("client=\"{}\"", Label(c.key)),
             static_cast<double>(c.itemsFailing));
  }
  w.Family("opcda_driver_opcda_items_bad_quality", "gauge",
           "Items of this connection whose latest value is of bad quality (not published).");
  for (const ClientFigures& c : f.clients) {
    if (!c.live) continue;
    w.Sample("opcda_driver_opcda_items_bad_quality", fmt::format("client=\"{}\"", Label(c.key)),
             static_cast<double>(c.itemsBadQuality));
  }
  w.Family("opcda_driver_sync_read_duration_seconds", "histogram",
           "Duration of one synchronous read of all items of a server connection.");
  // Unlike the gauges above, this includes clients that are not live, so durations already counted
  // remain in the output.
  for (const ClientFigures& c : f.clients) {
    w.Histo("opcda_driver_sync_read_duration_seconds", fmt::format("client=\"{}\"", Label(c.key)),
            c.syncRead);
  }
  w.Family("opcda_driver_read_lateness_seconds", "histogram",
           "How late a device read run started against its due time.");
  w.Histo("opcda_driver_read_lateness_seconds", "", f.readLateness);
  w.One("opcda_driver_read_runs_skipped_total", "counter",
        "Device read runs left out because the previous run of the device had not finished.",
        static_cast<double>(f.readRunsSkipped));

  w.Family("opcda_driver_device_points_published_total", "counter",
           "Messages published for this configured device.");
  for (const DeviceFigures& d : f.devices) {
    if (!d.configured) continue;
    w.Sample("opcda_driver_device_points_published_total",
             fmt::format("table=\"{}\",device=\"{}\"", Label(d.table), Label(d.id)), d.points);
  }
  w.Family("opcda_driver_device_last_publish_timestamp_seconds", "gauge",
           "Unix time of the last message published for this configured device.");
  for (const DeviceFigures& d : f.devices) {
    if (!d.configured) continue;
    // Keeps the fraction: 1500 ms becomes 1.5. A device with no published point yet shows 0.
    w.Sample("opcda_driver_device_last_publish_timestamp_seconds",
             fmt::format("table=\"{}\",device=\"{}\"", Label(d.table), Label(d.id)),
             static_cast<double>(d.lastUnixMs) / 1000);
  }

  w.One("opcda_driver_platform_link_up", "gauge",
        "1 while the last health check of the platform link succeeded.", f.linkUp);
  w.Family("opcda_driver_stream_reopens_total", "counter",
           "Command streams to the platform opened again after they ended.");
  for (const auto& [stream, reopens] : f.streamReopens) {
    w.Sample("opcda_driver_stream_reopens_total", fmt::format("stream=\"{}\"", Label(stream)),
             reopens);
  }
  w.One("opcda_driver_health_check_failures_total", "counter",
        "Failed health checks of the platform link.", static_cast<double>(f.healthCheckFailures));
  w.One("opcda_driver_link_restarts_total", "counter", "Restarts of the platform link.",
        static_cast<double>(f.linkRestarts));

  w.One("opcda_driver_commands_total", "counter", "Commands run.", static_cast<double>(f.commands));
  w.One("opcda_driver_command_failures_total", "counter", "Commands that failed.",
        static_cast<double>(f.commandFailures));
  w.One("opcda_driver_tag_writes_total", "counter", "Tag writes run.",
        static_cast<double>(f.tagWrites));
  w.One("opcda_driver_tag_write_failures_total", "counter", "Tag writes that failed.",
        static_cast<double>(f.tagWriteFailures));

  w.Family("opcda_driver_log_records_total", "counter", "Log records written, by level.");
  // Levels with a count of zero are written too, so every series exists from the first scrape.
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    w.Sample("opcda_driver_log_records_total", fmt::format("level=\"{}\"", kLevels[i]),
             f.logRecords[i]);
  }
  return w.Take();
}

// The keys are a contract with the script in page.cpp. The verdict and the stale flags use the
// same steadyNowNs, so a device named in the reasons is also marked stale in the list.
std::string StatusJson(const Figures& f, const std::optional<mq::Stats>& broker,
                       std::int64_t steadyNowNs) {
  const Health h = CheckHealth(f, steadyNowNs);
  Json j;
  j["health"] = {{"ok", h.ok}, {"reasons", h.reasons}};
  j["started"] = f.driverStarted;
  const int bc = f.brokerConnected;
  // connected is false for both -1 and 0; known tells them apart, and the page shows unknown or
  // disconnected accordingly.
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
  j["link"] = {{"up", f.linkUp == 1},
               {"restarts", f.linkRestarts},
               {"healthCheckFailures", f.healthCheckFailures}};
  j["published"] = {
      {"points", f.pointsPublished}, {"fields", f.fieldsPublished}, {"errors", f.publishErrors}};
  // Made an array explicitly, so that no clients gives [] and not null, which the page's loop
  // could not walk.
  Json clients = Json::array();
  for (const ClientFigures& c : f.clients) {
    if (!c.live) continue;
    clients.push_back({{"key", c.key}, {"connected", c.connected}});
  }
  j["clients"] = std::move(clients);
  Json devices = Json::array();
  for (const DeviceFigures& d : f.devices) {
    // A device no longer configured stays listed if it has points; with neither, there is nothing
    // to show.
    if (!d.configured && d.points == 0) continue;
    Json dev{{"table", d.table},           {"id", d.id},
             {"configured", d.configured}, {"intervalMs", d.intervalMs},
             {"points", d.points},         {"errors", d.errors},
             {"lastUnixMs", d.lastUnixMs}, {"stale", Stale(d, steadyNowNs)}};
    // Stays an empty object when the payload is missing, unparsable or has no fields key, so the
    // page can still take its keys.
    Json fields = Json::object();
    if (!d.payload.empty()) {
      // The false argument yields a discarded value instead of an exception, so one bad payload
      // does not cost the whole document.
      Json msg = Json::parse(d.payload, nullptr, false);
      if (!msg.is_discarded() && msg.contains("fields")) fields = msg["fields"];
    }
    dev["fields"] = std::move(fields);
    devices.push_back(std::move(dev));
  }
  j["devices"] = std::move(devices);
  // Compact output. With replace, bytes that are not valid UTF-8 become U+FFFD, where the default
  // handler would throw and no document would be returned.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace status
