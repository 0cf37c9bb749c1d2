// The platform link: keeps this driver instance attached to the platform's driver-management
// service. One connection per generation, a health task that rebuilds the generation when the
// service no longer knows this instance, seven stream supervisors that hand the platform's
// requests to the driver, and the unary reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "driver/config/config.h"
#include "driver/contracts.h"
#include "driver/link.h"
#include "driver/link/request_pool.h"
#include "driver/start/start_apply.h"
#include "driver/table_index.h"
#include "utils/any.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"

namespace logger {
class Logger;
}

namespace driver {

class StartRequest;
class StartResult;
template <class Req, class Res>
struct StreamKind;
template <class Req, class Res>
struct OpenStream;

struct PlatformClientOptions {
  // Length of one configured second of driverGrpc.waitTime; tests shorten it.
  std::chrono::milliseconds second{1000};
  // Time of the pauses between health checks and retries (null: the steady clock).
  std::shared_ptr<utils::Clock> clock;
  // Threads that run the platform's requests, and how many requests may wait for one.
  std::size_t requestWorkers = 32;
  std::size_t requestQueue = 1024;
};

class PlatformClient final : public Link {
 public:
  // cfg: the identity, driverGrpc.*, driver.timeout and the configured group.
  PlatformClient(App& app, Driver& driver, std::shared_ptr<TableIndex> index, Config cfg,
                 PlatformClientOptions options = {});
  ~PlatformClient() override;
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  // Dials the service (without waiting for the connection), starts the health task and the
  // seven stream supervisors and returns.
  void Start();
  // Cancels the generation, closes the connection (every open stream and call fails at once)
  // and waits for every task the client started. Request tasks see their context cancelled.
  // Idempotent; the client cannot be started again.
  void Stop() override;

  // Unary reports, on the caller's task with the caller's context.
  utils::Status WriteEvent(const utils::Context& ctx, const entity::Event& event) override;
  utils::Status RunLog(const utils::Context& ctx, const entity::Log& log) override;
  // Decodes the platform's answer into *result (when not null).
  utils::Status UpdateTableData(const utils::Context& ctx, const entity::TableData& data,
                                utils::Any* result) override;

  // The group in force (configured, or taken over from the first start configuration).
  std::string GroupID() const { return group_.Get(); }

  struct Conn;
  struct Generation;
  class Tasks;

 private:
  void start();
  // Cancels the current generation and closes its connection; leaves the fields in place.
  void stop();
  void restart(const Generation* from);
  utils::Status connDriver();
  void healthCheck(std::shared_ptr<Generation> gen);
  void healthTask(const std::shared_ptr<Generation>& gen);
  void startStreams(const std::shared_ptr<Generation>& gen);
  void pause(const Generation& gen) const;
  std::shared_ptr<Conn> currentConn() const;

  // Opens the stream of the kind on the generation's connection, serves it until it fails and
  // returns the failure.
  template <class Req, class Res>
  utils::Error serve(const StreamKind<Req, Res>& kind, const utils::Context& ctx,
                     const std::shared_ptr<Conn>& conn);
  template <class Req, class Res, class Call>
  void submit(const StreamKind<Req, Res>& kind, const std::shared_ptr<OpenStream<Req, Res>>& stream,
              Req req, utils::Context logCtx, std::shared_ptr<const logger::Logger> sendLog,
              Call call);
  void beforeStart(const std::shared_ptr<OpenStream<StartRequest, StartResult>>& stream,
                   const StartRequest& req);

  template <class Req, class Rsp, class Method>
  utils::Status unary(const utils::Context& ctx, Method method, std::string data,
                      std::string* result);

  App& app_;
  Driver& driver_;
  std::shared_ptr<TableIndex> index_;
  const Config cfg_;
  GroupId group_;
  PlatformClientOptions options_;
  const std::shared_ptr<utils::Clock> clock_;
  // Root of every request task; cancelled only by Stop, so shutdown need not wait out a
  // driver call that honours its context.
  utils::Context root_;
  utils::CancelFunc cancelRoot_;

  std::mutex lifeMu_;                // one start, stop or restart at a time
  mutable std::mutex mu_;            // guards the three fields below
  std::shared_ptr<Conn> conn_;       // with its typed client; replaced together
  std::shared_ptr<Generation> gen_;  // lifecycle context and its cancel action
  bool stopped_ = false;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<RequestPool> requests_;  // stopped after tasks_: stream loops submit to it
};

// Creates the link with the application, the driver and the device-to-table indexes, starts it
// and returns it.
LinkFactory NewClientFactory();

}  // namespace driver
