// Servers that misbehave under a running driver: one hangs on connect, one on read, one flaps;
// a start arrives while another runs; a hundred commands hit one device at once. The driver
// keeps serving the healthy device, stops in bounded time and leaves no threads behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/support.h"
#include "logger/logger.h"
#include "opcda/access/sim/sim_access.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/services/services.h"
#include "opcda/services/support.h"

namespace opcda::services {
namespace {

using namespace testing;  // NOLINT
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Only the running flag of Srv.Flap depends on the argument; the rest of the text is the same for
// both values. The two delays of 600000 ms are ten minutes, far beyond every wait in these tests,
// so a hanging server counts as one that does not answer at all.
std::string SimYaml(bool flapRunning) {
  return std::string(R"(servers:
  - progId: Srv.A
    items:
      - {id: A.T1, type: VT_R8, value: 1.5}
      - {id: A.W1, type: VT_R8, value: 0}
  - progId: Srv.HangConnect
    connectDelayMs: 600000
    items: [{id: H.T1, type: VT_I4, value: 1}]
  - progId: Srv.HangRead
    readDelayMs: 600000
    items: [{id: R.T1, type: VT_I4, value: 1}]
  - progId: Srv.Flap
    running: )") +
         (flapRunning ? "true" : "false") + R"(
    items: [{id: F.T1, type: VT_I4, value: 1}]
)";
}

// Each device has a server to itself, so a hang or a flap belongs to one device. The 0.2 s
// interval set on the table is the pace that the first test divides by, so change both together.
constexpr const char* kDoc = R"({
  "device": {"settings": {"interval": 0}},
  "tables": [{
    "id": "t1",
    "device": {"settings": {"interval": 0.2}},
    "devices": [
      {"id": "ok", "device": {"settings": {"progId": "Srv.A"}, "tags": [{"id": "a", "itemId": "A.T1"}]}},
      {"id": "hc", "device": {"settings": {"progId": "Srv.HangConnect"}, "tags": [{"id": "a", "itemId": "H.T1"}]}},
      {"id": "hr", "device": {"settings": {"progId": "Srv.HangRead"}, "tags": [{"id": "a", "itemId": "R.T1"}]}},
      {"id": "fl", "device": {"settings": {"progId": "Srv.Flap"}, "tags": [{"id": "a", "itemId": "F.T1"}]}}
    ]
  }]
})";

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    logs_ = std::make_unique<LogCapture>();
    logger::WithContext(utils::Context::Background()).Infof("fault test begins");
    before_ = faults::Snapshot();
    dir_->Write("sim.yaml", SimYaml(true));
    auto sim = access::sim::SimAccess::New(dir_->File("sim.yaml"), 20ms);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = *sim;
    Options o;
    o.syncInterval = 100ms;
    o.access = sim_;
    o.checkInterval = 500ms;
    o.checkMargin = 100ms;
    d_ = std::make_unique<OpcdaDriver>(o);
  }
  // Stops the driver, releases everything and reports what is left.
  void Finish(const char* name) {
    const auto t0 = Clock::now();
    if (d_) {
      EXPECT_FALSE(d_->Stop(ctx_, app_).has_value());
    }
    const double stop = Seconds(Clock::now() - t0);
    d_.reset();
    sim_.reset();
    logs_.reset();
    dir_.reset();
    const auto after = faults::Snapshot();
    std::printf("%s: stop took %.2f s; threads %d -> %d, fds %d -> %d\n", name, stop,
                before_.threads, after.threads, before_.fds, after.fds);
    EXPECT_LT(stop, 10.0) << "Stop waited for a hanging server";
    EXPECT_LE(after.threads, before_.threads);
    EXPECT_LE(after.fds, before_.fds) << [] {
      std::string all;
      for (const auto& f : faults::OpenFiles()) all += f + " ";
      return all;
    }();
  }
  void SetFlap(bool running) {
    dir_->Write("sim.yaml", SimYaml(running));
    ASSERT_FALSE(sim_->Reload().has_value());
  }

  faults::Resources before_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<LogCapture> logs_;
  FakeApp app_;
  std::shared_ptr<access::sim::SimAccess> sim_;
  std::unique_ptr<OpcdaDriver> d_;
  utils::Context ctx_ = RequestContext();
};

TEST_F(ServerFaults, HangingAndFlappingServersLeaveTheHealthyDeviceServed) {
  ASSERT_FALSE(d_->Start(ctx_, app_, kDoc).has_value());
  // Waiting for three points keeps the start-up time out of the window measured below.
  ASSERT_TRUE(app_.WaitPoints("ok", 3, 10s));
  // Flap every second for six seconds; the healthy device keeps its pace meanwhile.
  const std::size_t okBefore = app_.PointsOf("ok").size();
  const std::size_t flBefore = app_.PointsOf("fl").size();
  const auto t0 = Clock::now();
  for (int i = 0; i < 6; ++i) {
    // Even rounds stop the server and odd ones run it: stopped at 0, 2 and 4, running at 1, 3 and
    // 5.
    SetFlap(i % 2 == 1);
    std::this_thread::sleep_for(1s);
  }
  SetFlap(true);
  const double window = Seconds(Clock::now() - t0);
  const std::size_t okPoints = app_.PointsOf("ok").size() - okBefore;
  // After the last flap the flapping device comes back.
  const auto back0 = Clock::now();
  // The target is the count at this moment plus one, so points from before the call cannot satisfy
  // it.
  const bool back = app_.WaitPoints("fl", app_.PointsOf("fl").size() + 1, 20s);
  const double recover = Seconds(Clock::now() - back0);
  std::printf(
      "servers: healthy device %zu points in %.1f s at 0.2 s; flapping device %zu points, "
      "back after %.2f s; hanging devices %zu/%zu points\n",
      okPoints, window, app_.PointsOf("fl").size() - flBefore, recover, app_.PointsOf("hc").size(),
      app_.PointsOf("hr").size());
  // Half the nominal pace is enough, which leaves room for a loaded machine. A window of 6.1 s
  // gives 6.1 / 0.2 / 2 = 15.25, so at least 15 points are needed.
  EXPECT_GE(okPoints, static_cast<std::size_t>(window / 0.2 / 2)) << "healthy device starved";
  EXPECT_TRUE(back) << "flapping server not read again";
  Finish("servers");
}

TEST_F(ServerFaults, StartWhileAStartRuns) {
  std::atomic<int> failed{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      // Start returns an optional error, so a value here means failure. The counter is atomic
      // because four threads may raise it.
      if (d_->Start(ctx_, app_, kDoc)) ++failed;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Counts from the points present once all four starts have returned, so the driver must still be
  // reading after the last of them.
  EXPECT_TRUE(app_.WaitPoints("ok", app_.PointsOf("ok").size() + 3, 10s));
  Finish("concurrent starts");
}

TEST_F(ServerFaults, HundredCommandsAtOnceOnOneDevice) {
  ASSERT_FALSE(d_->Start(ctx_, app_, kDoc).has_value());
  ASSERT_TRUE(app_.WaitPoints("ok", 1, 10s));
  std::atomic<int> ok{0};
  // Sized in advance so that each thread writes only its own slot; no lock is needed, and the
  // slots are read after the joins.
  std::vector<std::string> errors(100);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      driver::entity::Command cmd{
          "t1", "ok", std::to_string(i),
          R"({"ops": [{"itemId": "A.W1", "Value": )" + std::to_string(i) + "}]}"};
      // Odd numbers go through Run with a list of operations, even ones through WriteTag with a
      // single object, fifty each. Number 7 sends {"ops": [{"itemId": "A.W1", "Value": 7}]} and
      // number 8 sends {"itemId": "A.W1", "Value": 8}.
      auto r = (i % 2)
                   ? d_->Run(ctx_, app_, cmd)
                   : d_->WriteTag(ctx_, app_,
                                  {"t1", "ok", std::to_string(i),
                                   R"({"itemId": "A.W1", "Value": )" + std::to_string(i) + "}"});
      if (r.ok()) {
        ++ok;
      } else {
        errors[static_cast<std::size_t>(i)] = r.error().Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("commands: %d of 100 succeeded in %.2f s\n", ok.load(), Seconds(Clock::now() - t0));
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The writes race, so which value comes last is open; the check asks only that the item has one.
  auto v = sim_->ItemValue("Srv.A", "A.W1");
  ASSERT_TRUE(v.has_value());
  Finish("commands");
}

}  // namespace
}  // namespace opcda::services
