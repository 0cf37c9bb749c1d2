// The two contracts between the frame and a field driver.
//
// App: what a driver may call. Every operation is safe from any thread, at any time after the
// driver's Start was called; none calls back into the driver.
// Driver: what the frame calls. The platform link calls each operation on a task of its own,
// with a context carrying the deadline of driver.timeout seconds and the log fields; several
// calls may run at once. Operations must not throw.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "driver/entity/entity.h"
#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"

namespace driver {

class Driver;

// A device the driver reads, with its read interval: what health and the status page judge
// its points against.
struct ConfiguredDevice {
  std::string table, id;
  std::chrono::milliseconds interval{0};
};

class App {
 public:
  virtual ~App() = default;

  virtual std::string GetProjectId() const = 0;
  // What joins the levels of the broker's addresses: '/' (MQTT topics) or '.' (AMQP routing
  // keys). Ids whose joined address another device has could not be told apart.
  virtual char TopicSeparator() const { return '/'; }
  // Driver log records, published under "logs"; errors are logged, not returned.
  virtual void LogDebug(const std::string& table, const std::string& id, const utils::Any& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const utils::Any& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const utils::Any& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const utils::Any& msg) = 0;
  virtual utils::Status RunLog(const utils::Context& ctx, const entity::Log& log) = 0;
  // Runs the link and waits for SIGINT/SIGTERM, then shuts down in order. Called once, on the
  // main thread; returns the exit status (0) for main to return.
  virtual int Start(Driver& driver) = 0;
  virtual utils::Status UpdateTableData(const utils::Context& ctx, const std::string& table,
                                        const std::string& id, const utils::AnyMap& data) = 0;
  virtual utils::Status WriteEvent(const utils::Context& ctx, const entity::Event& event) = 0;
  // Conditions and publishes one point; returns once the message was handed to the broker.
  virtual utils::Status WritePoints(entity::Point point) = 0;
  // The devices of the start configuration the driver now runs, each time it took one; an
  // empty list once it stopped. Every other device counts as not configured.
  virtual void ConfiguredDevices(const std::vector<ConfiguredDevice>& devices) = 0;
  // True once the process is stopping: long work (applying a large start configuration) ends
  // early so that the stop keeps its time. Any thread.
  virtual bool Stopping() const { return false; }
};

class Driver {
 public:
  virtual ~Driver() = default;

  virtual utils::Result<utils::Any> BatchRun(const utils::Context& ctx, App& app,
                                             const entity::BatchCommand& cmd) = 0;
  virtual utils::Result<utils::Any> Debug(const utils::Context& ctx, App& app,
                                          const std::string& data) = 0;
  virtual utils::Result<utils::Any> HttpProxy(const utils::Context& ctx, App& app,
                                              const std::string& type, const entity::Header& header,
                                              const std::string& body) = 0;
  virtual utils::Result<utils::Any> Run(const utils::Context& ctx, App& app,
                                        const entity::Command& cmd) = 0;
  virtual utils::Result<std::string> Schema(const utils::Context& ctx, App& app) = 0;
  // May be called again with a new configuration while running, without Stop in between.
  virtual utils::Status Start(const utils::Context& ctx, App& app, const std::string& config) = 0;
  virtual utils::Status Stop(const utils::Context& ctx, App& app) = 0;
  virtual utils::Result<utils::Any> WriteTag(const utils::Context& ctx, App& app,
                                             const entity::Command& cmd) = 0;
};

}  // namespace driver
