// The application starts the listener only when an address is configured, and stops it at
// shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "driver/app/app.h"
#include "driver/config/config.h"
#include "support/fake_driver.h"
#include "support/fake_mq.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// TCP sockets of this process in the listening state.
int OwnListeners() {
  // Sockets are matched by inode because the kernel's TCP tables cover the whole network
  // namespace, not just this process.
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // In a link such as socket:[12345], the number starts at offset 8, and the length 14 less 9
    // leaves its 5 digits.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The queue pair and the timer pair are each joined by a colon, so each reads as one word
      // and the inode is the tenth.
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.count(inode) != 0) ++n;
    }
  }
  return n;
}

class AppListener : public ::testing::Test {
 protected:
  void Load(const std::string& yaml) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the configuration is loaded from it.
    std::ofstream(dir_ / "config.yaml") << yaml;
    const std::string cfgFlag = "--config=" + dir_.path().string() + "/";
    const char* argv[] = {"opcda-driver", cfgFlag.c_str()};
    std::ostringstream err;
    auto loaded = driver::LoadConfig(
        2, argv, [](const std::string&) { return std::nullopt; }, err);
    ASSERT_EQ(loaded.exitStatus, 0) << err.str();
    cfg_ = loaded.config;
    // Set after loading, since the YAML given by the tests carries no identity.
    cfg_.ServiceID = "s1";
    cfg_.Driver.ID = "d1";
    cfg_.Driver.Name = "opcda";
  }

  // Runs the application; during runs while it waits for the shutdown signal.
  void Run(const std::function<void()>& during) {
    driver::AppOptions o;
    o.config = cfg_;
    o.newMQ = [](const mq::Config&)
        -> utils::Result<std::pair<std::shared_ptr<mq::MQ>, std::function<void()>>> {
      return std::make_pair(std::shared_ptr<mq::MQ>(std::make_shared<testing_support::FakeMQ>()),
                            std::function<void()>([] {}));
    };
    o.waitSignal = [&] {
      during();
      return std::string("terminated");
    };
    auto app = driver::NewApp(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().Text();
    testing_support::FakeDriver drv;
    EXPECT_EQ((*app)->Start(drv), 0);
  }

  testing_support::TempDir dir_{"status-app"};
  driver::Config cfg_;
};

TEST_F(AppListener, OffByDefaultNothingListens) {
  Load("pprof: false\n");
  EXPECT_EQ(cfg_.StatusListen, "");
  // The test process may already hold listeners, so the count is compared with this baseline
  // rather than with zero.
  const int before = OwnListeners();
  // A count is never negative, so if the callback were never called, -1 would fail the comparison.
  int during = -1;
  Run([&] { during = OwnListeners(); });
  EXPECT_EQ(during, before);
}

TEST_F(AppListener, ConfiguredAddressServesUntilShutdown) {
  const int port = testing_support::FreePort();
  ASSERT_GT(port, 0);
  Load("status:\n  listen: \"127.0.0.1:" + std::to_string(port) + "\"\n");
  testing_support::HttpClient cli(port);
  Run([&] {
    auto res = cli.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_THAT(res->body, HasSubstr("driver not started"));
  });
  EXPECT_FALSE(cli.Get("/healthz"));  // stopped and joined with the application
}

}  // namespace
