// A platform stand-in on a loopback port, the kit's fake driver and application, and the link
// between them with short pauses; the process's log is captured for each test.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/config/config.h"
#include "driver/link/platform_client.h"
#include "logger/logger.h"
#include "sim.h"
#include "support/fake_app.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace linktest {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous bound for anything the link does on loopback.
inline constexpr auto kWait = std::chrono::milliseconds(30000);

using testing_support::DriverCall;
using testing_support::FakeApp;
using testing_support::FakeDriver;

// A health call that succeeds with this status. Each error pairs an operation code with its text,
// as in {2, "a"}.
inline platformsim::HealthSetting Answer(int status,
                                         std::vector<std::pair<int, std::string>> errors = {}) {
  platformsim::HealthSetting h;
  h.status = status;
  h.errors = std::move(errors);
  return h;
}

// Makes the health call itself fail, which the link treats as a failed attempt and not as a
// status.
inline platformsim::HealthSetting Refuse() {
  platformsim::HealthSetting h;
  h.fail = true;
  return h;
}

inline platformsim::ReportReply Reply(bool status, std::string info, std::string result) {
  platformsim::ReportReply r;
  r.status = status;
  r.info = std::move(info);
  r.result = std::move(result);
  return r;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform sees a driver whose tag writes fail unless a test says otherwise.
    driver_.On("WriteTag", [](const DriverCall&) -> utils::Result<utils::Any> {
      return utils::Error("写入失败");
    });
    cfg_ = driver::Config{};
    cfg_.ServiceID = "svc-1";
    cfg_.Project = "p1";
    cfg_.Driver.ID = "drv-1";
    cfg_.Driver.Name = "驱动A";
    cfg_.Driver.Timeout = 30;
    cfg_.DriverGrpc.Host = "127.0.0.1";
    cfg_.DriverGrpc.Health.RequestTime = 10;
    cfg_.DriverGrpc.Health.Retry = 3;
    cfg_.DriverGrpc.WaitTime = 1;  // one "second" is kSecond below
    index_ = std::make_shared<driver::TableIndex>();
  }

  void TearDown() override {
    // The client goes first, while the service it is connected to still exists.
    client_.reset();
    sim_.reset();
  }

  // With this unit a WaitTime of 1 lasts 10 ms and one of 3 lasts 30 ms.
  static constexpr auto kSecond = std::chrono::milliseconds(10);

  void StartSim(std::string startFile = {}) {
    sim_ = std::make_unique<platformsim::Sim>(platformsim::Options{"127.0.0.1:0", startFile});
    auto err = sim_->Start();
    ASSERT_FALSE(err) << err->Text();
    // The simulation is bound to port 0, so the real port is known only after Start.
    cfg_.DriverGrpc.Port = sim_->Port();
  }

  void StartClient() {
    driver::PlatformClientOptions options;
    options.second = kSecond;
    StartClient(options);
  }
  void StartClient(driver::PlatformClientOptions options) {
    client_ = std::make_unique<driver::PlatformClient>(app_, driver_, index_, cfg_, options);
    client_->Start();
  }

  bool AllStreamsOpen() const {
    for (int i = 0; i < platformsim::kStreamKinds; ++i) {
      // Exactly one is required, so a kind with a second stream open does not pass either.
      if (sim_->OpenCount(static_cast<platformsim::StreamKind>(i)) != 1) return false;
    }
    return true;
  }

  // Sim and client up, every stream open once.
  void Connect(std::string startFile = {}) {
    StartSim(std::move(startFile));
    StartClient();
    ASSERT_TRUE(sim_->WaitUntil([&] { return AllStreamsOpen(); }, kWait));
  }

  // Health calls per connection, in order of the connections' first call.
  std::vector<std::pair<std::string, int>> HealthPerPeer() const {
    // Calls from A, A, B, A give (A, 3), (B, 1). The map holds each peer's position in the list,
    // which keeps first-call order.
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, std::size_t> index;
    for (const auto& c : sim_->HealthCalls()) {
      // For a known peer try_emplace changes nothing and returns its existing position.
      auto [it, fresh] = index.try_emplace(c.peer, out.size());
      if (fresh) out.emplace_back(c.peer, 0);
      ++out[it->second].second;
    }
    return out;
  }

  std::vector<Json> Logs() const { return logs_.Records(); }
  std::vector<std::string> LogMessages(const std::string& level = "") const {
    std::vector<std::string> out;
    for (const auto& r : Logs()) {
      if (level.empty() || r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  }
  int CountLog(const std::string& msg) const {
    int n = 0;
    for (const auto& m : LogMessages()) n += m == msg ? 1 : 0;
    return n;
  }
  // Waits for log records; the link leaves no other trace of these.
  bool WaitLog(const std::function<bool()>& pred) const {
    return testing_support::PollUntil(pred, kWait, 5ms);
  }

  testing_support::LogCapture logs_;
  FakeDriver driver_;
  FakeApp app_;
  std::shared_ptr<driver::TableIndex> index_;
  std::unique_ptr<platformsim::Sim> sim_;
  std::unique_ptr<driver::PlatformClient> client_;
  driver::Config cfg_;  // what the next StartClient gives the client
};

}  // namespace linktest
