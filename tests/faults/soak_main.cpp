// Long run of the driver: many devices read every second from simulated servers, some of them
// flapping, every reading published through a real broker that is restarted now and then.
// Prints memory, threads, descriptors and messages expected/received every minute.
//   od_soak [seconds] [tags] [flap-seconds] [broker-restart-seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "conn/mq/broker_client.h"
#include "faults/support.h"
#include "logger/logger.h"
#include "opcda/access/sim/sim_access.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/services/services.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Devices are spread over the servers by index modulo this number, and the last two servers flap.
// With 100 devices that makes ten per server and twenty on flapping ones.
constexpr int kServers = 10;
constexpr int kTagsPerDevice = 100;

// The prefix is six characters long; atol skips the blanks after it and stops before the unit, so
// "VmRSS:   51200 kB" gives 51200. The result is -1 when no such line is found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Servers 0 to 7 run in both variants; 8 and 9 follow flapRunning. Each server offers the same
// items I0 to I99, the ids that StartDoc refers to.
std::string SimYaml(int devices, bool flapRunning) {
  std::ostringstream y;
  y << "servers:\n";
  for (int s = 0; s < kServers; ++s) {
    // The last two servers flap.
    const bool running = s < kServers - 2 || flapRunning;
    y << "  - progId: Soak.S" << s << "\n    running: " << (running ? "true" : "false")
      << "\n    items:\n";
    for (int i = 0; i < kTagsPerDevice; ++i) {
      y << "      - {id: I" << i << ", type: VT_R8, generator: {kind: ramp, min: 0, max: 100, "
        << "periodS: 60}}\n";
    }
  }
  (void)devices;
  return y.str();
}

// Device i reads from server i % 10, so d13 belongs to Soak.S3 and shares its items with d3 and
// d23. A comma goes in front of each entry but the first, which keeps the JSON valid for any
// number of devices.
std::string StartDoc(int devices) {
  std::ostringstream d;
  d << R"({"device": {"settings": {"interval": 1}}, "tables": [{"id": "t1", "devices": [)";
  for (int i = 0; i < devices; ++i) {
    if (i) d << ",";
    d << R"({"id": "d)" << i << R"(", "device": {"settings": {"progId": "Soak.S)" << i % kServers
      << R"("}, "tags": [)";
    for (int t = 0; t < kTagsPerDevice; ++t) {
      if (t) d << ",";
      d << R"({"id": "t)" << t << R"(", "itemId": "I)" << t << R"("})";
    }
    d << "]}}";
  }
  d << "]}]}";
  return d.str();
}

// Publishes one message per device and cycle, numbered so the receiver can count them.
class SoakApp : public testing_support::FakeApp {
 public:
  explicit SoakApp(std::shared_ptr<mq::MQ> mq) : FakeApp("soak"), mq_(std::move(mq)) {}
  utils::Status WritePoints(driver::entity::Point p) override {
    const auto n = expected_.fetch_add(1) + 1;
    auto err = mq_->Publish(utils::Context::Background(), {"soak", p.ID},
                            std::to_string(n) + ":" + std::to_string(p.Fields.size()));
    if (err) ++refused_;
    return err;
  }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::shared_ptr<mq::MQ> mq_;
  std::atomic<std::uint64_t> expected_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1200;
  const int tags = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int flapEvery = argc > 3 ? std::atoi(argv[3]) : 10;
  const int restartEvery = argc > 4 ? std::atoi(argv[4]) : 180;
  // Whole devices only, and at least one: 10000 tags make 100 devices, 250 make 2, and 40 still
  // make 1.
  const int devices = std::max(1, tags / kTagsPerDevice);

  const testing_support::TempDir tmp("od-soak");
  const std::string dir = tmp.path().string();
  const std::string simFile = dir + "/sim.yaml";
  // The text goes to a second file that is then renamed over the first, so a reader finds either
  // the old or the new content and not half of it. The temporary stream closes at the end of its
  // statement, before the rename.
  auto writeSim = [&](bool flap) {
    std::ofstream(simFile + ".tmp") << SimYaml(devices, flap);
    std::rename((simFile + ".tmp").c_str(), simFile.c_str());
  };
  writeSim(true);

  testing_mq::Mosquitto broker(testing_mq::MosquittoOptions::Persistent());
  // The subscriber comes before the publisher, because messages sent to a topic without a
  // subscription would not be kept for it and would look lost.
  faults::Collector collector(broker.port(), "soak/#");
  std::this_thread::sleep_for(1500ms);  // the subscriber's session is saved

  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  cfg.Qos = 1;
  cfg.KeepAlive = 5;
  cfg.ConnectTimeout = 2;
  cfg.BufferSize = 100000;
  auto client = mq::NewMQTTClient(cfg);
  if (!client.ok()) {
    std::fprintf(stderr, "soak: broker client: %s\n", client.error().Text().c_str());
    return 1;
  }
  // cleanup is called at the very end, after the driver's block has closed, since the app
  // publishes through this client until then.
  auto [mqClient, cleanup] = *client;

  auto sim = opcda::access::sim::SimAccess::New(simFile, 500ms);
  if (!sim.ok()) {
    std::fprintf(stderr, "soak: sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  SoakApp app(mqClient);
  int rc = 0;
  {
    opcda::services::Options o;
    o.access = *sim;
    o.checkInterval = 5s;
    // Declared inside the block so that the driver is destroyed before cleanup runs, while app and
    // client still exist.
    opcda::services::OpcdaDriver d(o);
    const auto ctx = utils::Context::Background();
    if (auto err = d.Start(ctx, app, StartDoc(devices))) {
      std::fprintf(stderr, "soak: start: %s\n", err->Text().c_str());
      return 1;
    }
    std::printf(
        "soak: %d devices x %d tags at 1 s for %d s; %d servers flap every %d s; broker "
        "restart every %d s\n",
        devices, kTagsPerDevice, seconds, 2, flapEvery, restartEvery);
    std::fflush(stdout);  // the broker is forked later: do not hand it our buffer
    const auto t0 = Clock::now();
    // The three deadlines move on by whole periods rather than from the current time, so a late
    // round does not shift the schedule. One that has already passed makes sleep_until return at
    // once.
    auto nextFlap = t0 + std::chrono::seconds(flapEvery);
    auto nextRestart = t0 + std::chrono::seconds(restartEvery);
    auto nextReport = t0 + 60s;
    bool flap = true;
    int restarts = 0;
    auto report = [&](const char* what) {
      const auto s = faults::Snapshot();
      const auto el = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
      std::printf(
          "soak %s: t=%llds rss=%ldkB threads=%d fds=%d expected=%llu received=%zu "
          "refused=%llu restarts=%d\n",
          what, static_cast<long long>(el), RssKb(), s.threads, s.fds,
          static_cast<unsigned long long>(app.expected()), collector.Count(),
          static_cast<unsigned long long>(app.refused()), restarts);
      std::fflush(stdout);
    };
    // The limit is checked only between sleeps, so the run may go on until the next deadline: with
    // a flap every 10 s, up to about 10 s longer.
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_until(std::min({nextFlap, nextRestart, nextReport}));
      // Read once per round, so the three checks share one instant. Whatever falls due during the
      // three-second broker pause is handled in the next round.
      const auto now = Clock::now();
      if (now >= nextFlap) {
        // flap starts as true, so the first change stops the two servers.
        flap = !flap;
        writeSim(flap);
        nextFlap += std::chrono::seconds(flapEvery);
      }
      if (now >= nextRestart) {
        // The outage blocks only this loop; the driver keeps reading and publishing meanwhile,
        // which is what the final count puts to the test.
        broker.Kill();
        std::this_thread::sleep_for(3s);
        broker.Start();
        ++restarts;
        nextRestart += std::chrono::seconds(restartEvery);
      }
      if (now >= nextReport) {
        report("minute");
        nextReport += 60s;
      }
    }
    (void)d.Stop(ctx, app);
    // Comes after Stop so that the expected number no longer grows, then gives messages still on
    // their way up to 60 s to arrive.
    collector.WaitCount(app.expected() - app.refused(), 60s);
    report("end");
    // Both sides are made signed before subtracting, because more may arrive than was counted as
    // accepted, and an unsigned difference would then wrap to a huge number. With 6000 accepted
    // and 5998 received the result is 2 and the program exits with 2; zero or less gives 0.
    const auto lost = static_cast<long long>(app.expected() - app.refused()) -
                      static_cast<long long>(collector.Count());
    std::printf("soak: lost %lld of %llu accepted\n", lost,
                static_cast<unsigned long long>(app.expected() - app.refused()));
    rc = lost > 0 ? 2 : 0;
  }
  cleanup();
  return rc;
}
