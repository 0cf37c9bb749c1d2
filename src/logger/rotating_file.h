// Size-rotating log file: appends records, moves the file aside before it would grow past
// the maximum, and prunes and gzips the moved files on one background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/handover.h"
#include "logger/record.h"
#include "utils/error.h"

namespace logger::detail {

struct RotationOptions {
  std::filesystem::path path;
  std::int64_t maxBytes = 100LL * 1024 * 1024;
  std::uint32_t maxBackups = 0;  // 0 keeps all
  std::int32_t maxAgeDays = 0;   // 0 keeps them regardless of age
};

// Megabytes of the configuration to bytes; 0 (or less) means 100.
std::int64_t RotationBytes(std::int64_t megabytes);

// base-2024-01-02T03-04-05.678.ext beside the file, from a UTC time.
std::filesystem::path RotatedName(const std::filesystem::path& path, SysClock::time_point t);

// Deletes moved-aside files beyond the newest maxBackups and older than maxAgeDays, then
// gzips the remaining uncompressed ones. `now` is the time ages are measured from.
void CleanRotated(const RotationOptions& opt, SysClock::time_point now);

// The background clean-up task of one rotating file: one thread, started on first use,
// joined on destruction or at process exit. Requests never block the caller on clean-up.
class Cleaner {
 public:
  explicit Cleaner(RotationOptions opt);
  ~Cleaner();
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  void Request();
  // Blocks until every request made so far has been served (or the cleaner stopped).
  void WaitIdle();
  void Stop();

 private:
  void Run();

  const RotationOptions opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class RotatingFile : public Output {
 public:
  explicit RotatingFile(RotationOptions opt);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file now; the error names the path and the system's reason.
  utils::Status Open();
  // Lost (not written) when larger than the maximum. When the file cannot be written (it
  // cannot be opened again after a rotation, or a write fails), one line saying why goes to
  // standard error and the records go there from then on.
  void Write(std::string_view record) override;
  void Flush() override;
  // Test hook: waits for the background clean-up requested so far.
  void WaitIdle() { cleaner_.WaitIdle(); }

 private:
  void WriteLocked(std::string_view record);
  bool OpenLocked();
  void CloseLocked();
  bool RotateLocked();
  void FallBackLocked(std::string_view record, const std::string& reason);

  const RotationOptions opt_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  int lastErrno_ = 0;                 // of the last failed open
  std::shared_ptr<Output> fallback_;  // standard error once the file failed
  SysClock::time_point lastRotation_{};
  Cleaner cleaner_;
  Handover handover_;  // last: its writes use the rest
};

std::shared_ptr<Output> NewFileOutput(RotationOptions opt);

}  // namespace logger::detail
