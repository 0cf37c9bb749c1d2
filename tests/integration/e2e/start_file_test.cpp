// The driver binary without the platform: the start configuration comes from a file
// (--start), is applied again when the file changes, and a bad edit keeps what runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSim = R"(servers:
  - progId: Srv.A
    items:
      - {id: A.T1, type: VT_R8, value: 1.25}
      - {id: A.T2, type: VT_I4, value: 7}
)";

// One table with one device and one tag reading `item`.
std::string Start(const std::string& table, const std::string& device, const std::string& item) {
  Json tag = {{"id", "v"}, {"itemId", item}, {"fixed", 2}};
  Json start = {{"id", "bridge"},
                {"device", {{"settings", {{"interval", 0.2}}}}},
                {"tables",
                 {{{"id", table},
                   {"devices",
                    {{{"id", device},
                      {"device", {{"settings", {{"progId", "Srv.A"}}}, {"tags", {tag}}}}}}}}}}};
  return start.dump(2);
}

class StartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing_mq::BrokerPort("OD_TEST_MQTT_PORT");
    ASSERT_NE(port_, 0);
    sub_ = std::make_unique<PersistentSubscriber>(port_, "data/#");
    inbox_ = std::make_unique<Inbox>([this] { return sub_->Next(200ms); });
    const fs::path etc = dir_.path() / "etc";
    fs::create_directories(etc);
    WriteFile(dir_.path() / "opcsim.yaml", kSim);
    // No driverGrpc settings: nothing may try the platform.
    WriteFile(etc / "config.yaml",
              "serviceId: bridge\nproject: sf\ndriver: {id: opcda, name: opcda}\n"
              "log: {level: 4, format: json}\n"
              "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: " +
                  std::to_string(port_) + "}, store: {path: " + (dir_.path() / "store").string() +
                  "}}\n" + "opcda: {access: sim, simFile: " +
                  (dir_.path() / "opcsim.yaml").string() + "}\nclient: {syncInterval: 0.2}\n");
    startFile_ = dir_.path() / "start.json";
  }

  void Run() {
    driver_ = std::make_unique<Process>(
        std::vector<std::string>{OD_DRIVER_BIN, "--config", (dir_.path() / "etc").string(),
                                 "--start", startFile_.string()},
        testing_support::ProcessOptions::ToFile(dir_.path() / "driver.log",
                                                fs::path(OD_DRIVER_BIN).parent_path()));
  }

  void TearDown() override {
    if (driver_ && HasFailure()) std::cerr << "---- driver log ----\n" << driver_->Output();
  }

  // Waits until the driver's log holds `needle` at least `times` times.
  bool LogShows(const std::string& needle, int times) {
    return WaitLog([this] { return driver_->Output(); },
                   [&](const std::string& log) {
                     int n = 0;
                     for (auto at = log.find(needle); at != std::string::npos;
                          at = log.find(needle, at + 1)) {
                       ++n;
                     }
                     return n >= times;
                   },
                   30s);
  }

  // The next message from `from` on for the device whose field v is `want`.
  std::optional<Inbox::Message> Value(std::size_t from, const std::string& topic, double want) {
    return inbox_->WaitFor(
        from,
        [&](const Inbox::Message& m) {
          return m.topic == topic && m.json.is_object() && m.json["fields"].contains("v") &&
                 m.json["fields"]["v"] == want;
        },
        30s);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PersistentSubscriber> sub_;
  std::unique_ptr<Inbox> inbox_;
  fs::path startFile_;
  std::unique_ptr<Process> driver_;
};

TEST_F(StartFileTest, RunsFromTheFileAppliesChangesAndKeepsRunningOnABadEdit) {
  WriteFile(startFile_, Start("t1", "d1", "A.T1"));
  Run();
  // Data from the file's configuration.
  ASSERT_TRUE(Value(0, "data/sf/t1/d1", 1.25)) << "no message of d1 from the start file";

  // A changed file is applied: another table, device and item.
  WriteFile(startFile_, Start("t2", "d2", "A.T2"));
  auto changed = Value(inbox_->Size(), "data/sf/t2/d2", 7);
  ASSERT_TRUE(changed) << "the changed start file was not applied";

  // Bad edits (not JSON; tables that are not a list) are logged; d2 keeps publishing.
  const std::string bad[] = {R"({"tables": [ {"id": )", R"({"tables": 5})"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(bad[i]);
    WriteFile(startFile_, bad[i]);
    EXPECT_TRUE(LogShows("启动配置文件解析错误", i + 1)) << "the bad edit was not reported";
  }
  const std::size_t afterBad = inbox_->Size();
  EXPECT_TRUE(Value(afterBad, "data/sf/t2/d2", 7))
      << "the running configuration did not survive the bad edit";

  auto status = driver_->Stop(SIGINT, 30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = driver_->Output();
  EXPECT_THAT(log, HasSubstr("启动配置来自文件"));
  EXPECT_THAT(log, Not(HasSubstr("连接driver")));  // no platform connection was tried
}

// A FIFO blocked the driver in open() (deaf to SIGTERM) and /dev/zero was read without end.
// At start such a file ends the driver with status 1; while running it is refused with a line
// and the configuration in force keeps publishing.
TEST_F(StartFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_.path() / "big.json";
  WriteFile(big, "{}");
  fs::resize_file(big, (256u << 20) + 1);  // sparse: costs no disk
  const struct {
    fs::path target;
    const char* why;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_.path(), "not a regular file"},
      {big, "268435457 bytes, more than the limit of 268435456 bytes"},
      {dir_.path() / "missing.json", "cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    fs::remove(startFile_);
    fs::create_symlink(c.target, startFile_);
    fs::remove(dir_.path() / "driver.log");
    Run();
    auto status = driver_->Wait(20s);
    if (!status) driver_->Kill();
    ASSERT_TRUE(status.has_value()) << "the driver did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_THAT(driver_->Output(),
                HasSubstr("启动配置文件读取错误,start file " + startFile_.string() + ": " + c.why));
  }

  fs::remove(startFile_);
  // A device of its own: the broker may still hold messages of the other test's.
  WriteFile(startFile_, Start("t9", "d9", "A.T1"));
  fs::remove(dir_.path() / "driver.log");
  Run();
  ASSERT_TRUE(Value(0, "data/sf/t9/d9", 1.25));
  // One line for the run of unreadable files; the device after the FIFO must not hang either.
  for (const fs::path& target : {fifo, fs::path("/dev/zero")}) {
    fs::remove(startFile_);
    fs::create_symlink(target, startFile_);
    ASSERT_TRUE(LogShows("not a regular file; the running configuration stays in force", 1));
    EXPECT_TRUE(Value(inbox_->Size(), "data/sf/t9/d9", 1.25)) << target;
  }
  auto status = driver_->Stop(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the driver";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// SIGTERM while a large configuration was being applied waited for all of it (seconds at
// 100,000 devices). The apply gives up where it is, and the stop ends in order.
TEST_F(StartFileTest, SigtermDuringALargeApplyEndsIt) {
  std::string doc = R"({"id":"bridge","tables":[{"id":"big","device":{"settings":{"progId":"Srv.A",
      "interval":1},"tags":[{"id":"v","itemId":"A.T1"}]},"devices":[)";
  constexpr int kDevices = 300000;
  for (int i = 0; i < kDevices; ++i) {
    doc += (i ? ",{\"id\":\"d" : "{\"id\":\"d") + std::to_string(i) + "\"}";
  }
  doc += "]}]}";
  WriteFile(startFile_, doc);
  Run();
  // Decoded and counted: the driver is into the apply, which takes seconds here.
  ASSERT_TRUE(LogShows("资产数: " + std::to_string(kDevices), 1));
  const auto signalled = std::chrono::steady_clock::now();
  auto status = driver_->Stop(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value());
  std::cerr << "exit "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count()
            << " s after SIGTERM\n";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = driver_->Output();
  EXPECT_THAT(log, HasSubstr("驱动正在停止, 启动配置未应用"))
      << "the whole configuration was applied before the stop";
  EXPECT_THAT(log, Not(HasSubstr("启动配置文件未生效")));
  EXPECT_THAT(log, Not(HasSubstr("关闭服务超时")));
}

// VT_I8 and VT_UI8 readings were published through a double, their last digits lost even on a
// tag without rules.
TEST_F(StartFileTest, SixtyFourBitIntegersArePublishedExactly) {
  WriteFile(dir_.path() / "opcsim.yaml", R"(servers:
  - progId: Srv.A
    items:
      - {id: I8, type: VT_I8, value: 9007199254740993}
      - {id: U8, type: VT_UI8, value: 12345678901234567891}
)");
  Json tags = Json::array({{{"id", "a"}, {"itemId", "I8"}},
                           {{"id", "b"}, {"itemId", "U8"}},
                           {{"id", "c"}, {"itemId", "I8"}, {"fixed", 0}},
                           {{"id", "d"}, {"itemId", "U8"}, {"mod", 1}}});
  Json start = {
      {"id", "bridge"},
      {"device", {{"settings", {{"interval", 0.2}}}}},
      {"tables",
       {{{"id", "t64"},
         {"devices",
          {{{"id", "d64"}, {"device", {{"settings", {{"progId", "Srv.A"}}}, {"tags", tags}}}}}}}}}};
  WriteFile(startFile_, start.dump());
  Run();
  auto m = inbox_->WaitFor(
      0, [](const Inbox::Message& m) { return m.topic == "data/sf/t64/d64"; }, 30s);
  ASSERT_TRUE(m);
  const Json& f = m->json["fields"];
  EXPECT_EQ(f["a"], Json(std::int64_t{9007199254740993})) << m->json.dump();
  EXPECT_EQ(f["b"], Json(std::uint64_t{12345678901234567891u})) << m->json.dump();
  EXPECT_EQ(f["c"], Json(std::int64_t{9007199254740993})) << m->json.dump();
  EXPECT_EQ(f["d"], Json(std::uint64_t{12345678901234567891u})) << m->json.dump();
  EXPECT_TRUE(driver_->Stop(SIGTERM, 20s).has_value());
}

// A real server gives every item "waiting for initial data" (quality 0x20) right after a
// connect; at 10,000 items that was 20,000 log lines per reconnect.
TEST_F(StartFileTest, AThousandItemsWaitingForInitialDataLogOneLineAndArePublishedOnceGood) {
  WriteFile(dir_.path() / "opcsim.yaml", R"(servers:
  - progId: Srv.A
    initialDataMs: 2000
    items:
      - {pattern: "P{n}", count: 1000, type: VT_R8, value: 7}
)");
  Json tags = Json::array();
  for (int i = 0; i < 1000; ++i) {
    tags.push_back({{"id", "t" + std::to_string(i)}, {"itemId", "P" + std::to_string(i)}});
  }
  Json start = {
      {"id", "bridge"},
      {"device", {{"settings", {{"interval", 0.2}}}}},
      {"tables",
       {{{"id", "tw"},
         {"devices",
          {{{"id", "dw"}, {"device", {{"settings", {{"progId", "Srv.A"}}}, {"tags", tags}}}}}}}}}};
  WriteFile(startFile_, start.dump());
  Run();
  auto m = inbox_->WaitFor(
      0,
      [](const Inbox::Message& m) {
        return m.topic == "data/sf/tw/dw" && m.json["fields"].contains("t999") &&
               m.json["fields"]["t999"] == 7 && m.json["fields"]["t0"] == 7;
      },
      30s);
  ASSERT_TRUE(m) << "the values were not published once good";
  EXPECT_EQ(m->json["fields"].size(), 1000u);
  auto status = driver_->Stop(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value());
  const std::string log = driver_->Output();
  auto count = [&log](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("数据点无有效值"), 0u) << "no warning per item";
  EXPECT_EQ(count("数据点恢复有效值"), 0u) << "and no recovery per item";
  EXPECT_EQ(count("数据点仍在等待初始数据,不发送: count=1000"), 1u)
      << "one line for the items still waiting after a few reads";
}

// A server that hangs on read must not hold up the stop: status 0 within 2 s of the signal.
TEST_F(StartFileTest, SigtermWithAServerThatHangsOnReadEndsWithinTwoSeconds) {
  WriteFile(dir_.path() / "opcsim.yaml", R"(servers:
  - progId: Srv.A
    items:
      - {id: A.T1, type: VT_R8, value: 1.25}
  - progId: Srv.Hung
    readHangs: true
    items:
      - {id: H.T1, type: VT_R8, value: 1}
)");
  Json start = {
      {"id", "bridge"},
      {"device", {{"settings", {{"interval", 0.2}}}}},
      {"tables",
       {{{"id", "t1"},
         {"devices",
          {{{"id", "d1"},
            {"device",
             {{"settings", {{"progId", "Srv.A"}}}, {"tags", {{{"id", "v"}, {"itemId", "A.T1"}}}}}}},
           {{"id", "dh"},
            {"device",
             {{"settings", {{"progId", "Srv.Hung"}}},
              {"tags", {{{"id", "v"}, {"itemId", "H.T1"}}}}}}}}}}}}};
  WriteFile(startFile_, start.dump());
  Run();
  ASSERT_TRUE(Value(0, "data/sf/t1/d1", 1.25)) << "the driver does not run";
  std::this_thread::sleep_for(500ms);  // the hung server's reads are under way
  const auto t0 = std::chrono::steady_clock::now();
  auto status = driver_->Stop(SIGTERM, 20s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("sigterm with a hung server: %.2f s\n", took);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_LT(took, 2.0);
}

}  // namespace
}  // namespace e2e
