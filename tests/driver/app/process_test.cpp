// The real binary as a child process: exit statuses, error texts and the signal-driven
// shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Clock = std::chrono::steady_clock;

// The real binary with a clean environment, so variables of the test run cannot feed the
// configuration; both streams read through pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& cwd)
      : proc_(Argv(args), Options(cwd)) {}

  bool Started() const { return proc_.pid() > 0; }
  void Signal(int sig) { proc_.Signal(sig); }
  // Reads output until `needle` shows in either stream, both streams end, or the time is up.
  bool ReadUntil(const std::string& needle, std::chrono::seconds limit) {
    return proc_.ReadUntil(needle, limit);
  }
  // Collects the rest of the output and the exit status; -1 when it did not end in time or
  // ended by a signal.
  int Wait(std::chrono::seconds limit) { return testing_support::ExitCode(proc_.Wait(limit)); }
  const std::string& Out() const { return proc_.Out(); }
  const std::string& Err() const { return proc_.Err(); }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> words = {OD_DRIVER_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }
  static testing_support::ProcessOptions Options(const fs::path& cwd) {
    testing_support::ProcessOptions o;
    o.cwd = cwd;
    o.cleanEnv = true;
    return o;
  }

  testing_support::Process proc_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "etc"); }

  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "etc" / "config.yaml") << text; }

  testing_support::TempDir dir_{"app-process-test"};
};

TEST_F(ProcessTest, NoConfigurationFileEndsWithStatusOne) {
  Child c({"--serviceId", "svc"}, dir_);
  ASSERT_TRUE(c.Started());
  EXPECT_EQ(c.Wait(std::chrono::seconds(30)), 1);
  EXPECT_THAT(c.Err(), ::testing::MatchesRegex("^[0-9/]{10} [0-9:]{8} 读取配置错误, .*\n$"));
}

TEST_F(ProcessTest, EmptyConfigurationStopsAtTheServiceId) {
  WriteConfig("");
  Child c({}, dir_);
  ASSERT_TRUE(c.Started());
  int status = c.Wait(std::chrono::seconds(30));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_THAT(c.Err(), HasSubstr("服务id不能为空"));
  EXPECT_THAT(c.Err(), HasSubstr("版本:  v4.1.8"));
}

// Settings the driver cannot run with end it at start with status 1 and a line on standard
// error that names the fault.
TEST_F(ProcessTest, SettingsItCannotRunWithEndItAtStartWithStatusOne) {
  const std::string ids = "serviceId: s\ndriver: {id: d, name: n}\n";
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  // A regular file where the log folder should be: no one, root included, can write there.
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  const fs::path unwritable = blocker / "driver.log";
  const Case cases[] = {
      {"log file in a folder that cannot be written",
       ids + "log: {output: file, outputFile: " + unwritable.string() + "}\n",
       "log file " + unwritable.string() + " cannot be written: Not a directory"},
      {"gRPC port out of range", ids + "driverGrpc: {port: 99999}\n",
       "driverGrpc.port: 99999 is not a port (1-65535)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(tc.config);
    Child c({}, dir_);
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(c.Wait(std::chrono::seconds(30)), 1);
    EXPECT_THAT(c.Err(), HasSubstr(tc.error));
  }
}

TEST_F(ProcessTest, HelpEndsWithStatusTwo) {
  Child c({"--help"}, dir_);
  ASSERT_TRUE(c.Started());
  EXPECT_EQ(c.Wait(std::chrono::seconds(30)), 2);
  EXPECT_THAT(c.Err(), HasSubstr("Usage of"));
  EXPECT_THAT(c.Err(), HasSubstr("--serviceId string   服务id"));
}

TEST_F(ProcessTest, TerminationSignalShutsDownWithStatusZero) {
  const char* port = std::getenv("OD_TEST_MQTT_PORT");
  ASSERT_NE(port, nullptr) << "OD_TEST_MQTT_PORT is not set: run through scripts/test, which "
                              "starts Mosquitto on a free loopback port";
  WriteConfig(
      "serviceId: svc\n"
      "driver: {id: drv1, name: opcda}\n"
      "driverGrpc: {host: 127.0.0.1, port: " +
      std::to_string(testing_support::FreePort()) +  // the link keeps failing quietly
      ", waitTime: 1}\n"
      "log: {level: 5, format: text}\n"
      "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: " +
      port + ", password: hidden-pw}}\n");
  Child c({}, dir_);
  ASSERT_TRUE(c.Started());
  // The configuration dump comes after the logger and before the broker connects.
  ASSERT_TRUE(c.ReadUntil("配置:", std::chrono::seconds(30))) << c.Out() << c.Err();
  ASSERT_TRUE(c.ReadUntil("连接driver", std::chrono::seconds(30))) << c.Out() << c.Err();
  c.Signal(SIGTERM);
  c.Signal(SIGINT);  // a second signal changes nothing
  EXPECT_EQ(c.Wait(std::chrono::seconds(60)), 0) << c.Out() << c.Err();
  EXPECT_THAT(c.Out(), HasSubstr("关闭服务, "));
  EXPECT_THAT(c.Out() + c.Err(), Not(HasSubstr("hidden-pw")));
}

// A broker that takes the connection and never answers: the client waits for its reply.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testing_support::LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stop request while the first broker connection hangs ends the program at once, long
// before the connection would time out.
TEST_F(ProcessTest, SignalDuringHangingBrokerConnectionEndsAtOnce) {
  struct Case {
    int sig;
    const char* text;
    std::string mq;
  };
  SilentListener broker;
  ASSERT_NE(broker.Port(), 0) << "cannot listen on loopback";
  const std::string port = std::to_string(broker.Port());
  const Case cases[] = {
      {SIGTERM, "terminated",
       "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: " + port + ", connectTimeout: 300}}\n"},
      {SIGINT, "interrupt", "mq: {type: rabbit, rabbit: {host: 127.0.0.1, port: " + port + "}}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    WriteConfig("serviceId: svc\ndriver: {id: drv1, name: opcda}\nlog: {level: 5, format: text}\n" +
                tc.mq);
    Child c({}, dir_);
    ASSERT_TRUE(c.Started());
    ASSERT_TRUE(c.ReadUntil("配置:", std::chrono::seconds(30))) << c.Out() << c.Err();
    c.Signal(tc.sig);
    // Far less than the connection's own time-out.
    EXPECT_EQ(c.Wait(std::chrono::seconds(30)), 0) << c.Out() << c.Err();
    EXPECT_THAT(c.Out(), HasSubstr(std::string("启动未完成, 收到信号, 退出: ") + tc.text));
  }
}

}  // namespace
