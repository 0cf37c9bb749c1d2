// The OPC DA driver: start-up with device grouping and job scheduling, the periodic read of
// each device, connection supervision, and commands.
//
// Locks: `mu_` (readers-writer) guards clients_ and devices_; Start and Stop take it
// exclusively only while they change the dictionaries, every other task takes it shared and
// only to look entries up. `startStopMu_` serialises Start and Stop. No lock is held while a
// server is contacted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/contracts.h"
#include "logger/logger.h"
#include "opcda/access/access.h"
#include "opcda/entity/entity.h"
#include "opcda/lib/da_server_client.h"
#include "opcda/services/settings.h"
#include "utils/context.h"
#include "utils/scheduler/scheduler.h"
#include "utils/task_group.h"

namespace opcda::services {

struct Options {
  std::shared_ptr<access::Access> access;
  // Ceiling of read-run workers (0: 8), and whether the devices'
  // first runs are spread over their interval instead of all starting at once.
  std::size_t readWorkers = 0;
  bool spreadReads = false;
  // Period of connection supervision; each pass waits for connects until `checkMargin`
  // before the next pass is due.
  std::chrono::milliseconds checkInterval{kDefaultCheckInterval};
  std::chrono::milliseconds checkMargin{std::chrono::seconds(1)};
  // Time of the supervision: its period and the deadline of each pass (null: the steady clock).
  std::shared_ptr<utils::Clock> clock;
  // Period of each client's read of all its items, and whether a value of other than good
  // quality is published with its quality word.
  utils::Duration syncInterval{kDefaultSyncInterval};
  bool qualityField = false;
  lib::ReadMode readMode = lib::ReadMode::kPoll;
  double deadband = 0;  // percent
};

// The options of client.* and opcda.*: floors applied, each setting logged.
Options DriverOptions(const Settings& cfg);

class OpcdaDriver final : public driver::Driver {
 public:
  explicit OpcdaDriver(Options opts);
  // Ends supervision, jobs and clients like Stop, without its log record.
  ~OpcdaDriver() override;
  OpcdaDriver(const OpcdaDriver&) = delete;
  OpcdaDriver& operator=(const OpcdaDriver&) = delete;

  utils::Status Start(const utils::Context& ctx, driver::App& app,
                      const std::string& config) override;
  utils::Status Stop(const utils::Context& ctx, driver::App& app) override;
  utils::Result<std::string> Schema(const utils::Context& ctx, driver::App& app) override;
  utils::Result<utils::Any> Run(const utils::Context& ctx, driver::App& app,
                                const driver::entity::Command& cmd) override;
  utils::Result<utils::Any> WriteTag(const utils::Context& ctx, driver::App& app,
                                     const driver::entity::Command& cmd) override;
  utils::Result<utils::Any> BatchRun(const utils::Context& ctx, driver::App& app,
                                     const driver::entity::BatchCommand& cmd) override;
  utils::Result<utils::Any> Debug(const utils::Context& ctx, driver::App& app,
                                  const std::string& data) override;
  utils::Result<utils::Any> HttpProxy(const utils::Context& ctx, driver::App& app,
                                      const std::string& type, const driver::entity::Header& header,
                                      const std::string& body) override;

  // The start generation: incremented by every Start, shown as "iter".
  std::int64_t Iter() const { return iter_.load(); }

  // One run of a device's read job.
  void readTask(const std::string& clientKey, const std::string& deviceKey, std::int64_t gen);
  // Starts supervision on a task of its own; it ends when ctx is cancelled.
  void checkConn(const utils::Context& ctx, std::int64_t gen);

 private:
  // A connect of one client, shared by every check that waits for it.
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  struct Identity {
    std::string project, service, group;
  };
  // The "connected?" answer of one client, shared by the runs of its devices: one run at a
  // time asks the server and the others take the latest answer, so a server that is slow to
  // answer holds up one worker, not one per device, and is asked once per `kProbeAge`.
  struct ReadJob;
  class ConnectedProbe {
   public:
    bool Check(const lib::DaServerClient& client);
    // A job whose first run found the server not connected waits for the client's first read;
    // false when that read has already come (the caller runs the job again itself).
    bool WaitForFirstRead(std::weak_ptr<const ReadJob> job);
    // The client's first read is in its cache: the jobs that waited for it.
    std::vector<std::weak_ptr<const ReadJob>> FirstRead();

   private:
    std::atomic<bool> asking_{false};
    std::atomic<bool> answer_{false};
    std::atomic<std::int64_t> askedAtNs_{0};  // steady clock; 0: never
    std::mutex firstMu_;
    bool read_ = false;
    std::vector<std::weak_ptr<const ReadJob>> waiting_;
  };
  // What every run of one device's read job needs, looked up once when the job is made: the
  // client, the device, the cache places of its tags and its loggers. Read-only afterwards,
  // since runs of one job may overlap. Start and Stop change the dictionaries only while no
  // job runs, so the lookups stay valid for the job's life.
  struct ReadJob : std::enable_shared_from_this<ReadJob> {
    std::string clientKey, deviceKey;
    std::int64_t gen = 0;
    std::shared_ptr<lib::DaServerClient> client;
    std::shared_ptr<ConnectedProbe> probe;  // null: ask the client directly
    std::shared_ptr<const entity::Device> device;
    std::vector<std::optional<std::size_t>> slots;  // by device tag
    std::string table, id;
    std::optional<logger::Logger> base;    // identity
    std::optional<logger::Logger> log;     // identity, deviceKey and iter
    mutable std::atomic<bool> ran{false};  // a run has begun (the first one waits for a connect)
  };
  std::shared_ptr<const ReadJob> makeReadJob(const std::string& clientKey,
                                             const std::string& deviceKey, std::int64_t gen,
                                             std::shared_ptr<ConnectedProbe> probe = nullptr) const;
  // connected: the caller knows the server is connected (the run after its first read).
  void runRead(const ReadJob& job, bool connected = false);

  void stopLocked(const logger::Logger& log);
  // A start given up because the process stops; `built`: what it made so far is undone.
  utils::Status abandonStart(const logger::Logger& log, bool built);
  // Run and WriteTag without their counting.
  utils::Result<utils::Any> run(const utils::Context& ctx, const driver::entity::Command& cmd);
  utils::Result<utils::Any> writeTag(const utils::Context& ctx, const driver::entity::Command& cmd);
  void supervise(const utils::Context& ctx, std::int64_t gen);
  void pass(const utils::Context& ctx, std::int64_t gen, const logger::Logger& log);
  void check(const utils::Context& ctx, const std::shared_ptr<lib::DaServerClient>& client,
             utils::TimePoint deadline, std::atomic<std::int64_t>& connected,
             const logger::Logger& log);
  std::shared_ptr<Attempt> connectAttempt(const std::shared_ptr<lib::DaServerClient>& client,
                                          const logger::Logger& clientLog);
  void joinAttempts();
  utils::Result<std::shared_ptr<lib::DaServerClient>> findClient(const driver::entity::Command& cmd,
                                                                 std::string& deviceKey) const;
  logger::Logger identityLogger() const;

  std::atomic<driver::App*> app_{nullptr};
  std::atomic<std::int64_t> iter_{0};
  utils::CancelFunc stopSupervision_;
  std::unordered_map<std::string, std::shared_ptr<lib::DaServerClient>> clients_;
  scheduler::Scheduler scheduler_;
  std::unordered_map<std::string, std::shared_ptr<const entity::Device>> devices_;
  const std::chrono::milliseconds checkInterval_;
  const std::chrono::milliseconds checkMargin_;
  const std::shared_ptr<utils::Clock> clock_;
  const utils::Duration syncInterval_;
  const bool qualityField_;
  const lib::ReadMode readMode_;
  const double deadband_;
  const std::shared_ptr<access::Access> access_;

  mutable std::shared_mutex mu_;
  std::mutex startStopMu_;
  std::thread supervision_;

  // Connects in flight, by client, so that a slow server never gets a second attempt
  // stacked behind the first; every connect thread is joined by Stop.
  std::mutex attemptsMu_;
  std::unordered_map<const lib::DaServerClient*, std::shared_ptr<Attempt>> inflight_;
  utils::TaskGroup connectTasks_;

  mutable std::mutex identityMu_;
  Identity identity_;
};

}  // namespace opcda::services
