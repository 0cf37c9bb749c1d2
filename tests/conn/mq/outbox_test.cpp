// The outbox against a sink of the test's own: order, confirmation, restart from the disk
// store, the bound and a damaged store file. The brokers' side is in the integration suites.
#include "conn/mq/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "support/fake_mq.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "utils/clock.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::PollUntil;

constexpr auto kWait = 10s;

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("m" + std::to_string(i));
  return v;
}

class OutboxTest : public testing::Test {
 protected:
  void TearDown() override { box_.reset(); }

  mq::OutboxOptions Options(bool disk) {
    mq::OutboxOptions o;
    if (disk) o.storePath = dir_ / "store";
    o.name = "TEST";
    return o;
  }
  mq::Outbox& Open(const mq::OutboxOptions& o) {
    box_.reset();
    auto b = mq::Outbox::Open(o, sink_);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().Text());
    box_ = std::move(*b);
    sink_.outbox = box_.get();
    return *box_;
  }
  void AcceptAll(const std::vector<std::string>& payloads) {
    for (const auto& p : payloads) ASSERT_EQ(box_->Accept("t", "", p), std::nullopt);
  }
  std::string Log() const { return logs_.Text(); }

  testing_support::LogCapture logs_;
  testing_support::TempDir dir_{"od-outbox"};
  // On a fake clock: until the writer and the sender sleep again since the time last moved.
  static void Asleep(const utils::FakeClock& clock) {
    ASSERT_TRUE(clock.BlockUntilWaiting(2)) << "the outbox's threads do not go back to sleep";
  }
  void WaitConfirmed(std::uint64_t n) {
    ASSERT_TRUE(PollUntil([&] { return box_->Stats().confirmed >= n; }, kWait, 0ms))
        << "not confirmed: " << n;
  }

  testing_support::FakeSink sink_;
  std::unique_ptr<mq::Outbox> box_;
};

// Order after an interruption: what was in flight goes again first, in order, then the rest.
// A lost connection takes back everything in flight; a refusal (a nack of the second message)
// too, after a pause. The first message's confirmation arrives late, after the interruption,
// and still counts: it is not sent twice.
TEST_F(OutboxTest, InterruptionResendsWhatWasInFlightInOrder) {
  enum class Interruption { LostConnection, Refusal };
  struct Case {
    const char* name;
    bool disk;
    Interruption what;
    std::size_t window;
    int messages;
  };
  const Case cases[] = {
      {"lost connection, memory", false, Interruption::LostConnection, 5, 20},
      {"lost connection, disk", true, Interruption::LostConnection, 5, 20},
      {"refusal, memory", false, Interruption::Refusal, 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "store");
    sink_.Clear();
    sink_.autoConfirm = false;
    auto o = Options(c.disk);
    o.window = c.window;
    auto& box = Open(o);
    AcceptAll(Numbered(0, c.messages));
    box.Resume();
    ASSERT_TRUE(sink_.WaitSent(c.window));
    const auto seqs = sink_.Seqs();
    // The window is full: nothing more is handed over until an answer comes.
    sink_.Clear();
    sink_.autoConfirm = true;
    if (c.what == Interruption::LostConnection) {
      box.Pause();
      box.Confirm(seqs[0]);  // late answer of the old connection
      box.Resume();
    } else {
      box.Fail(seqs[1]);
      box.Confirm(seqs[0]);
    }
    ASSERT_TRUE(box.WaitEmpty(kWait));
    sink_.autoConfirm = false;
    EXPECT_EQ(sink_.Sent(), Numbered(1, c.messages));
    auto s = box.Stats();
    EXPECT_EQ(s.accepted, static_cast<std::uint64_t>(c.messages));
    EXPECT_EQ(s.confirmed, static_cast<std::uint64_t>(c.messages));
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_GE(s.resent, c.window - 1);
  }
}

// The broker's refusal of one message (a nack) sets that message aside at once: it is dropped
// with a line naming its topic and the reason, and counted; the others in flight are neither
// taken back nor held, and nothing is sent twice.
TEST_F(OutboxTest, RefusedMessageIsSetAsideAndHoldsNothingUp) {
  auto o = Options(true);
  o.window = 4;
  auto& box = Open(o);
  ASSERT_EQ(box.Accept("data/p/t/bad", "", "refused"), std::nullopt);
  AcceptAll(Numbered(0, 3));
  box.Resume();
  ASSERT_TRUE(sink_.WaitSent(4));
  const auto seqs = sink_.Seqs();
  sink_.autoConfirm = true;
  box.Refuse(seqs[0], "basic.nack");
  for (std::size_t i = 1; i < seqs.size(); ++i) box.Confirm(seqs[i]);
  AcceptAll(Numbered(3, 6));
  ASSERT_TRUE(box.WaitEmpty(kWait));
  auto sent = sink_.Sent();
  EXPECT_EQ(sent, (std::vector<std::string>{"refused", "m0", "m1", "m2", "m3", "m4", "m5"}));
  auto s = box.Stats();
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.confirmed, 6u);
  EXPECT_EQ(s.resent, 0u);
  EXPECT_THAT(Log(),
              HasSubstr("message to data/p/t/bad dropped: the broker refused it: basic.nack"));
}

// A second outbox on one store folder is refused, naming the folder and the holder's pid: two
// would overwrite each other's rows. Once the first is gone the store opens again.
TEST_F(OutboxTest, StoreHeldByAnotherOutboxIsRefused) {
  auto o = Options(true);
  Open(o);
  testing_support::FakeSink other;
  auto second = mq::Outbox::Open(o, other);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(),
            fmt::format("the outbox store {} is in use by another driver (pid {}): two drivers on "
                        "one store would overwrite each other's messages; give each its own "
                        "mq.store.path",
                        o.storePath.string(), ::getpid()));
  box_.reset();
  auto third = mq::Outbox::Open(o, other);
  EXPECT_TRUE(third.ok());
}

// The store's folder deleted while running is noticed at the next commit: the rows of the
// deleted file go into a new one at the same path, which holds everything from then on (a
// crash loses nothing), and everything is delivered in order.
TEST_F(OutboxTest, StoreDeletedWhileRunningIsStoredAgainAtItsPath) {
  auto o = Options(true);
  auto& box = Open(o);
  AcceptAll(Numbered(0, 40));
  ASSERT_TRUE(box.Flush(kWait));
  std::filesystem::remove_all(o.storePath);
  AcceptAll(Numbered(40, 45));
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_THAT(Log(), HasSubstr(fmt::format("outbox store {} was deleted while running: storing "
                                           "again in a new file at that path (40 messages "
                                           "carried over)",
                                           (o.storePath / "outbox.db").string())));
  // What a crash now would leave: the new file, read by a connection of its own.
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((o.storePath / "outbox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 45);
  sqlite3_finalize(st);
  sqlite3_close(db);
  sink_.autoConfirm = true;
  box.Resume();
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(sink_.Sent(), Numbered(0, 45));
}

TEST_F(OutboxTest, ClientThatCanNeverSendDropsTheMessageAndGoesOn) {
  auto& box = Open(Options(false));
  sink_.answer = mq::Sink::Result::Refused;
  AcceptAll({"bad"});
  box.Resume();
  PollUntil([&] { return box.Stats().dropped != 0; }, 5s, 5ms);
  EXPECT_EQ(box.Stats().dropped, 1u);
  sink_.answer = mq::Sink::Result::Handed;
  sink_.autoConfirm = true;
  AcceptAll({"good"});
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(sink_.Sent(), std::vector<std::string>{"good"});
}

// The disk store: what was accepted and not confirmed is sent after a restart, in order,
// numbering goes on, and what was confirmed is not sent again. A small memory window makes the
// outbox read most of it back from disk.
TEST_F(OutboxTest, RestartSendsWhatWasNotConfirmedAndNothingElse) {
  auto o = Options(true);
  o.memoryMessages = 16;
  o.window = 4;
  {
    auto& box = Open(o);
    AcceptAll(Numbered(0, 300));
    box.Resume();
    ASSERT_TRUE(sink_.WaitSent(4));
    for (auto seq : sink_.Seqs()) box.Confirm(seq);  // m0..m3 confirmed
    ASSERT_TRUE(sink_.WaitSent(8));
    box.Stop();
    EXPECT_EQ(box.Stats().diskMessages, 296u);
  }
  sink_.Clear();
  sink_.autoConfirm = true;
  auto& box = Open(o);
  EXPECT_EQ(box.Stats().messages, 296u);
  AcceptAll(Numbered(300, 310));
  box.Resume();
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(sink_.Sent(), Numbered(4, 310));
  auto seqs = sink_.Seqs();
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(seqs.back(), 310u);
  EXPECT_THAT(Log(), HasSubstr("TEST outbox: 296 messages"));
  EXPECT_EQ(box.Stats().diskMessages, 0u);
}

// The bound: each policy, in memory and on disk. Payloads of 1000 bytes, room for about 10.
TEST_F(OutboxTest, FullOutboxDropsByPolicyCountsAndLogsOncePerEpisode) {
  struct Case {
    bool disk;
    mq::WhenFull when;
    std::vector<std::string> kept;
  };
  const std::string pad(998, 'x');
  auto payloads = [&](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(fmt::format("{:02}", i) + pad);
    return v;
  };
  auto numbers = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(fmt::format("{:02}", i));
    return v;
  };
  const Case cases[] = {
      {false, mq::WhenFull::DropOldest, numbers(30, 40)},
      {true, mq::WhenFull::DropOldest, numbers(30, 40)},
      {false, mq::WhenFull::DropNewest, numbers(0, 10)},
      {true, mq::WhenFull::DropNewest, numbers(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("disk {} oldest {}", c.disk, c.when == mq::WhenFull::DropOldest));
    std::filesystem::remove_all(dir_ / "store");
    sink_.Clear();
    sink_.autoConfirm = false;
    auto o = Options(c.disk);
    o.maxBytes = 10 * 1001;
    // On disk most of it waits outside memory; in memory the bytes bound comes first.
    o.memoryMessages = c.disk ? 4 : 100;
    o.whenFull = c.when;
    auto& box = Open(o);
    for (const auto& p : payloads(0, 40)) {
      auto err = box.Accept("t", "", p);
      if (c.when == mq::WhenFull::DropOldest) {
        EXPECT_EQ(err, std::nullopt);
      }
    }
    // Let the writer trim, then send what is left.
    PollUntil([&] { return box.Stats().dropped >= 30; }, 5s, 5ms);
    sink_.autoConfirm = true;
    box.Resume();
    ASSERT_TRUE(box.WaitEmpty(kWait));
    std::vector<std::string> numbers;
    for (const auto& p : sink_.Sent()) numbers.push_back(p.substr(0, 2));
    EXPECT_EQ(numbers, c.kept);
    EXPECT_EQ(box.Stats().dropped, 30u);
  }
  const auto log = Log();
  // One line per episode, not one per message, and the end of each episode.
  std::size_t full = 0;
  for (auto at = log.find("TEST outbox full"); at != std::string::npos;
       at = log.find("TEST outbox full", at + 1)) {
    ++full;
  }
  EXPECT_EQ(full, 4u);
  EXPECT_THAT(log, HasSubstr("TEST outbox has room again: 30 messages were dropped"));
}

TEST_F(OutboxTest, DamagedStoreFileIsSetAsideAndAFreshOneUsed) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"truncated header", std::string("SQLite format 3\0", 16) + std::string(100, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box_.reset();
    std::filesystem::remove_all(dir_ / "store");
    std::filesystem::create_directories(dir_ / "store");
    std::ofstream(dir_ / "store" / "outbox.db", std::ios::binary) << c.content;
    sink_.Clear();
    sink_.autoConfirm = true;
    auto& box = Open(Options(true));
    AcceptAll({"after"});
    box.Resume();
    ASSERT_TRUE(box.WaitEmpty(kWait));
    EXPECT_EQ(sink_.Sent(), std::vector<std::string>{"after"});
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "store")) {
      aside += e.path().filename().string().starts_with("outbox.db.damaged-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1);
  }
  EXPECT_THAT(Log(), HasSubstr("is damaged"));
  EXPECT_THAT(Log(), HasSubstr("continuing with an empty store"));
}

// A store of the test's own beside the outbox's: counts rows and tells whether anything was
// committed since it last looked.
class StoreWatch {
 public:
  explicit StoreWatch(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.string().c_str(), &db_), SQLITE_OK);
    Changed();
  }
  ~StoreWatch() { sqlite3_close(db_); }
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  int Rows() { return Int("SELECT count(*) FROM outbox"); }
  // True when another connection committed since the last call.
  bool Changed() {
    const auto v = Int("PRAGMA data_version");
    const bool changed = v != version_;
    version_ = v;
    return changed;
  }
  void Exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  int Int(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  sqlite3* db_ = nullptr;
  int version_ = -1;
};

// Publishing does not wait for the disk: with the store's write lock held elsewhere (a stalled
// disk) Accept still takes the message; Flush reports it unstored until the lock goes, then
// stored, and a second connection (another process after a crash) finds it in the file.
TEST_F(OutboxTest, AcceptDoesNotWaitForTheDiskAndFlushWaitsForTheCommit) {
  auto& box = Open(Options(true));
  EXPECT_TRUE(box.Flush(0ms)) << "nothing accepted yet";
  StoreWatch other(dir_ / "store" / "outbox.db");
  ASSERT_NO_FATAL_FAILURE(other.Exec("BEGIN IMMEDIATE"));
  AcceptAll(Numbered(0, 3));
  EXPECT_EQ(box.Stats().messages, 3u);
  EXPECT_FALSE(box.Flush(100ms)) << "stored while the disk was held";
  ASSERT_NO_FATAL_FAILURE(other.Exec("COMMIT"));
  EXPECT_TRUE(box.Flush(kWait));
  EXPECT_EQ(other.Rows(), 3);
}

// With the broker keeping up, a message confirmed before its commit is due (2 ms after it came)
// never reaches the disk; one still unconfirmed then is in the store, and leaves it once
// confirmed. The time moves only when the test says.
TEST_F(OutboxTest, OnlyWhatIsNotConfirmedInTimeIsStored) {
  auto clock = std::make_shared<utils::FakeClock>();
  auto o = Options(true);
  o.commitAfter = 2ms;
  o.clock = clock;
  auto& box = Open(o);
  StoreWatch store(dir_ / "store" / "outbox.db");
  box.Resume();

  ASSERT_EQ(box.Accept("t", "", "quick"), std::nullopt);
  ASSERT_TRUE(sink_.WaitSent(1));
  Asleep(*clock);
  clock->Advance(1ms);
  box.Confirm(sink_.Seqs()[0]);
  WaitConfirmed(1);
  Asleep(*clock);
  clock->Advance(1ms);  // its commit would be due now
  Asleep(*clock);
  EXPECT_FALSE(store.Changed()) << "written though confirmed in time";
  EXPECT_EQ(box.Stats().diskMessages, 0u);

  // Handed over and not confirmed: in the store once the commit is due.
  sink_.Clear();
  ASSERT_EQ(box.Accept("t", "", "late"), std::nullopt);
  ASSERT_TRUE(sink_.WaitSent(1));
  Asleep(*clock);
  clock->Advance(2ms);
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_EQ(store.Rows(), 1);
  EXPECT_EQ(box.Stats().diskMessages, 1u);
  box.Confirm(sink_.Seqs()[0]);
  WaitConfirmed(2);
  Asleep(*clock);
  clock->Advance(50ms);  // removals wait for a batch or this long
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(store.Rows(), 0);
}

// A burst the broker confirms within the commit wait never reaches the disk, however many come
// at once; what it leaves unconfirmed is committed once the wait is over, not before.
TEST_F(OutboxTest, ABurstConfirmedWithinTheCommitWaitIsNotStored) {
  auto clock = std::make_shared<utils::FakeClock>();
  auto o = Options(true);
  o.commitAfter = 2s;
  o.clock = clock;
  auto& box = Open(o);
  StoreWatch store(dir_ / "store" / "outbox.db");
  sink_.autoConfirm = true;
  box.Resume();
  AcceptAll(Numbered(0, 1000));
  ASSERT_TRUE(box.WaitEmpty(kWait));
  Asleep(*clock);
  clock->Advance(2s);
  Asleep(*clock);
  EXPECT_FALSE(store.Changed()) << "a confirmed burst was written";
  EXPECT_EQ(sink_.Sent(), Numbered(0, 1000));

  sink_.autoConfirm = false;
  sink_.Clear();
  ASSERT_EQ(box.Accept("t", "", "late"), std::nullopt);
  ASSERT_TRUE(sink_.WaitSent(1));
  Asleep(*clock);
  clock->Advance(2s - 1ms);
  Asleep(*clock);
  EXPECT_EQ(store.Rows(), 0) << "committed before its wait was over";
  clock->Advance(1ms);
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_EQ(store.Rows(), 1);
  box.Confirm(sink_.Seqs()[0]);
  WaitConfirmed(1001);
  Asleep(*clock);
  clock->Advance(50ms);
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(store.Rows(), 0);
}

// The commit writes what is unconfirmed when the wait runs out, not the whole burst: of a burst
// larger than half the memory bound the broker confirms all but a few within the wait; only
// those reach the disk, and Flush does not wait for the confirmed ones' commit. Without a
// connection nothing waits for a confirmation: the store gets it within the gathering delay.
TEST_F(OutboxTest, OnlyTheUnconfirmedPartOfABurstIsStored) {
  auto o = Options(true);
  o.commitAfter = 300ms;
  o.memoryMessages = 1000;
  auto& box = Open(o);
  StoreWatch store(dir_ / "store" / "outbox.db");
  sink_.autoConfirm = true;
  sink_.withhold = {"m3", "m400", "m799"};
  box.Resume();
  AcceptAll(Numbered(0, 800));
  ASSERT_TRUE(sink_.WaitSent(800));
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_EQ(store.Rows(), 3);
  EXPECT_EQ(box.Stats().diskMessages, 3u);
  for (auto seq : sink_.Seqs()) box.Confirm(seq);
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_EQ(store.Rows(), 0);
  sink_.withhold.clear();

  // Everything confirmed in time: Flush answers before the wait is over, nothing written.
  store.Changed();
  AcceptAll(Numbered(800, 1600));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms) << "Flush waited for the commit wait";
  ASSERT_TRUE(box.WaitEmpty(kWait));
  EXPECT_FALSE(store.Changed()) << "a confirmed burst was written";

  sink_.autoConfirm = false;
  box.Pause();
  AcceptAll(Numbered(1600, 1603));
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(box.Flush(kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 250ms) << "stored only after the commit wait";
  EXPECT_EQ(store.Rows(), 3);
}

// A commit that fails while its messages are already out: they stay sendable, the confirmation
// of one of them meanwhile deletes no row that was never written, and the store holds exactly
// the rest once it works again.
TEST_F(OutboxTest, FailedCommitOfMessagesInFlightKeepsTheCountsExact) {
  auto& box = Open(Options(true));
  StoreWatch store(dir_ / "store" / "outbox.db");
  store.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no room'); END");
  box.Resume();
  AcceptAll(Numbered(0, 3));
  ASSERT_TRUE(sink_.WaitSent(3));
  EXPECT_FALSE(box.Flush(kWait)) << "stored despite the failing store";
  EXPECT_THAT(Log(), HasSubstr("messages wait in memory until the store works again"));
  box.Confirm(sink_.Seqs()[1]);
  store.Exec("DROP TRIGGER refuse");
  // Flush answers at once while the store is failing; the next try comes after a pause.
  PollUntil([&] { return box.Flush(kWait); }, kWait, 10ms);
  ASSERT_TRUE(box.Flush(0ms));
  EXPECT_THAT(Log(), HasSubstr("TEST outbox: the store works again"));
  EXPECT_EQ(store.Rows(), 2);
  auto s = box.Stats();
  EXPECT_EQ(s.diskMessages, 2u);
  EXPECT_EQ(s.messages, 2u);
  box.Confirm(sink_.Seqs()[0]);
  box.Confirm(sink_.Seqs()[2]);
  ASSERT_TRUE(box.WaitEmpty(kWait)) << "disk count off: " << box.Stats().diskMessages;
  EXPECT_EQ(store.Rows(), 0);
  EXPECT_EQ(box.Stats().diskBytes, 0u);
}

// A long outage grows the file; once everything is confirmed the space goes back.
TEST_F(OutboxTest, EmptiedStoreGivesItsSpaceBack) {
  auto& box = Open(Options(true));
  AcceptAll(std::vector<std::string>(1000, std::string(8192, 'x')));
  ASSERT_TRUE(box.Flush(kWait));
  const auto file = dir_ / "store" / "outbox.db";
  sink_.autoConfirm = true;
  box.Resume();
  ASSERT_TRUE(box.WaitEmpty(kWait));
  box.Stop();
  EXPECT_LT(std::filesystem::file_size(file), 256u * 1024);
}

TEST_F(OutboxTest, AcceptAfterStopFails) {
  auto& box = Open(Options(false));
  box.Stop();
  auto err = box.Accept("t", "", "late");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "TEST outbox closed");
}

}  // namespace
