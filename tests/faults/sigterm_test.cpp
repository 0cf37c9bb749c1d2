// SIGTERM reaches the real program in each phase of its work: while a start configuration is
// being applied, while devices are being read, and while a command is being carried out. It must
// end by itself with status 0, whatever was in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "faults/support.h"
#include "sim.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platformsim::StreamKind;

// Srv.Slow keeps work in flight when the signal comes: one second to connect and three to read.
// Srv.A has no delay set and holds A.W1, the item the command writes.
constexpr const char* kSim = R"(servers:
  - progId: Srv.A
    items:
      - {id: A.T1, type: VT_R8, value: 1.5}
      - {id: A.W1, type: VT_R8, value: 0}
  - progId: Srv.Slow
    readDelayMs: 3000
    connectDelayMs: 1000
    items: [{id: S.T1, type: VT_I4, value: 1}]
)";

// Device d1 on Srv.A is the target of the command, d2 on Srv.Slow keeps a read running. The ids t1
// and d1 are repeated in the request built by the test.
constexpr const char* kStart =
    R"({"device": {"settings": {"interval": 0.2}}, "tables": [{"id": "t1",
  "devices": [
    {"id": "d1", "device": {"settings": {"progId": "Srv.A"}, "tags": [{"id": "a", "itemId": "A.T1"}]}},
    {"id": "d2", "device": {"settings": {"progId": "Srv.Slow"}, "tags": [{"id": "a", "itemId": "S.T1"}]}}
  ]}]})";

// The parameter names the phase in which the signal is sent. SetUp prepares the folder, the
// platform and the configuration, but the program itself starts only when the test calls Spawn.
class SigtermTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "opcsim.yaml") << kSim;
    std::ofstream(dir_ / "start.json") << kStart;
    platformsim::Options o;
    // Port 0 lets the system pick a free port, which Port() reports once the platform has started.
    o.grpcAddress = "127.0.0.1:0";
    o.startFile = (dir_ / "start.json").string();
    sim_ = std::make_unique<platformsim::Sim>(o);
    ASSERT_FALSE(sim_->Start().has_value());
    // Written after the platform's start because it needs the port chosen there. The broker is a
    // member and already runs by the time SetUp is called, so its port is known too.
    std::ofstream(dir_ / "etc" / "config.yaml")
        << "serviceId: svc\ndriver: {id: drv1, name: opcda}\n"
        << "driverGrpc: {host: 127.0.0.1, port: " << sim_->Port() << ", waitTime: 1}\n"
        << "log: {level: 5, format: text}\n"
        << "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: " << broker_.port() << "}}\n"
        << "opcda: {access: sim, simFile: ./etc/opcsim.yaml}\n";
  }
  void TearDown() override { sim_.reset(); }
  void Spawn() {
    proc_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{OD_DRIVER_BINARY},
        testing_support::ProcessOptions::ToFile(dir_ / "out.log", dir_.path()));
  }
  std::string Output() const { return testing_support::ReadFile(dir_ / "out.log"); }

  // Members are destroyed in reverse order, so the broker, declared first, outlives the program
  // that connects to it.
  testing_mq::Mosquitto broker_{testing_mq::MosquittoOptions::Persistent()};
  testing_support::TempDir dir_{"od-faults-sigterm"};
  std::unique_ptr<platformsim::Sim> sim_;
  std::unique_ptr<testing_support::Process> proc_;  // ended before its folder goes
};

TEST_P(SigtermTest, EndsWithStatusZero) {
  // The phases build on each other: "start" goes to the signal as soon as the start stream is
  // open, "pass" first waits for a result and a running read, "command" also posts a write, and
  // "platform-restart" replaces the platform after that.
  const std::string phase = GetParam();
  Spawn();
  // The start configuration goes out when the start stream opens.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->OpenCount(StreamKind::Start) > 0; }, 60s))
      << Output();
  if (phase != "start") {
    // A first result shows that the program has got past opening its streams and is answering the
    // platform.
    ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->Results().empty(); }, 60s)) << Output();
    // Srv.Slow takes 3 s per read: a pass is under way from here on.
    std::this_thread::sleep_for(500ms);
  }
  if (phase == "command" || phase == "platform-restart") {
    auto req = platformsim::Sim::NewRequest(StreamKind::Run);
    // The fields are set by name through protobuf reflection. FindFieldByName gives null for a
    // name the message lacks, so these strings must match the message definition.
    const auto* desc = req->GetDescriptor();
    const auto* refl = req->GetReflection();
    refl->SetString(req.get(), desc->FindFieldByName("tableId"), "t1");
    refl->SetString(req.get(), desc->FindFieldByName("id"), "d1");
    refl->SetString(req.get(), desc->FindFieldByName("serialNo"), "s1");
    refl->SetString(req.get(), desc->FindFieldByName("command"),
                    R"({"ops": [{"itemId": "A.W1", "Value": 5}]})");
    // Nothing waits for the command's result, so in the "command" phase the signal follows the
    // post directly.
    ASSERT_TRUE(sim_->Post(StreamKind::Run, *req).ok());
  }
  if (phase == "platform-restart") {
    // The platform goes away with the command in flight and comes back on the same port.
    const int port = sim_->Port();
    // The old platform must be gone before the new one starts, because both use the same port;
    // that is why the port is read first.
    sim_.reset();
    std::this_thread::sleep_for(2s);
    platformsim::Options o;
    // The port is fixed this time, since the running program has it from its configuration file.
    o.grpcAddress = "127.0.0.1:" + std::to_string(port);
    o.startFile = (dir_ / "start.json").string();
    sim_ = std::make_unique<platformsim::Sim>(o);
    ASSERT_FALSE(sim_->Start().has_value());
    const auto r0 = std::chrono::steady_clock::now();
    // The count comes from the new platform object, so a value above zero means that the program
    // has connected again.
    const bool back = sim_->WaitUntil([&] { return sim_->OpenCount(StreamKind::Start) > 0; }, 60s);
    std::printf("platform restart: streams back after %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count());
    EXPECT_TRUE(back) << Output();
    // Tells a program that died during the outage from one that is alive but has not reconnected.
    EXPECT_TRUE(proc_->Running()) << "the program ended " << Output();
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Up to 60 s are allowed for the end; the time actually taken is only printed, while the exit
  // status decides the test.
  const int status = testing_support::ExitCode(proc_->Stop(SIGTERM, 60s));
  std::printf("sigterm during %s: exit %d after %.2f s\n", phase.c_str(), status,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(status, 0) << Output();
}

INSTANTIATE_TEST_SUITE_P(Phases, SigtermTest,
                         ::testing::Values("start", "pass", "command", "platform-restart"),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in the names of
                           // parameterised tests, so the hyphen has to go. The other three names
                           // pass unchanged.
                           std::string n = info.param;
                           return n == "platform-restart" ? std::string("platform_restart") : n;
                         });

}  // namespace
