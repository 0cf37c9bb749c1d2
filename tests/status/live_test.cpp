// The status listener over the real pieces: the OPC DA driver on simulated servers, point
// writing through the MQTT client to a Mosquitto of this test's own, Prometheus' own checker
// and a headless browser for the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "conn/mq/broker_client.h"
#include "driver/points/point_stats.h"
#include "driver/points/points.h"
#include "opcda/access/sim/sim_access.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/services/services.h"
#include "status/server.h"
#include "status_sources.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/mosquitto.h"
#include "support/wait.h"

namespace {

using ::testing::HasSubstr;
using testing_support::ReadFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls up to the timeout, so the tests wait for driver and broker events without fixed sleeps.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  return testing_support::PollUntil(pred, timeout);
}

// Only what the driver asks of the application: points go through the real writer.
class WriterApp : public testing_support::FakeApp {
 public:
  explicit WriterApp(std::shared_ptr<mq::MQ> mq)
      : FakeApp("p1"), writer_(std::move(mq), "p1", std::make_shared<driver::TableIndex>()) {}
  utils::Status WritePoints(driver::entity::Point point) override {
    return writer_.WritePoints(std::move(point));
  }
  // As the application does: health judges the devices against their intervals.
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>& devices) override {
    driver::ProcessPointStats().ConfigureDevices(devices);
  }

 private:
  driver::PointWriter writer_;
};

// The items are the same in both states and only the running flag differs, so a reload changes
// nothing but whether the server is up.
std::string SimYaml(bool running) {
  return std::string("servers:\n  - progId: Srv.A\n    running: ") + (running ? "true" : "false") +
         "\n    items:\n      - {id: A.T1, type: VT_R8, value: 21.5}\n"
         "      - {id: A.T2, type: VT_I4, value: 7}\n";
}

// The progId and both itemIds must match those in SimYaml, or the device would have nothing to
// read.
constexpr const char* kDoc = R"({"tables": [{
  "id": "boiler", "device": {"settings": {"progId": "Srv.A", "interval": 0.2}},
  "devices": [{"id": "b1", "device": {"tags": [
    {"id": "temperature", "itemId": "A.T1"}, {"id": "pressure", "itemId": "A.T2"}]}}]}]})";

// Finds the value of one series by matching its full name, labels included, plus the space that
// follows. A bare name therefore matches neither a labelled series nor a longer name. For "x_total
// 5" and series "x_total" it returns 5. A missing series gives -1, which stays distinct from a
// real 0.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

class StatusLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: ctest runs the cases side by side, and one case stops its simulated
    // server by rewriting the simulation file.
    dir_ = fs::path(OD_ARTEFACT_DIR) /
           ("live-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Throws with the broker's log when it cannot start (is it installed? scripts/setup).
    broker_ = std::make_unique<testing_support::Mosquitto>();

    mq::Config cfg;
    cfg.Type = "mqtt";
    cfg.MQTT.Host = "127.0.0.1";
    cfg.MQTT.Port = broker_->port();
    cfg.MQTT.KeepAlive = 2;
    cfg.MQTT.ConnectTimeout = 2;
    auto made = mq::NewBrokerClient(cfg);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    mq_ = made->first;
    cleanMQ_ = made->second;

    std::ofstream(dir_ / "sim.yaml") << SimYaml(true);
    auto sim = opcda::access::sim::SimAccess::New((dir_ / "sim.yaml").string(), 20ms);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = *sim;
    opcda::services::Options o;
    o.syncInterval = 100ms;
    o.access = sim_;
    o.checkInterval = 600ms;
    o.checkMargin = 300ms;
    driver_ = std::make_unique<opcda::services::OpcdaDriver>(o);
    app_ = std::make_unique<WriterApp>(mq_);
    for (auto& source : status_sources::All()) status::AddSource(std::move(source));
    server_ = std::make_unique<status::Server>("127.0.0.1:0", mq_);
    ASSERT_GT(server_->Port(), 0);
    http_ = std::make_unique<testing_support::HttpClient>(server_->Port());
  }
  void TearDown() override {
    if (driver_) driver_->Stop(utils::Context::Background(), *app_);
    if (server_) server_->Stop();
    driver_.reset();
    app_.reset();
    if (cleanMQ_) cleanMQ_();
    mq_.reset();
  }

  // Returns 0 when there is no HTTP answer at all, and leaves body untouched then, so a dead
  // listener is not mistaken for a 503.
  int Health(std::string* body = nullptr) {
    auto r = http_->Get("/healthz");
    if (!r) return 0;
    if (body) *body = r->body;
    return r->status;
  }
  // A failed request gives empty text, which Sample turns into -1.
  std::string Metrics() {
    auto r = http_->Get("/metrics");
    return r ? r->body : std::string();
  }
  // A failed ASSERT in here ends this helper alone; the calling test carries on and fails at a
  // later wait.
  void SetSim(bool running) {
    std::ofstream(dir_ / "sim.yaml") << SimYaml(running);
    ASSERT_FALSE(sim_->Reload().has_value());
  }

  fs::path dir_;
  std::unique_ptr<testing_support::Mosquitto> broker_;
  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> cleanMQ_;
  std::shared_ptr<opcda::access::sim::SimAccess> sim_;
  std::unique_ptr<opcda::services::OpcdaDriver> driver_;
  std::unique_ptr<WriterApp> app_;
  std::unique_ptr<status::Server> server_;
  std::unique_ptr<testing_support::HttpClient> http_;
};

TEST_F(StatusLive, HealthAndMetricsFollowTheServerAndTheBroker) {
  std::string body;
  EXPECT_EQ(Health(&body), 503);  // no start configuration yet
  EXPECT_THAT(body, HasSubstr("driver not started"));

  ASSERT_FALSE(driver_->Start(utils::Context::Background(), *app_, kDoc).has_value());
  ASSERT_TRUE(Eventually([&] { return Health() == 200; })) << Metrics();
  const std::string first = Metrics();
  // A device that has not published yet still counts as healthy, so the 200 above does not prove
  // that data flows. A total that grows past the first snapshot does.
  ASSERT_TRUE(Eventually([&] {
    return Sample(Metrics(), "opcda_driver_points_published_total") >
           Sample(first, "opcda_driver_points_published_total");
  }));
  const std::string m = Metrics();
  EXPECT_EQ(Sample(m, "opcda_driver_opcda_clients_connected"), 1);
  EXPECT_EQ(Sample(m, R"(opcda_driver_opcda_client_connected{client="\\\\Srv.A\\\\\\"})"), 1);
  EXPECT_GT(Sample(m, R"(opcda_driver_device_points_published_total{table="boiler",device="b1"})"),
            0);
  EXPECT_GT(Sample(m, R"(opcda_driver_sync_read_duration_seconds_count{client="\\\\Srv.A\\\\\\"})"),
            0);
  EXPECT_GT(Sample(m, "opcda_driver_read_lateness_seconds_count"), 0);
  EXPECT_EQ(Sample(m, "opcda_driver_broker_connected"), 1);

  // Prometheus' own checker accepts the exposition.
  const std::string file = (fs::path(OD_ARTEFACT_DIR) / "metrics.txt").string();
  // The file is closed at the end of the statement, before promtool reads it. Its output goes to a
  // .lint file, which becomes the failure message.
  std::ofstream(file) << m;
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " > " + file + ".lint 2>&1").c_str()),
            0)
      << ReadFile(file + ".lint");

  // The server goes away: the device falls silent and health fails on it.
  SetSim(false);
  // Health overwrites body on each poll, so after the wait it holds the very 503 answer that ended
  // it.
  ASSERT_TRUE(Eventually([&] { return Health(&body) == 503; }));
  EXPECT_THAT(body, HasSubstr("device boiler/b1: no data"));
  SetSim(true);
  ASSERT_TRUE(Eventually([&] { return Health() == 200; })) << body;

  // The broker goes away: health fails, messages are buffered, and all recovers with it.
  const double buffered = Sample(Metrics(), "opcda_driver_broker_messages_buffered_total");
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return Health(&body) == 503; }));
  EXPECT_THAT(body, HasSubstr("broker not connected"));
  ASSERT_TRUE(Eventually(
      [&] { return Sample(Metrics(), "opcda_driver_broker_messages_buffered_total") > buffered; }));
  EXPECT_EQ(Sample(Metrics(), "opcda_driver_broker_connected"), 0);
  // The broker comes back on the port written in its configuration, so the client can reconnect to
  // the address it already has.
  ASSERT_NO_THROW(broker_->Start());
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }, 30s)) << Metrics();
  EXPECT_EQ(Sample(Metrics(), "opcda_driver_broker_connected"), 1);
}

TEST_F(StatusLive, PageInAHeadlessBrowserShowsTheDevicesAndValues) {
  ASSERT_FALSE(driver_->Start(utils::Context::Background(), *app_, kDoc).has_value());
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }));

  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/status";
  const std::string profile = (dir_ / "chromium").string();
  const std::string flags =
      "chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      profile + " --virtual-time-budget=5000 ";
  const std::string dom = (dir_ / "status.html").string();
  const std::string shot = (fs::path(OD_ARTEFACT_DIR) / "status.png").string();
  // --dump-dom prints the document after its scripts have run, so the checks below see the values
  // the page filled in and not just the HTML it was served as.
  ASSERT_EQ(std::system((flags + "--dump-dom " + url + " > " + dom + " 2>/dev/null").c_str()), 0)
      << "chromium missing? scripts/setup installs it";
  const std::string html = ReadFile(dom);
  EXPECT_THAT(html, HasSubstr(">healthy<"));
  EXPECT_THAT(html, HasSubstr("<td>boiler</td><td>b1</td>"));
  EXPECT_THAT(html, HasSubstr("temperature = 21.5"));
  EXPECT_THAT(html, HasSubstr("pressure = 7"));
  EXPECT_THAT(html, HasSubstr("\\\\Srv.A\\\\"));

  // The picture lies outside the folder that SetUp empties. Without this, one left by an earlier
  // run would satisfy the size check.
  fs::remove(shot);
  ASSERT_EQ(std::system((flags + "--window-size=1100,700 --screenshot=" + shot + " " + url +
                         " > /dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_GT(fs::file_size(shot), 1000u);
}

}  // namespace
