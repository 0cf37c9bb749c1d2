// The outbox's disk store: one SQLite database in WAL mode holding the messages not yet
// confirmed, keyed by their sequence number. Not thread-safe: the outbox's thread owns it.
// The folder is locked by its process (outbox.lock): two drivers on one store would overwrite
// each other's rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conn/mq/envelope.h"
#include "platform/file_lock.h"
#include "utils/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mq {

class DiskStore {
 public:
  struct Summary {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t firstSeq = 0;  // 0 when empty
    std::uint64_t lastSeq = 0;
    std::int64_t oldestMs = 0;
  };

  // Locks the folder, then opens (or creates) folder/outbox.db. A store another process holds
  // is an error naming the folder and the holder's pid. A file that is not a readable store is
  // renamed to outbox.db.damaged-<time> with an error in the log, and a fresh store takes its
  // place.
  static utils::Result<std::unique_ptr<DiskStore>> Open(const std::filesystem::path& folder);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  const Summary& AtOpen() const { return atOpen_; }
  const std::filesystem::path& File() const { return file_; }

  // Adds and removes in one transaction. A store whose file (or folder) was deleted meanwhile is
  // noticed here first: its rows go into a new store at the same path, which is used from then
  // on.
  utils::Status Commit(const std::vector<Envelope>& add, const std::vector<std::uint64_t>& remove);
  // Up to limit messages with seq > after, in order.
  utils::Result<std::vector<Envelope>> Load(std::uint64_t after, std::size_t limit);
  // Seq and size of up to limit messages with seq > after, in order (for dropping the oldest).
  utils::Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> Sizes(std::uint64_t after,
                                                                            std::size_t limit);
  // Gives the pages of an emptied store back to the file system (a VACUUM: cheap only when
  // the store is empty or nearly). Nothing when no page is free.
  void Shrink();

 private:
  DiskStore(std::filesystem::path file, sqlite3* db);
  utils::Status prepare();
  // Replaces a store whose file is gone by a new one at the same path, with every row.
  utils::Status renew();
  // On a disk with little room left (or after a failed write) the write-ahead log is kept
  // short and truncated, so that it cannot fill the disk again; on a roomy one it is long,
  // which saves writes.
  void checkSpace(bool failed);
  void swap(DiskStore& other);
  utils::Error fail(const char* what) const;
  // The value of a pragma that reads as one number; -1 when it cannot be read.
  std::int64_t pragmaInt(const char* name);

  std::filesystem::path file_;
  std::unique_ptr<platform::FileLock> lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  sqlite3_stmt* sizes_ = nullptr;
  Summary atOpen_;
  bool lowSpace_ = false;
  std::int64_t spaceCheckedMs_ = 0;  // steady clock
};

}  // namespace mq
