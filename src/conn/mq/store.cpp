#include "conn/mq/store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

#include "logger/logger.h"
#include "utils/clock.h"

namespace mq {
namespace {

const char* const kFileName = "outbox.db";
const char* const kLockName = "outbox.lock";
// Free space below which the write-ahead log is kept short, and above which it is long again.
constexpr std::uintmax_t kLowSpace = 64ull << 20;
constexpr std::uintmax_t kRoomyAgain = 2 * kLowSpace;
constexpr std::int64_t kSpaceCheckEveryMs = 1000;
const char* const kShortLog = "PRAGMA wal_autocheckpoint=64; PRAGMA journal_size_limit=0;";
const char* const kLongLog = "PRAGMA wal_autocheckpoint=4000; PRAGMA journal_size_limit=67108864;";

// The disk's free space is a real-time matter, whatever clock the outbox runs on.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             utils::SteadyClock()->Now().time_since_epoch())
      .count();
}

// No auto_vacuum: its page bookkeeping cost a third of the CPU per message; an emptied store
// is vacuumed whole instead (Shrink), which is cheap then.
const char* const kSchema =
    "PRAGMA auto_vacuum=NONE;"
    "PRAGMA journal_mode=WAL;"
    // In WAL mode NORMAL survives a crash of the process; a power loss may lose the
    // transactions since the last checkpoint.
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA journal_size_limit=67108864;"
    // Rows live for well under a second: with a longer log most pages are written and freed
    // again before a checkpoint copies them (16 MB of log at most between checkpoints).
    "PRAGMA wal_autocheckpoint=4000;"
    "CREATE TABLE IF NOT EXISTS outbox("
    " seq INTEGER PRIMARY KEY, accepted INTEGER NOT NULL, topic TEXT NOT NULL,"
    " exchange TEXT NOT NULL, payload BLOB NOT NULL);";

// Reads every row, so a damaged page shows now rather than halfway through a delivery.
const char* const kSummary =
    "SELECT count(*), coalesce(sum(length(topic)+length(exchange)+length(payload)),0),"
    " coalesce(min(seq),0), coalesce(max(seq),0), coalesce(min(accepted),0) FROM outbox";

// UTC time without colons, so it can be part of a file name on any platform.
std::string Stamp() { return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr))); }

// The blob pointer is fetched before the byte count, the order SQLite advises, since fetching may
// convert the value. SQLite gives a null pointer for a zero-length blob, hence the check. The
// explicit length keeps zero bytes inside a payload.
std::string Column(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the string must stay alive
// and unchanged until the statement has been stepped. Commit meets this by binding from its own
// arguments and stepping at once.
void Bind(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_blob(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

void BindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

struct Opened {
  sqlite3* db = nullptr;
  DiskStore::Summary summary;
};

// On success the caller owns the returned handle; on failure it is already closed.
utils::Result<Opened> TryOpen(const std::filesystem::path& file) {
  Opened o;
  int rc =
      sqlite3_open_v2(file.string().c_str(), &o.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must still be closed. The
  // text is copied first because it belongs to that handle.
  auto fail = [&o](int code) {
    std::string text = o.db != nullptr ? sqlite3_errmsg(o.db) : sqlite3_errstr(code);
    sqlite3_close(o.db);
    return utils::Error(text);
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_busy_timeout(o.db, 5000);
  if ((rc = sqlite3_exec(o.db, kSchema, nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(rc);
  sqlite3_stmt* st = nullptr;
  if ((rc = sqlite3_prepare_v2(o.db, kSummary, -1, &st, nullptr)) != SQLITE_OK) return fail(rc);
  rc = sqlite3_step(st);
  // An aggregate without GROUP BY yields exactly one row even for an empty table, where coalesce
  // turns the missing values into 0. Any other result is therefore a read error.
  if (rc == SQLITE_ROW) {
    o.summary.messages = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    o.summary.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
    o.summary.firstSeq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
    o.summary.lastSeq = static_cast<std::uint64_t>(sqlite3_column_int64(st, 3));
    o.summary.oldestMs = sqlite3_column_int64(st, 4);
  }
  // Finalized before a possible fail, because sqlite3_close refuses to close a connection that
  // still has a statement.
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(rc);
  return o;
}

// Damage, as opposed to a store we may not touch (permissions, a full disk, a lock).
bool Damaged(const utils::Error& err) {
  // Only the message text survives in the error, so this matches SQLite's wording, such as
  // "database disk image is malformed" or "file is not a database". A miss just makes Open return
  // the error and leave the file in place.
  const std::string& t = err.Text();
  return t.find("malformed") != std::string::npos ||
         t.find("not a database") != std::string::npos || t.find("corrupt") != std::string::npos;
}

}  // namespace

DiskStore::DiskStore(std::filesystem::path file, sqlite3* db) : file_(std::move(file)), db_(db) {}

DiskStore::~DiskStore() {
  for (sqlite3_stmt* st : {insert_, remove_, load_, sizes_}) sqlite3_finalize(st);
  // The last connection to close checkpoints the WAL into the database and removes it.
  sqlite3_close(db_);
  lock_.reset();  // after the database: the lock guards it to the end
}

void DiskStore::swap(DiskStore& other) {
  std::swap(file_, other.file_);
  std::swap(lock_, other.lock_);
  std::swap(db_, other.db_);
  std::swap(insert_, other.insert_);
  std::swap(remove_, other.remove_);
  std::swap(load_, other.load_);
  std::swap(sizes_, other.sizes_);
}

utils::Status DiskStore::renew() {
  const auto folder = file_.parent_path();
  // The lock file may have outlived the store's file: this process's lock is taken anew.
  lock_.reset();
  // The deleted file stays readable through the open connection: its rows are carried over.
  auto fresh = Open(folder);
  if (!fresh) {
    if (auto again = platform::FileLock::Acquire(folder / kLockName, nullptr)) {
      lock_ = std::move(*again);
    }
    return fresh.error();
  }
  std::uint64_t after = 0, carried = 0;
  while (true) {
    auto rows = Load(after, 512);
    if (!rows) return rows.error();
    if (rows->empty()) break;
    after = rows->back().seq;
    carried += rows->size();
    if (auto err = (*fresh)->Commit(*rows, {})) return err;
  }
  logger::Errorf(
      "outbox store {} was deleted while running: storing again in a new file at that path "
      "({} messages carried over)",
      file_.string(), carried);
  swap(**fresh);
  return {};  // the old store closes with fresh
}

utils::Result<std::unique_ptr<DiskStore>> DiskStore::Open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return utils::Error(
        fmt::format("cannot create the outbox store folder {}: {}", folder.string(), ec.message()));
  }
  platform::FileLock::Held held;
  auto lock = platform::FileLock::Acquire(folder / kLockName, &held);
  if (!lock) {
    if (held.pid || lock.error().Text().find("is locked") != std::string::npos) {
      return utils::Error(fmt::format(
          "the outbox store {} is in use by another driver{}: two drivers on one store would "
          "overwrite each other's messages; give each its own mq.store.path",
          folder.string(), held.pid ? fmt::format(" (pid {})", *held.pid) : std::string()));
    }
    return utils::Error(
        fmt::format("cannot lock the outbox store {}: {}", folder.string(), lock.error().Text()));
  }
  const auto file = folder / kFileName;
  auto opened = TryOpen(file);
  if (!opened && Damaged(opened.error())) {
    auto aside = file;
    aside += ".damaged-" + Stamp();
    std::filesystem::rename(file, aside, ec);
    for (const char* extra : {"-wal", "-shm"}) {
      auto f = file;
      f += extra;
      auto g = aside;
      g += extra;
      std::error_code ignored;
      std::filesystem::rename(f, g, ignored);
    }
    if (ec) {
      return utils::Error(fmt::format("outbox store {} is damaged ({}) and cannot be set aside: {}",
                                      file.string(), opened.error().Text(), ec.message()));
    }
    logger::Errorf(
        "outbox store {} is damaged ({}): set aside as {}; continuing with an empty store",
        file.string(), opened.error().Text(), aside.string());
    opened = TryOpen(file);
  }
  if (!opened) {
    return utils::Error(
        fmt::format("cannot open the outbox store {}: {}", file.string(), opened.error().Text()));
  }
  std::unique_ptr<DiskStore> s(new DiskStore(file, opened->db));
  s->lock_ = std::move(*lock);
  s->atOpen_ = opened->summary;
  if (auto err = s->prepare()) return *err;
  return s;
}

// Reads the connection's latest error, so it must run before any other SQLite call on db_.
utils::Error DiskStore::fail(const char* what) const {
  return utils::Error(
      fmt::format("outbox store {}: {}: {}", file_.string(), what, sqlite3_errmsg(db_)));
}

utils::Status DiskStore::prepare() {
  struct {
    sqlite3_stmt** st;
    const char* sql;
  } const all[] = {
      {&insert_,
       "INSERT OR REPLACE INTO outbox(seq,accepted,topic,exchange,payload) VALUES(?,?,?,?,?)"},
      {&remove_, "DELETE FROM outbox WHERE seq=?"},
      {&load_,
       "SELECT seq,accepted,topic,exchange,payload FROM outbox WHERE seq>? ORDER BY seq LIMIT ?"},
      {&sizes_,
       "SELECT seq,length(topic)+length(exchange)+length(payload) FROM outbox WHERE seq>?"
       " ORDER BY seq LIMIT ?"},
  };
  for (const auto& s : all) {
    if (sqlite3_prepare_v2(db_, s.sql, -1, s.st, nullptr) != SQLITE_OK) return fail("prepare");
  }
  return {};
}

utils::Status DiskStore::Commit(const std::vector<Envelope>& add,
                                const std::vector<std::uint64_t>& remove) {
  if (add.empty() && remove.empty()) return {};
  // Rows written to a deleted file would be lost with the process.
  std::error_code ec;
  if (!lock_ || !lock_->StillThere() || !std::filesystem::exists(file_, ec)) {
    if (auto err = renew()) return err;
  }
  checkSpace(false);
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto err = fail("begin");
    checkSpace(true);
    return err;
  }
  auto rollback = [this](const char* what) {
    auto err = fail(what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    checkSpace(true);
    return err;
  };
  for (const auto& m : add) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.seq));
    sqlite3_bind_int64(insert_, 2, m.acceptedMs);
    BindText(insert_, 3, m.topic);
    BindText(insert_, 4, m.exchange);
    Bind(insert_, 5, m.payload);
    if (sqlite3_step(insert_) != SQLITE_DONE) return rollback("insert");
  }
  for (auto seq : remove) {
    sqlite3_reset(remove_);
    sqlite3_bind_int64(remove_, 1, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(remove_) != SQLITE_DONE) return rollback("delete");
  }
  sqlite3_reset(insert_);
  sqlite3_reset(remove_);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return rollback("commit");
  }
  return {};
}

// Returns up to limit rows with a seq above after, so passing the last seq received fetches the
// next page. With rows 3, 5 and 9, Load(0, 2) gives 3 and 5, Load(5, 2) gives 9, and Load(9, 2)
// gives an empty vector.
utils::Result<std::vector<Envelope>> DiskStore::Load(std::uint64_t after, std::size_t limit) {
  std::vector<Envelope> out;
  sqlite3_reset(load_);
  sqlite3_bind_int64(load_, 1, static_cast<sqlite3_int64>(after));
  sqlite3_bind_int64(load_, 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(load_)) == SQLITE_ROW) {
    Envelope m;
    m.seq = static_cast<std::uint64_t>(sqlite3_column_int64(load_, 0));
    m.acceptedMs = sqlite3_column_int64(load_, 1);
    m.topic = Column(load_, 2);
    m.exchange = Column(load_, 3);
    m.payload = Column(load_, 4);
    out.push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return fail("read");
  sqlite3_reset(load_);
  return out;
}

// Pages like Load but returns pairs of seq and size, without copying any payload out. An ASCII
// topic of 4, an exchange of 2 and a payload of 100 count as 106.
utils::Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> DiskStore::Sizes(
    std::uint64_t after, std::size_t limit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  sqlite3_reset(sizes_);
  sqlite3_bind_int64(sizes_, 1, static_cast<sqlite3_int64>(after));
  sqlite3_bind_int64(sizes_, 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(sizes_)) == SQLITE_ROW) {
    out.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(sizes_, 0)),
                     static_cast<std::uint64_t>(sqlite3_column_int64(sizes_, 1)));
  }
  if (rc != SQLITE_DONE) return fail("read");
  sqlite3_reset(sizes_);
  return out;
}

void DiskStore::checkSpace(bool failed) {
  const std::int64_t now = SteadyMs();
  if (!failed && now - spaceCheckedMs_ < kSpaceCheckEveryMs) return;
  spaceCheckedMs_ = now;
  std::error_code ec;
  const auto space = std::filesystem::space(file_.parent_path(), ec);
  const bool low = failed || (!ec && space.available < kLowSpace) ||
                   (lowSpace_ && !ec && space.available < kRoomyAgain);
  if (low != lowSpace_) {
    lowSpace_ = low;
    sqlite3_exec(db_, low ? kShortLog : kLongLog, nullptr, nullptr, nullptr);
  }
  // Gives the log's space back now: a failed write may have left it long.
  if (failed) sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
}

// Best effort: no error is reported. VACUUM cannot run inside a transaction. In WAL mode its
// result goes to the log first, so the truncating checkpoint is what moves it into the database
// file and empties the log.
void DiskStore::Shrink() {
  // No free page and nothing to convert: the VACUUM would rewrite the file and sync it twice
  // (which a stop waits for) to give nothing back.
  if (pragmaInt("freelist_count") == 0 && pragmaInt("auto_vacuum") == 0) return;
  // Setting auto_vacuum before the VACUUM also converts a store made with it earlier.
  sqlite3_exec(db_, "PRAGMA auto_vacuum=NONE; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr,
               nullptr, nullptr);
}

std::int64_t DiskStore::pragmaInt(const char* name) {
  const std::string sql = std::string("PRAGMA ") + name;
  sqlite3_stmt* st = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    value = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return value;
}

}  // namespace mq
