#include "driver/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/config/config.h"
#include "logger/logger.h"
#include "status/figures.h"
#include "support/fake_driver.h"
#include "support/fake_mq.h"
#include "support/files.h"

#ifndef _WIN32
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#endif

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::DriverCall;
using testing_support::FakeDriver;
using testing_support::FakeMQ;

namespace {

// Everything the doubles see, in order.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeLink final : public driver::Link {
 public:
  explicit FakeLink(Recorder& rec) : rec_(rec) {}
  void Stop() override { rec_.Add("link.stop"); }
  utils::Status WriteEvent(const utils::Context&, const driver::entity::Event& e) override {
    rec_.Add("event " + e.Table + "/" + e.ID + "/" + e.EventID);
    return utils::Error("event refused");
  }
  utils::Status RunLog(const utils::Context&, const driver::entity::Log& l) override {
    rec_.Add("runlog " + l.SerialNo + "/" + l.Status);
    return std::nullopt;
  }
  utils::Status UpdateTableData(const utils::Context&, const driver::entity::TableData& d,
                                utils::Any* result) override {
    const bool emptyHolder = result && result->Map() && result->Map()->empty();
    rec_.Add("table " + d.TableID + "/" + d.ID + "/" + std::to_string(d.Data.size()) +
             (emptyHolder ? " holder" : " no-holder"));
    return std::nullopt;
  }

 private:
  Recorder& rec_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = cfg_;
    c.ServiceID = "svc";
    c.Project = "default";
    c.Driver = {"drv1", "opcda", 600};
    c.Log.Level = logger::DebugLevel;
    c.Log.Format = "json";
    c.Log.Output = "file";
    c.MQ.Type = "mqtt";
    c.MQ.MQTT.Password = "mqtt-secret";
    c.MQ.Rabbit.Password = "amqp-secret";
  }
  void TearDown() override { logger::InitLogger(logger::Config{}); }

  driver::AppOptions Options() {
    driver::AppOptions o;
    o.config = cfg_;
    if (o.config.Log.Output == "file") o.config.Log.OutputFile = LogFile();
    o.newMQ = [this](const mq::Config&)
        -> utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> {
      ++mqCalls_;
      rec_.Add("mq.new");
      if (mqError_) return *mqError_;
      return std::make_pair(std::shared_ptr<mq::MQ>(mq_),
                            std::function<void()>([this] { rec_.Add("clean"); }));
    };
    o.newLink = [this](driver::App&, driver::Driver&, std::shared_ptr<driver::TableIndex> index,
                       const driver::Config&) -> std::unique_ptr<driver::Link> {
      rec_.Add(index ? "link.start" : "link.start without index");
      return std::make_unique<FakeLink>(rec_);
    };
    o.waitSignal = [this] {
      rec_.Add("wait");
      if (whileRunning_) whileRunning_();
      return std::string("terminated");
    };
    return o;
  }

  // The driver's Stop entered among the other doubles' events; it fails with err, after onStop.
  void RecordStop(FakeDriver& drv, utils::Status err = {}, std::function<void()> onStop = {}) {
    drv.On("Stop", [this, err, onStop](const DriverCall& c) -> utils::Result<utils::Any> {
      rec_.Add(c.ctx.Deadline() ? "driver.stop with deadline" : "driver.stop");
      if (onStop) onStop();
      if (err) return *err;
      return utils::Any();
    });
  }

  std::unique_ptr<driver::App> MustNewApp() {
    auto r = driver::NewApp(Options());
    if (!r) ADD_FAILURE() << r.error().Text();
    return r ? std::move(r).value() : nullptr;
  }

  // The log file, complete: the logger is switched back to stdout first.
  std::string LogText() {
    logger::InitLogger(logger::Config{});
    return testing_support::ReadFile(LogFile());
  }

  // Made on first use: a death test's child, which ends without destructors, logs to stderr.
  std::string LogFile() {
    if (!dir_) dir_.emplace("od-app");
    return dir_->File("app.log");
  }
  std::optional<testing_support::TempDir> dir_;
  driver::Config cfg_;
  Recorder rec_;
  std::shared_ptr<FakeMQ> mq_ = std::make_shared<FakeMQ>();
  int mqCalls_ = 0;
  std::optional<utils::Error> mqError_;
  std::function<void()> whileRunning_;
};

TEST_F(AppTest, IdentityIsCheckedInOrderBeforeAnythingStarts) {
  struct Case {
    const char* service;
    const char* id;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "", "服务id不能为空"},
      {"", "drv1", "n", "服务id不能为空"},
      {"svc", "", "n", "驱动id或name不能为空"},
      {"svc", "drv1", "", "驱动id或name不能为空"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    cfg_.ServiceID = tc.service;
    cfg_.Driver.ID = tc.id;
    cfg_.Driver.Name = tc.name;
    auto r = driver::NewApp(Options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  EXPECT_EQ(mqCalls_, 0);
}

TEST_F(AppTest, BrokerFailureStopsStartUp) {
  mqError_ = utils::Error("未知mq类型");
  auto r = driver::NewApp(Options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "初始化消息队列错误,未知mq类型");
  EXPECT_THAT(rec_.Events(), ElementsAre("mq.new"));
}

// The status listener shows the figures of the sources the app was built with; building
// another app with a source of the same name replaces it instead of counting it twice.
TEST_F(AppTest, BuildingTheAppRegistersItsStatusSourcesOnce) {
  for (int i = 0; i < 2; ++i) {
    auto opts = Options();
    opts.statusSources.push_back(
        {"app test", [](status::Figures& f, bool) { f.commands += 7; }, {}});
    auto app = driver::NewApp(std::move(opts));
    ASSERT_TRUE(app.ok()) << app.error().Text();
  }
  EXPECT_EQ(status::Collect(false).commands, 7u);
}

TEST_F(AppTest, HealthSettingsCompleted) {
  struct Case {
    int requestTime, retry, waitTime;
    int wantRequestTime, wantRetry, wantWaitTime;
  };
  const Case cases[] = {
      {0, 0, 0, 10, 3, 5}, {4, 2, 1, 4, 2, 1}, {-1, -1, -1, -1, -1, -1},  // only zero is replaced
  };
  for (const auto& tc : cases) {
    auto& g = cfg_.DriverGrpc;
    g.Health.RequestTime = tc.requestTime;
    g.Health.Retry = tc.retry;
    g.WaitTime = tc.waitTime;
    std::optional<driver::Config> seen;  // what the link is given
    auto opts = Options();
    opts.newLink = [&seen](driver::App&, driver::Driver&, std::shared_ptr<driver::TableIndex>,
                           const driver::Config& cfg) -> std::unique_ptr<driver::Link> {
      seen = cfg;
      return nullptr;
    };
    auto r = driver::NewApp(std::move(opts));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    FakeDriver drv;
    RecordStop(drv);
    EXPECT_EQ((*r)->Start(drv), 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->DriverGrpc.Health.RequestTime, tc.wantRequestTime);
    EXPECT_EQ(seen->DriverGrpc.Health.Retry, tc.wantRetry);
    EXPECT_EQ(seen->DriverGrpc.WaitTime, tc.wantWaitTime);
  }
}

TEST_F(AppTest, LoggerIdentityAndMaskedConfigurationDump) {
  auto app = MustNewApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->GetProjectId(), "default");
  auto log = LogText();
  EXPECT_THAT(log, HasSubstr("配置: {ServiceID:svc GroupID: Project:default Driver:{ID:drv1"));
  EXPECT_THAT(log, HasSubstr("Syslog:{ServiceName:default-svc-drv1 ProjectId:default}"));
  EXPECT_THAT(log, HasSubstr("Password:****** KeepAlive"));
  EXPECT_THAT(log, HasSubstr("Password:****** VHost"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST_F(AppTest, NoDumpAboveDebugLevel) {
  cfg_.Log.Level = logger::InfoLevel;
  auto app = MustNewApp();
  EXPECT_THAT(LogText(), Not(HasSubstr("配置:")));
}

TEST_F(AppTest, ShutdownOrder) {
  FakeDriver drv;
  RecordStop(drv);
  auto app = MustNewApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Start(drv), 0);
  EXPECT_THAT(rec_.Events(),
              ElementsAre("mq.new", "link.start", "wait", "driver.stop", "link.stop", "clean"));
  app.reset();  // released once only
  EXPECT_EQ(rec_.Events().size(), 6u);
  auto log = LogText();
  EXPECT_THAT(log, HasSubstr("关闭服务, terminated"));
  EXPECT_THAT(log, Not(HasSubstr("驱动停止")));
}

TEST_F(AppTest, DriverStopErrorIsLoggedAndShutdownGoesOn) {
  FakeDriver drv;
  RecordStop(drv, utils::Error("boom"));
  auto app = MustNewApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Start(drv), 0);
  EXPECT_THAT(rec_.Events(),
              ElementsAre("mq.new", "link.start", "wait", "driver.stop", "link.stop", "clean"));
  auto log = LogText();
  EXPECT_THAT(log, HasSubstr("驱动停止, boom"));
  EXPECT_THAT(log, HasSubstr("\"level\":\"WARN\""));
}

TEST_F(AppTest, CleanRunsOnceWithoutStart) {
  { auto app = MustNewApp(); }
  EXPECT_THAT(rec_.Events(), ElementsAre("mq.new", "clean"));
}

TEST_F(AppTest, ReportsGoThroughTheLink) {
  FakeDriver drv;
  RecordStop(drv);
  auto app = MustNewApp();
  ASSERT_TRUE(app);
  auto ctx = utils::Context::Background();
  // Before Start there is no link to report through.
  auto early = app->WriteEvent(ctx, {"t1", "d1", "e1", 0, {}});
  ASSERT_TRUE(early.has_value());

  std::vector<std::string> results;
  whileRunning_ = [&] {
    auto e = app->WriteEvent(ctx, {"t1", "d1", "e1", 5, utils::Any(1)});
    results.push_back(e ? e->Text() : "ok");
    auto r = app->RunLog(ctx, {"sn1", "ok", 7, "desc"});
    results.push_back(r ? r->Text() : "ok");
    auto u = app->UpdateTableData(ctx, "t2", "r1", utils::AnyMap{{"a", 1}, {"b", "x"}});
    results.push_back(u ? u->Text() : "ok");
  };
  EXPECT_EQ(app->Start(drv), 0);
  EXPECT_THAT(results, ElementsAre("event refused", "ok", "ok"));
  EXPECT_THAT(rec_.Events(),
              ElementsAre("mq.new", "link.start", "wait", "event t1/d1/e1", "runlog sn1/ok",
                          "table t2/r1/2 holder", "driver.stop", "link.stop", "clean"));
}

TEST_F(AppTest, DriverLogRecordsUseTheLevelWords) {
  auto app = MustNewApp();
  ASSERT_TRUE(app);
  app->LogDebug("m1", "d1", utils::Any("a"));
  app->LogInfo("m1", "d1", utils::Any("b"));
  app->LogWarn("", "", utils::Any("c"));
  app->LogError("m1", "d1", utils::Any("d"));
  const auto published = mq_->Messages();
  ASSERT_EQ(published.size(), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(published[0].topic, (V{"logs", "default", "debug", "m1", "d1"}));
  EXPECT_EQ(published[1].topic, (V{"logs", "default", "info", "m1", "d1"}));
  EXPECT_EQ(published[2].topic, (V{"logs", "default", "warn", "", ""}));
  EXPECT_EQ(published[3].topic, (V{"logs", "default", "error", "m1", "d1"}));
  EXPECT_THAT(published[1].payload, HasSubstr("\"message\":\"b\""));
}

#ifndef _WIN32
// The real signal path: a request that comes before the wait is kept, and a second one during
// a shutdown that finishes quickly changes nothing.
TEST_F(AppTest, SecondSignalDuringQuickShutdownChangesNothing) {
  driver::WatchShutdownSignals();
  for (const auto& [first, text] : {std::pair{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    FakeDriver drv;
    RecordStop(drv, {}, [] { kill(getpid(), SIGINT); });
    auto opts = Options();
    opts.waitSignal = nullptr;  // the process's signals
    auto r = driver::NewApp(std::move(opts));
    ASSERT_TRUE(r.ok());
    auto app = std::move(r).value();
    kill(getpid(), first);  // before the wait begins: must not be lost
    EXPECT_EQ(app->Start(drv), 0);
    EXPECT_THAT(LogText(), HasSubstr(std::string("关闭服务, ") + text));
  }
  EXPECT_THAT(rec_.Events(),
              ElementsAre("mq.new", "link.start", "driver.stop", "link.stop", "clean", "mq.new",
                          "link.start", "driver.stop", "link.stop", "clean"));
}

// A shutdown that hangs is cut short by a second request: status 1 and one line saying so.
TEST_F(AppTest, SecondSignalEndsStuckShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cfg_.Log.Output = "stderr";
  EXPECT_EXIT(
      {
        driver::WatchShutdownSignals();
        FakeDriver drv;
        RecordStop(drv, {}, [] {
          kill(getpid(), SIGINT);
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        auto opts = Options();
        opts.waitSignal = nullptr;
        auto r = driver::NewApp(std::move(opts));
        if (!r) std::_Exit(3);
        kill(getpid(), SIGTERM);
        (*r)->Start(drv);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "关闭服务超时, 强制退出: interrupt");
}
#endif

}  // namespace
