// Simulated OPC DA servers, defined in a YAML file that is re-read when it changes, so a
// server can be stopped and started again while the driver runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/sim/sim_file.h"
#include "opcda/access/variant.h"
#include "utils/clock.h"

namespace opcda::access::sim {

struct World;

class SimAccess : public Access {
 public:
  // Loads the file and starts watching it (its size and modification time, every `poll` of
  // real time). Generator steps, read stamps and the file's delays run on clock (null: the
  // steady clock).
  static utils::Result<std::shared_ptr<SimAccess>> New(
      std::string path, std::chrono::milliseconds poll = std::chrono::milliseconds(200),
      std::shared_ptr<utils::Clock> clock = nullptr);
  ~SimAccess() override;  // stops and joins the watcher

  SimAccess(const SimAccess&) = delete;
  SimAccess& operator=(const SimAccess&) = delete;

  utils::Result<std::shared_ptr<Connection>> Open(const utils::Context& ctx,
                                                  const std::string& server,
                                                  const std::vector<std::string>& nodes,
                                                  const std::vector<std::string>& itemIds) override;
  // The servers of the file that answer on `host` (those without a host answer on any).
  utils::Result<std::vector<ServerInfo>> Servers(const utils::Context& ctx,
                                                 const std::string& host) override;

  // Reads the file again now. A file that cannot be read or parsed leaves the simulation as
  // it was; the error is logged and returned.
  utils::Status Reload();
  // Reload attempts so far (by the watcher or Reload), and a wait for the next ones.
  std::uint64_t Reloads() const;
  std::uint64_t WaitReloads(std::uint64_t above, std::chrono::milliseconds timeout) const;
  // The error of the latest reload attempt, if it failed.
  utils::Status LastError() const;

  // What tests look at. `server` is a ProgID or CLSID as given to Open, on any host.
  // Start times of read-alls on connections to the server, oldest first (the latest 1000).
  std::vector<utils::TimePoint> ReadStarts(const std::string& server) const;
  // Subscription reports of the item on connections to the server (the first one included).
  std::uint64_t Reports(const std::string& server, const std::string& itemId) const;
  // The most connections that were closing at the same time.
  std::size_t PeakClosing() const;
  // Callers of IsConnected waiting on a server whose status hangs, now; and those whose wait
  // ran out its limit rather than ending with the close or the hang.
  std::size_t StatusWaiting() const;
  std::size_t StatusWaitsRunOut() const;
  // Open calls so far, whatever their outcome (counted as they begin).
  std::uint64_t OpensStarted() const;
  // Connections to the server not yet closed.
  std::size_t OpenConnections(const std::string& server) const;
  // The item's current VARIANT as a read would see it; empty when there is no such item.
  std::optional<Variant> ItemValue(const std::string& server, const std::string& itemId) const;

 private:
  SimAccess(std::string path, std::chrono::milliseconds poll, std::shared_ptr<utils::Clock> clock);
  void Watch(const std::stop_token& stop);

  const std::string path_;
  const std::chrono::milliseconds poll_;
  std::shared_ptr<World> world_;

  std::mutex reloadMu_;  // one reload at a time
  mutable std::mutex statusMu_;
  mutable std::condition_variable statusCv_;
  std::uint64_t reloads_ = 0;
  utils::Status lastError_;

  struct FileStamp {
    bool exists = false;
    std::filesystem::file_time_type mtime{};
    std::uintmax_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  static FileStamp StampOf(const std::string& path);
  FileStamp lastStamp_;

  std::mutex watchMu_;
  std::condition_variable_any watchCv_;
  std::jthread watcher_;  // last member: joined before the rest goes away
};

}  // namespace opcda::access::sim
