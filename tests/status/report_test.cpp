#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "status/report.h"
#include "status/server.h"
#include "status_sources.h"
#include "support/http_client.h"

namespace status {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Steady times are kept in nanoseconds, so this converts whole seconds.
constexpr std::int64_t kSec = 1'000'000'000;

using driver::DeviceStats;
using driver::DeviceStatsKey;

// Module figures of its own per test: the process-wide ones are shared with the code under
// test. Figures of the modules below status are set directly.
struct Fixture {
  driver::PointStats points;
  utils::SlotTable<opcda::lib::ClientStats> clients;
  opcda::services::DriverStats driverStats;
  driver::LinkStats linkStats;
  // 1 is connected, 0 is lost and -1 is unknown; health accepts 1 alone.
  int brokerConnected = 1;
  // Indexed by log level; index 2 comes out as level="warn".
  std::array<std::uint64_t, 4> logRecords{};
  std::uint64_t readRunsSkipped = 0;

  // Starts out healthy, so a verdict depends on what the test changes. Without the detailed flag,
  // Published would count totals but keep nothing per device.
  Fixture() {
    driverStats.started = true;
    points.detailed = true;
  }
  // Builds a fresh snapshot on each call; figures changed afterwards need another Collect to be
  // seen.
  Figures Collect() const {
    Figures f;
    f.brokerConnected = brokerConnected;
    f.logRecords = logRecords;
    f.readRunsSkipped = readRunsSkipped;
    status_sources::CollectPoints(points, f, true);
    status_sources::CollectClients(clients, f);
    status_sources::CollectDriver(driverStats, f);
    status_sources::CollectLink(linkStats, f);
    return f;
  }
};

TEST(Health, Verdicts) {
  struct Case {
    const char* name;
    bool started;
    int broker;
    std::int64_t lastAgo;  // seconds before now of the last publish; -1: never published
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"all well", true, 1, 1, {}},
      {"within three intervals", true, 1, 5, {}},
      // Its server hangs: no single device goes stale, yet nothing is delivered.
      {"never published",
       true,
       1,
       -1,
       {"none of the 1 configured devices has published within three of its intervals"}},
      {"not started", false, 1, 1, {"driver not started"}},
      {"broker unknown", true, -1, 1, {"broker not connected"}},
      {"broker lost", true, 0, 1, {"broker not connected"}},
      {"stale device",
       true,
       1,
       7,
       {"none of the 1 configured devices has published within three of its intervals",
        "device t1/d1: no data for 7.0s (interval 2s)"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.driverStats.started = c.started;
    f.brokerConnected = c.broker;
    f.points.ConfigureDevices({{"t1", "d1", 2s}});
    DeviceStats* d = f.points.devices.Get(DeviceStatsKey("t1", "d1"));
    const std::int64_t now = d->configuredSteadyNs.load() + 100 * kSec;
    if (c.lastAgo >= 0) d->lastSteadyNs = now - c.lastAgo * kSec;
    const Health h = CheckHealth(f.Collect(), now);
    EXPECT_EQ(h.reasons, c.reasons) << c.name;
    EXPECT_EQ(h.ok, c.reasons.empty()) << c.name;
  }
}

TEST(Health, OnlyConfiguredDevicesPublishedSinceConfiguredCount) {
  Fixture f;
  f.points.ConfigureDevices({{"t1", "old", 1s}});
  DeviceStats* old = f.points.devices.Get(DeviceStatsKey("t1", "old"));
  old->lastSteadyNs = old->configuredSteadyNs.load() + 1;
  const std::int64_t later = old->lastSteadyNs.load() + 10 * kSec;
  EXPECT_FALSE(CheckHealth(f.Collect(), later).ok);

  // A new start configuration drops the device: it no longer counts.
  f.points.ConfigureDevices({{"t1", "new", 1s}});
  const DeviceStats* added = f.points.devices.Get(DeviceStatsKey("t1", "new"));
  EXPECT_TRUE(CheckHealth(f.Collect(), added->configuredSteadyNs.load() + 2 * kSec).ok);
  // Listed again: its publish from before the configuration does not make it stale; that it
  // has published nothing since does.
  f.points.ConfigureDevices({{"t1", "old", 1s}});
  EXPECT_EQ(CheckHealth(f.Collect(), old->configuredSteadyNs.load() + 10 * kSec).reasons,
            std::vector<std::string>{
                "none of the 1 configured devices has published within three of its intervals"});
}

// Delivery that does not keep up: a blocked broker, one that confirms nothing, an old outbox
// message, each past the lag (and not before).
TEST(Health, DeliveryThatLagsIsNotOk) {
  struct Case {
    const char* name;
    std::int64_t blockedFor;  // seconds; 0: not blocked
    double unconfirmed, oldest;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"keeping up", 0, 0.5, 1, {}},
      {"blocked within the lag", 20, 0, 0, {}},
      {"blocked past it", 31, 0, 0, {"broker blocked for 31.0s: it does not read"}},
      {"frozen broker",
       0,
       45,
       45,
       {"broker confirmed nothing for 45.0s (7 messages waiting)",
        "outbox's oldest message is 45.0s old (9 held)"}},
      {"old backlog, confirmations flowing",
       0,
       1,
       89.7,
       {"outbox's oldest message is 89.7s old (9 held)"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.brokerConnected = 1;
    f.points.ConfigureDevices({{"t1", "d1", 2s}});
    DeviceStats* d = f.points.devices.Get(DeviceStatsKey("t1", "d1"));
    const std::int64_t now = d->configuredSteadyNs.load() + 100 * kSec;
    d->lastSteadyNs = now - kSec;
    Figures fig = f.Collect();
    if (c.blockedFor != 0) fig.brokerBlockedSinceNs = now - c.blockedFor * kSec;
    mq::Stats broker;
    broker.outbox.unconfirmedSeconds = c.unconfirmed;
    broker.outbox.oldestAgeSeconds = c.oldest;
    broker.outbox.pending = 7;
    broker.outbox.messages = 9;
    EXPECT_EQ(CheckHealth(fig, now, broker, 30s).reasons, c.reasons) << c.name;
  }
}

// Compares whole strings, so the trailing newline counts too. The keys come in alphabetical order
// because nlohmann's default object sorts them.
TEST(Health, JsonBody) {
  EXPECT_EQ(HealthJson({true, {}}), "{\"reasons\":[],\"status\":\"ok\"}\n");
  EXPECT_EQ(HealthJson({false, {"broker not connected"}}),
            "{\"reasons\":[\"broker not connected\"],\"status\":\"unhealthy\"}\n");
}

// The table and device names hold a quote, a backslash and a newline, the three characters that
// label values must escape.
TEST(Exposition, CountersHistogramsAndLabels) {
  Fixture f;
  f.points.ConfigureDevices({{"t\"1", "d\\1\n", 1s}});
  f.points.Published("t\"1", "d\\1\n", 3, 1'700'000'000'500, R"({"fields":{"a":1}})", true);
  // A failed publish adds to the errors and nothing else. Points stay at 2 and fields at 3 + 2 =
  // 5, and the zero time does not replace the last publish time, which 1'700'000'000'500 ms turns
  // into 1700000000.5 seconds.
  f.points.Published("t\"1", "d\\1\n", 3, 0, "", false);
  f.points.Published("t2", "unlisted", 2, 1, "{}", true);
  opcda::lib::ClientStats* c = f.clients.Get("\\\\Srv.A\\\\");
  c->instances = 1;
  c->connected = true;
  // Buckets are cumulative. 3 ms is above 0.001 and within 0.005, so those buckets read 0 and 1;
  // with the 2 s reading +Inf reaches 2 and the sum is 2.003.
  c->syncRead.Observe(3ms);
  c->syncRead.Observe(2s);
  f.logRecords[2] = 4;
  f.linkStats.streams.Get("run")->reopens.Inc();
  f.readRunsSkipped = 3;

  // The three numbers are the messages sent, buffered and dropped, in that order.
  const std::string text = Exposition(f.Collect(), mq::Stats{10, 2, 1});
  for (const char* line : {
           "opcda_driver_points_published_total 2\n",
           "opcda_driver_fields_published_total 5\n",
           "opcda_driver_publish_errors_total 1\n",
           "opcda_driver_broker_connected 1\n",
           "opcda_driver_broker_messages_sent_total 10\n",
           "opcda_driver_broker_messages_buffered_total 2\n",
           "opcda_driver_broker_messages_dropped_total 1\n",
           "opcda_driver_opcda_clients 1\n",
           "opcda_driver_opcda_clients_connected 1\n",
           "opcda_driver_opcda_client_connected{client=\"\\\\\\\\Srv.A\\\\\\\\\"} 1\n",
           "opcda_driver_sync_read_duration_seconds_bucket{client=\"\\\\\\\\Srv.A\\\\\\\\\",le="
           "\"0.001\"} 0\n",
           "opcda_driver_sync_read_duration_seconds_bucket{client=\"\\\\\\\\Srv.A\\\\\\\\\",le="
           "\"0.005\"} 1\n",
           "opcda_driver_sync_read_duration_seconds_bucket{client=\"\\\\\\\\Srv.A\\\\\\\\\",le="
           "\"+Inf\"} 2\n",
           "opcda_driver_sync_read_duration_seconds_sum{client=\"\\\\\\\\Srv.A\\\\\\\\\"} 2.003\n",
           "opcda_driver_sync_read_duration_seconds_count{client=\"\\\\\\\\Srv.A\\\\\\\\\"} 2\n",
           "opcda_driver_device_points_published_total{table=\"t\\\"1\",device=\"d\\\\1\\n\"} 1\n",
           "opcda_driver_device_last_publish_timestamp_seconds{table=\"t\\\"1\",device="
           "\"d\\\\1\\n\"}"
           " 1700000000.5\n",
           "opcda_driver_stream_reopens_total{stream=\"run\"} 1\n",
           "opcda_driver_log_records_total{level=\"warn\"} 4\n",
           "# TYPE opcda_driver_read_lateness_seconds histogram\n",
           "opcda_driver_read_runs_skipped_total 3\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Devices outside the start configuration get no series of their own.
  EXPECT_THAT(text, Not(HasSubstr("unlisted")));
  // Without a broker client there are no broker totals.
  EXPECT_THAT(Exposition(f.Collect(), std::nullopt), Not(HasSubstr("broker_messages")));
}

TEST(Exposition, OutboxGaugesAndStatusJson) {
  // Empty figures will do, since the outbox numbers come from the broker client's statistics
  // alone.
  const Figures r;
  mq::Stats s{10, 12, 1, {}};
  s.outbox.messages = 7;
  s.outbox.diskMessages = 5;
  s.outbox.diskBytes = 5000;
  s.outbox.pending = 2;
  s.outbox.oldestAgeSeconds = 1.5;
  const std::string text = Exposition(r, s);
  for (const char* line :
       {"opcda_driver_outbox_messages 7\n", "opcda_driver_outbox_disk_messages 5\n",
        "opcda_driver_outbox_disk_bytes 5000\n", "opcda_driver_outbox_pending_confirmations 2\n",
        "opcda_driver_outbox_oldest_age_seconds 1.5\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  const auto j = nlohmann::json::parse(StatusJson(r, s, 0));
  EXPECT_EQ(j["broker"]["outbox"]["diskMessages"], 5);
  EXPECT_EQ(j["broker"]["outbox"]["pending"], 2);
}

// The detailed flag is left at its default, off. The totals must still count, but no device slot
// may be created.
TEST(PointStats, DataPathCountsWithoutDetailWhenTheListenerIsOff) {
  driver::PointStats r;
  r.Published("t", "d", 2, 1, "{}", true);
  EXPECT_EQ(r.published.Get(), 1u);
  EXPECT_EQ(r.fields.Get(), 2u);
  EXPECT_THAT(r.devices.All(), IsEmpty());
}

// The four threads walk the same keys in the same order, so they race to create each slot. A
// duplicate slot would break the count of 300, and a lost increment would break the total of 4 *
// 2000 = 8000.
TEST(PointStats, ConcurrentLookupsFindOneSlotPerKey) {
  driver::PointStats r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 2000; ++i) {
        r.devices.Get(DeviceStatsKey("t", std::to_string(i % 300)))->points.Inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto all = r.devices.All();
  ASSERT_EQ(all.size(), 300u);
  std::uint64_t total = 0;
  for (const DeviceStats* d : all) total += d->points.Get();
  EXPECT_EQ(total, 8000u);
}

// The fields shown are the "fields" object taken out of the last published payload. A configured
// device that has not published is still listed, with an empty object, and does not spoil the
// health.
TEST(StatusJson, DevicesWithTheirLastFields) {
  Fixture f;
  f.points.ConfigureDevices({{"t1", "d1", 1s}, {"t1", "quiet", 1s}});
  f.points.Published("t1", "d1", 2, 1234, R"({"id":"d1","fields":{"a":1.5,"s":"x"}})", true);
  const auto j =
      nlohmann::json::parse(StatusJson(f.Collect(), mq::Stats{1, 0, 0}, utils::SteadyNowNs()));
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0]["id"], "d1");
  EXPECT_EQ(j["devices"][0]["fields"], nlohmann::json::parse(R"({"a":1.5,"s":"x"})"));
  EXPECT_EQ(j["devices"][0]["lastUnixMs"], 1234);
  EXPECT_EQ(j["devices"][1]["fields"], nlohmann::json::object());
  EXPECT_EQ(j["broker"]["sent"], 1);
  EXPECT_TRUE(j["health"]["ok"]);
}

TEST(ParseListen, Forms) {
  struct Case {
    std::string in;
    std::string host;
    int port;  // -1: error
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:10005", "127.0.0.1", 10005},
                                         {":10005", "0.0.0.0", 10005},
                                         {"[::1]:0", "::1", 0},
                                         {"127.0.0.1", "", -1},
                                         {"127.0.0.1:", "", -1},
                                         {"127.0.0.1:70000", "", -1},
                                         {"127.0.0.1:12ab", "", -1}}) {
    auto r = ParseListen(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(Server, ServesAndABusyPortFailsWithoutStoppingTheFirst) {
  for (auto& source : status_sources::All()) status::AddSource(std::move(source));
  Server first("127.0.0.1:0", nullptr);
  ASSERT_GT(first.Port(), 0);
  EXPECT_TRUE(driver::ProcessPointStats().detailed.load());
  Server second("127.0.0.1:" + std::to_string(first.Port()), nullptr);
  EXPECT_EQ(second.Port(), 0);

  testing_support::HttpClient cli(first.Port());
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->Header("Content-Type"), HasSubstr("version=0.0.4"));
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);  // no driver started in this process
  EXPECT_THAT(health->body, HasSubstr("driver not started"));
  auto page = cli.Get("/status");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("status.json"));
  EXPECT_THAT(page->body, Not(HasSubstr("http")));  // no external assets
  auto doc = cli.Get("/status.json");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(nlohmann::json::accept(doc->body));

  first.Stop();
  EXPECT_FALSE(driver::ProcessPointStats().detailed.load());
  EXPECT_FALSE(cli.Get("/healthz"));
  first.Stop();
}

}  // namespace
}  // namespace status
