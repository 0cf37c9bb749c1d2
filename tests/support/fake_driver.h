// A field driver for tests of the frame: records every call the frame makes and answers with
// what it was given, or with what the test set for that operation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/contracts.h"

namespace testing_support {

// One call of a driver operation as the driver saw it.
struct DriverCall {
  std::string op;  // "BatchRun", "Debug", "HttpProxy", "Run", "Schema", "Start", "Stop", "WriteTag"
  utils::Context ctx;
  std::chrono::steady_clock::time_point at;
  std::string data;  // config, debug data or body
  driver::entity::Command cmd;
  driver::entity::BatchCommand batch;
  std::string type;
  driver::entity::Header header;
};

// Answers unless told otherwise: BatchRun the ids, Debug the data, HttpProxy {type, headers,
// body}, Run {table, id, serialNo, command}, Schema "schema-text", Start, Stop and WriteTag
// success. Safe from any thread.
class FakeDriver : public driver::Driver {
 public:
  // The answer of one operation from now on; an error answer of Start or Stop is their status.
  // Called on the caller's task, without a lock held.
  using Hook = std::function<utils::Result<utils::Any>(const DriverCall&)>;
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
    const std::string* text = r->String();
    return text ? *text : std::string();
  }
  utils::Status Start(const utils::Context& ctx, driver::App&, const std::string& config) override {
    DriverCall c = Record("Start", ctx);
    c.data = config;
    return Answer(c, utils::Any()).status();
  }
  utils::Status Stop(const utils::Context& ctx, driver::App&) override {
    return Answer(Record("Stop", ctx), utils::Any()).status();
  }
  utils::Result<utils::Any> WriteTag(const utils::Context& ctx, driver::App&,
                                     const driver::entity::Command& cmd) override {
    DriverCall c = Record("WriteTag", ctx);
    c.cmd = cmd;
    return Answer(c, utils::Any());
  }

 private:
  static DriverCall Record(const char* op, const utils::Context& ctx) {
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

}  // namespace testing_support
