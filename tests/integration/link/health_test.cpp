// Connection, identity metadata, health check and restart against the platform stand-in.
#include "driver/link/platform_client_internal.h"
#include "fixture.h"

namespace linktest {
namespace {

using platformsim::StreamKind;

// Gives two lowercase digits per byte, so "p1" becomes "7031" and an empty string stays empty. The
// unsigned type matters: a byte of 0x80 or more could otherwise be negative and index outside the
// table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Keys are looked up in lower case because gRPC metadata keys are lower case on the wire. The
// values are compared as hex, which carries names outside ASCII.
void ExpectIdentity(const platformsim::Metadata& md, const driver::Config& cfg) {
  ASSERT_TRUE(md.count("serviceid")) << "serviceId missing";
  EXPECT_EQ(md.at("serviceid"), Hex(cfg.ServiceID));
  EXPECT_EQ(md.at("projectid"), Hex(cfg.Project));
  EXPECT_EQ(md.at("driverid"), Hex(cfg.Driver.ID));
  EXPECT_EQ(md.at("drivername"), Hex(cfg.Driver.Name));
}

TEST_F(LinkTest, EveryStreamOpenCarriesTheIdentityHealthCallsDoNot) {
  cfg_.ServiceID = "";  // still sent, empty
  cfg_.Driver.Name = "驱动 Ä";
  Connect();
  std::set<int> kinds;
  for (const auto& open : sim_->Opens()) {
    SCOPED_TRACE(platformsim::KindName(open.kind));
    ExpectIdentity(open.metadata, cfg_);
    EXPECT_EQ(open.metadata.at("serviceid"), "");
    // Written out instead of computed, so the encoding is checked independently of Hex: e9a9b1 and
    // e58aa8 are the two Chinese characters, 20 the space and c384 the Ä in UTF-8.
    EXPECT_EQ(open.metadata.at("drivername"), "e9a9b1e58aa820c384");
    kinds.insert(static_cast<int>(open.kind));
  }
  // The set drops repeated kinds, so 7 means that each kind was opened.
  EXPECT_EQ(kinds.size(), 7u);
  // Open streams do not imply a health call yet, and front() needs at least one.
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->HealthCalls().empty(); }, kWait));
  auto call = sim_->HealthCalls().front();
  EXPECT_EQ(call.service, "");
  EXPECT_EQ(call.metadata.count("serviceid"), 0u);
  EXPECT_EQ(call.metadata.count("drivername"), 0u);
}

TEST_F(LinkTest, FailedHealthAttemptsPerCycleFollowTheRetryCount) {
  struct Case {
    std::int32_t retry;
    // The first try plus the retries in force: 2 gives 3 attempts, 0 takes the default of 3 and
    // gives 4, and -1 is raised to 1 and gives 2.
    int attempts;
  };
  // A negative count has a floor of 1: it once turned recovery off.
  for (Case c : {Case{0, 4}, Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{-1, 2}}) {
    SCOPED_TRACE("retry " + std::to_string(c.retry));
    // Gives each case a fresh configuration and log mark; the TearDown at the end of the loop
    // stops its client and simulation.
    SetUp();
    cfg_.DriverGrpc.Health.Retry = c.retry;
    StartSim();
    // Set before the client starts, so that its very first call is refused.
    sim_->SetHealth(Refuse());
    StartClient();
    // Each generation has its own connection; the second one is complete once a third exists.
    ASSERT_TRUE(sim_->WaitUntil([&] { return HealthPerPeer().size() >= 3; }, kWait));
    auto perPeer = HealthPerPeer();
    // Only the first two connections are compared, since the third may still be in the middle of
    // its attempts.
    EXPECT_EQ(perPeer[0].second, c.attempts);
    EXPECT_EQ(perPeer[1].second, c.attempts);
    // Lower bounds, because the third generation may already have logged more. With a retry of 3
    // the two finished ones account for 8 refused attempts.
    EXPECT_GE(CountLog("重启驱动管理连接"), 2);
    EXPECT_GE(CountLog("健康检查错误,rpc error: code = Unavailable desc = health check refused"),
              2 * c.attempts);
    TearDown();
  }
}

// The pause after a failed health attempt is the configured waitTime on the link's clock: no
// retry before it has passed, one right after.
TEST_F(LinkTest, AFailedHealthAttemptIsRetriedAfterThePauseOnTheClock) {
  cfg_.DriverGrpc.WaitTime = 5;
  auto clock = std::make_shared<utils::FakeClock>();
  StartSim();
  sim_->SetHealth(Refuse());
  driver::PlatformClientOptions options;
  options.clock = clock;
  StartClient(options);
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->HealthCalls().size() == 1; }, kWait));
  ASSERT_TRUE(clock->BlockUntilWaiting(1));
  clock->Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(clock->BlockUntilWaiting(1)) << "the pause ended early";
  EXPECT_EQ(sim_->HealthCalls().size(), 1u);
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(sim_->WaitUntil([&] { return sim_->HealthCalls().size() == 2; }, kWait));
}

TEST_F(LinkTest, PausesAndCountsInForceHaveDefaultsAndFloors) {
  struct Case {
    std::int32_t set;
    std::int32_t requestTime, retry, waitTime;
  };
  // Zero takes the default; below zero the floor (a negative pause was a busy loop of
  // reconnections).
  for (Case c : {Case{0, 10, 3, 5}, Case{-1, 1, 1, 1}, Case{-100000, 1, 1, 1}, Case{7, 7, 7, 7}}) {
    SCOPED_TRACE(c.set);
    // One value goes into all three settings, so 0 shows their separate defaults of 10, 3 and 5.
    // The functions read the configuration directly, so no client is started.
    cfg_.DriverGrpc.Health.RequestTime = c.set;
    cfg_.DriverGrpc.Health.Retry = c.set;
    cfg_.DriverGrpc.WaitTime = c.set;
    EXPECT_EQ(driver::HealthRequestTime(cfg_.DriverGrpc), c.requestTime);
    EXPECT_EQ(driver::HealthRetry(cfg_.DriverGrpc), c.retry);
    EXPECT_EQ(driver::WaitTime(cfg_.DriverGrpc), c.waitTime);
  }
}

TEST_F(LinkTest, ServiceUnknownRestartsAtOnceAndStreamsReopenWithIdentity) {
  StartSim();
  // Status 3 is SERVICE_UNKNOWN in the gRPC health protocol.
  sim_->SetHealth(Answer(3));
  StartClient();
  ASSERT_TRUE(sim_->WaitUntil([&] { return HealthPerPeer().size() >= 3; }, kWait));
  sim_->SetHealth(Answer(1));
  // The generation in force now answers SERVING and keeps its connection.
  ASSERT_TRUE(sim_->WaitUntil(
      [&] {
        auto p = HealthPerPeer();
        // A generation that is told 3 ends after one call, so three calls on the newest connection
        // show that it is staying. The list is not empty here, thanks to the wait above.
        return p.back().second >= 3 && AllStreamsOpen();
      },
      kWait));
  auto perPeer = HealthPerPeer();
  // Leaves out the last connection, which is the one that stayed and made several calls.
  for (std::size_t i = 0; i + 1 < perPeer.size(); ++i) {
    EXPECT_EQ(perPeer[i].second, 1) << "generation " << i << " used more than one attempt";
  }
  std::set<int> kinds;
  for (const auto& open : sim_->Opens()) {
    // Opens also lists streams of the dropped connections; only those of the surviving one are
    // checked.
    if (open.peer != perPeer.back().first) continue;
    ExpectIdentity(open.metadata, cfg_);
    kinds.insert(static_cast<int>(open.kind));
  }
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_GE(CountLog("健康检查异常,服务端未找到本驱动服务"), 2);
  // Each connection after the first comes from one restart, so four connections mean three
  // messages.
  EXPECT_EQ(CountLog("重启驱动管理连接"), static_cast<int>(perPeer.size()) - 1);
}

TEST_F(LinkTest, NotServingAndUnknownDoNothing) {
  // 2 is NOT_SERVING, 0 is UNKNOWN and 9 lies outside the protocol's values.
  for (int status : {2, 0, 9}) {
    SCOPED_TRACE("status " + std::to_string(status));
    SetUp();
    StartSim();
    sim_->SetHealth(Answer(status, {{2, "ignored"}}));
    StartClient();
    ASSERT_TRUE(sim_->WaitUntil([&] { return AllStreamsOpen(); }, kWait));
    // Three calls show that checking goes on after such an answer.
    ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->HealthCalls().size() >= 3; }, kWait));
    EXPECT_EQ(HealthPerPeer().size(), 1u);
    // Still seven opens in total, so no stream was opened a second time.
    EXPECT_EQ(sim_->Opens().size(), 7u);
    for (const auto& r : Logs()) {
      if (r.value("module", "") == "健康检查") {
        // The error sent along with the status must not show up either: the health check may log
        // at debug level only.
        EXPECT_EQ(r.value("level", ""), "DEBUG") << r.dump();
      }
    }
    TearDown();
  }
}

TEST_F(LinkTest, ServingWithErrorsLogsEachInOrderAndKeepsTheLink) {
  cfg_.GroupID = "g1";
  StartSim();
  sim_->SetHealth(Answer(1, {{2, "a"}, {3, "b"}, {99, "c"}}));
  StartClient();
  // The first cycle has logged everything before the second call.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->HealthCalls().size() >= 2; }, kWait));
  std::vector<Json> errors;
  for (const auto& r : Logs()) {
    if (r.value("module", "") == "健康检查" && r.value("level", "") == "ERROR") errors.push_back(r);
  }
  // Later cycles may have logged the same errors again, so there can be more than three. The check
  // also guards the indexing below.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0].value("msg", ""), "执行 Run, 错误为a");
  EXPECT_EQ(errors[1].value("msg", ""), "执行 Write, 错误为b");
  // A code without a known operation name is logged as its number.
  EXPECT_EQ(errors[2].value("msg", ""), "执行 99, 错误为c");
  EXPECT_EQ(errors[0].value("group", ""), "g1");
  EXPECT_GE(CountLog("健康检查正常"), 1);
  EXPECT_EQ(HealthPerPeer().size(), 1u);
  EXPECT_EQ(CountLog("重启驱动管理连接"), 0);
}

TEST_F(LinkTest, ComesBackAfterTheServiceRestarts) {
  // Two failed attempts are then enough for the link to reconnect.
  cfg_.DriverGrpc.Health.Retry = 1;
  Connect();
  sim_->Stop();
  // Waits for the old stream to go, so that the wait for open streams further down is met by new
  // ones.
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->OpenCount(StreamKind::Run) == 0; }, kWait));
  auto err = sim_->Start();
  ASSERT_FALSE(err) << err->Text();
  ASSERT_TRUE(sim_->WaitUntil([&] { return AllStreamsOpen(); }, kWait));
  auto req = platformsim::Sim::NewRequest(StreamKind::Run);
  // A full request and answer shows that the reopened stream carries calls, not merely that it is
  // open.
  auto result = sim_->Call(StreamKind::Run, *req, kWait);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(Json::parse(result->message)["code"], 200);
  // One start before the outage and at least one after it.
  EXPECT_GE(CountLog("启动驱动run stream"), 2);
}

TEST_F(LinkTest, StopCancelsRequestTasksAndWaitsForThem) {
  Connect();
  std::optional<std::string> seen;
  driver_.On("Run", [&](const DriverCall& c) -> utils::Result<utils::Any> {
    // Holds the call until its context is cancelled, so the request is surely still running when
    // Stop begins.
    utils::WaitDone(c.ctx);
    seen = c.ctx.Err()->Text();
    return utils::Any();
  });
  auto req = platformsim::Sim::NewRequest(StreamKind::Run);
  // Post is used here because no answer can come before Stop.
  ASSERT_TRUE(sim_->Post(StreamKind::Run, *req));
  // The driver stores a call before running its hook, so this wait ends while the hook is still
  // blocked.
  ASSERT_TRUE(sim_->WaitUntil([&] { return !driver_.Calls("Run").empty(); }, kWait));
  client_->Stop();
  // Every task was joined, so the driver call has returned by now.
  EXPECT_EQ(seen, std::optional<std::string>("context canceled"));
  EXPECT_GE(CountLog("健康检查停止"), 1);
  EXPECT_GE(CountLog("关闭驱动run stream"), 1);
  // A deliberate stop must not be taken for a lost connection and start a new one.
  EXPECT_EQ(CountLog("重启驱动管理连接"), 0);
}

}  // namespace
}  // namespace linktest
