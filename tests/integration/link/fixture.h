// A platform stand-in on a loopback port, a fake driver and application, and the link between
// them with short pauses; the process's log goes to a file the tests read back.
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

namespace linktest {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous bound for anything the link does on loopback.
inline constexpr auto kWait = std::chrono::milliseconds(30000);

// One call of a driver operation as the driver saw it.
struct DriverCall {
  std::string op;
  utils::Context ctx;
  utils::TimePoint at;
  std::string data;  // config, debug data or body
  driver::entity::Command cmd;
  driver::entity::BatchCommand batch;
  std::string type;
  driver::entity::Header header;
};

class FakeDriver : public driver::Driver {
 public:
  using Hook = std::function<utils::Result<utils::Any>(const DriverCall&)>;

  // Replaces the default answer of one operation.
  void On(const std::string& op, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[op] = std::move(hook);
  }

  std::vector<DriverCall> Calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<DriverCall> out;
    for (const auto& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

  utils::Result<utils::Any> BatchRun(const utils::Context& ctx, driver::App&,
                                     const driver::entity::BatchCommand& cmd) override {
    DriverCall c = Record("BatchRun", ctx);
    c.batch = cmd;
    utils::AnyList ids(cmd.Ids.begin(), cmd.Ids.end());
    return Answer(c, utils::Any(std::move(ids)));
  }
  utils::Result<utils::Any> Debug(const utils::Context& ctx, driver::App&,
                                  const std::string& data) override {
    DriverCall c = Record("Debug", ctx);
    c.data = data;
    return Answer(c, utils::Any(data));
  }
  utils::Result<utils::Any> HttpProxy(const utils::Context& ctx, driver::App&,
                                      const std::string& type, const driver::entity::Header& header,
                                      const std::string& body) override {
    DriverCall c = Record("HttpProxy", ctx);
    c.type = type;
    c.header = header;
    c.data = body;
    utils::AnyMap headers;
    for (const auto& [k, v] : header) headers[k] = utils::Any(utils::AnyList(v.begin(), v.end()));
    return Answer(c, utils::Any(utils::AnyMap{{"type", utils::Any(type)},
                                              {"headers", utils::Any(std::move(headers))},
                                              {"body", utils::Any(body)}}));
  }
  utils::Result<utils::Any> Run(const utils::Context& ctx, driver::App&,
                                const driver::entity::Command& cmd) override {
    DriverCall c = Record("Run", ctx);
    c.cmd = cmd;
    return Answer(c, utils::Any(utils::AnyMap{{"table", utils::Any(cmd.Table)},
                                              {"id", utils::Any(cmd.Id)},
                                              {"serialNo", utils::Any(cmd.SerialNo)},
                                              {"command", utils::Any(cmd.Command)}}));
  }
  utils::Result<std::string> Schema(const utils::Context& ctx, driver::App&) override {
    DriverCall c = Record("Schema", ctx);
    auto r = Answer(c, utils::Any("schema-text"));
    if (!r) return r.error();
    return *r->String();
  }
  utils::Status Start(const utils::Context& ctx, driver::App&, const std::string& config) override {
    DriverCall c = Record("Start", ctx);
    c.data = config;
    return Answer(c, utils::Any()).status();
  }
  utils::Status Stop(const utils::Context&, driver::App&) override { return std::nullopt; }
  utils::Result<utils::Any> WriteTag(const utils::Context& ctx, driver::App&,
                                     const driver::entity::Command& cmd) override {
    DriverCall c = Record("WriteTag", ctx);
    c.cmd = cmd;
    return Answer(c, utils::Error("写入失败"));
  }

 private:
  DriverCall Record(const char* op, const utils::Context& ctx) {
    DriverCall c;
    c.op = op;
    c.ctx = ctx;
    c.at = std::chrono::steady_clock::now();
    return c;
  }
  utils::Result<utils::Any> Answer(const DriverCall& c, utils::Result<utils::Any> fallback) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      if (auto it = hooks_.find(c.op); it != hooks_.end()) hook = it->second;
    }
    return hook ? hook(c) : fallback;
  }

  mutable std::mutex mu_;
  std::vector<DriverCall> calls_;
  std::map<std::string, Hook> hooks_;
};

class FakeApp : public driver::App {
 public:
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const utils::Any&) override {}
  void LogError(const std::string&, const std::string&, const utils::Any&) override {}
  void LogInfo(const std::string&, const std::string&, const utils::Any&) override {}
  void LogWarn(const std::string&, const std::string&, const utils::Any&) override {}
  utils::Status RunLog(const utils::Context&, const driver::entity::Log&) override {
    return std::nullopt;
  }
  int Start(driver::Driver&) override { return 0; }
  utils::Status UpdateTableData(const utils::Context&, const std::string&, const std::string&,
                                const utils::AnyMap&) override {
    return std::nullopt;
  }
  utils::Status WriteEvent(const utils::Context&, const driver::entity::Event&) override {
    return std::nullopt;
  }
  utils::Status WritePoints(driver::entity::Point) override { return std::nullopt; }
  void ConfiguredDevices(const std::vector<driver::ConfiguredDevice>&) override {}
};

// The process's log, written as JSON lines to one file per test process.
class LogFile {
 public:
  static const std::string& Path() {
    // Constructed before the exit handler is registered, so it outlives the handler.
    static const std::string path = "/tmp/od-link-test-" + std::to_string(::getpid()) + ".log";
    static const bool ready = [] {
      std::remove(path.c_str());
      logger::Config cfg;
      cfg.Level = logger::DebugLevel;
      cfg.Format = "json";
      cfg.Output = "file";
      cfg.OutputFile = path;
      logger::InitLogger(cfg);
      std::atexit([] { std::remove(path.c_str()); });
      return true;
    }();
    (void)ready;
    return path;
  }
  static std::size_t Size() {
    std::ifstream in(Path(), std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
  }
  // Records written since offset `from`.
  static std::vector<Json> Since(std::size_t from) {
    std::ifstream in(Path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<Json> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
};

inline platformsim::HealthSetting Answer(int status,
                                         std::vector<std::pair<int, std::string>> errors = {}) {
  platformsim::HealthSetting h;
  h.status = status;
  h.errors = std::move(errors);
  return h;
}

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
    LogFile::Path();
    logMark_ = LogFile::Size();
    logger::SetLevel(logger::DebugLevel);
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
    client_.reset();
    sim_.reset();
  }

  static constexpr auto kSecond = std::chrono::milliseconds(10);

  void StartSim(std::string startFile = {}) {
    sim_ = std::make_unique<platformsim::Sim>(platformsim::Options{"127.0.0.1:0", startFile});
    auto err = sim_->Start();
    ASSERT_FALSE(err) << err->Text();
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
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, std::size_t> index;
    for (const auto& c : sim_->HealthCalls()) {
      auto [it, fresh] = index.try_emplace(c.peer, out.size());
      if (fresh) out.emplace_back(c.peer, 0);
      ++out[it->second].second;
    }
    return out;
  }

  std::vector<Json> Logs() const { return LogFile::Since(logMark_); }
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
  // Waits for log records by re-reading the file; the link leaves no other trace of these.
  bool WaitLog(const std::function<bool()>& pred) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::size_t logMark_ = 0;
  FakeDriver driver_;
  FakeApp app_;
  std::shared_ptr<driver::TableIndex> index_;
  std::unique_ptr<platformsim::Sim> sim_;
  std::unique_ptr<driver::PlatformClient> client_;
  driver::Config cfg_;  // what the next StartClient gives the client
};

}  // namespace linktest
