// The outbox in front of a broker client: every accepted message is kept until the broker
// confirms it, and handed to the client in the order accepted. Accept waits for neither the
// network nor the disk. Two threads: the writer takes accepted messages, keeps the bound and
// writes the store (when one is configured); the sender hands messages to the client and has
// them removed once confirmed.
//
// With a store, a message taken while memory has room and nothing older waits on disk only is
// sendable at once; the store gets it only if it is still held when its commit is due
// (OutboxOptions::commitAfter after it came; without a connection as soon as it has gathered),
// so a message the broker confirms within that time never touches the disk, and a commit writes
// only what is unconfirmed then. Messages taken while older ones wait
// on disk only, or memory is full, go to the disk first and are read back in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/config.h"
#include "conn/mq/envelope.h"
#include "conn/mq/mq.h"
#include "conn/mq/store.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace mq {

// The client side of the outbox.
class Sink {
 public:
  virtual ~Sink() = default;
  enum class Result {
    Handed,   // the broker's answer comes back through Outbox::Confirm or Outbox::Fail
    Later,    // not handed over (no connection, a full queue): offered again shortly
    Refused,  // the client can never send it (logged by the client): dropped
  };
  // Hands m to the network without waiting for the broker.
  virtual Result Send(const Envelope& m) = 0;
};

enum class WhenFull { DropOldest, DropNewest };

struct OutboxOptions {
  // Folder of the disk store; empty keeps everything in memory.
  std::filesystem::path storePath;
  // Bound of everything held, in bytes of topic and payload.
  std::uint64_t maxBytes = 1024ull << 20;
  // Messages held in memory: with a disk store the rest waits on disk, and Accept slows down
  // when more than this wait for the disk; without one it is a bound like maxBytes.
  std::size_t memoryMessages = 10000;
  WhenFull whenFull = WhenFull::DropOldest;
  // Messages handed to the client and not yet confirmed, at most.
  std::size_t window = 1000;
  // A message sendable at once (memory has room, nothing older waits on disk only) is committed
  // to the store only if the broker has not confirmed it this long after it came: the crash
  // window while connected. Longer saves the disk the writes of what the broker confirms
  // meanwhile.
  std::chrono::milliseconds commitAfter{kDefaultStoreCommitAfterMs};
  // The log prefix ("MQTT", "AMQP").
  std::string name = "outbox";
  // Time of the commit wait, the pauses and the removal batches (null: the steady clock).
  std::shared_ptr<utils::Clock> clock;
};

class Outbox {
 public:
  // Opens the store (a damaged one is set aside and replaced) and starts the thread. The sink
  // must outlive Stop.
  static utils::Result<std::unique_ptr<Outbox>> Open(OutboxOptions opts, Sink& sink);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Takes the message into memory and returns; the writer makes it sendable and, if the broker
  // has not confirmed it by then, commits it to the disk store soon after, together with
  // whatever else came meanwhile. Only when more than memoryMessages wait
  // for the disk (a stalled disk, producers outrunning it) does it wait, 200 ms at most. An
  // error only when whenFull is dropNewest and the outbox is full, or after Stop.
  utils::Status Accept(std::string topic, std::string exchange, std::string_view payload);

  // Blocks until every message accepted before the call is in the disk store (or delivered or
  // dropped), the store fails, Stop is called or the timeout (real time) passes; true when
  // they are. Without
  // a disk store true at once. For callers that must know a crash cannot lose what they
  // published.
  bool Flush(std::chrono::milliseconds timeout);

  // The broker's answers, from any thread. A confirmation for a message offered again since is
  // taken as the delivery of that message. A failure (the message may not have reached the
  // broker) offers every message in flight again, in order, after a pause; one that fails again
  // and again is dropped in the end. A refusal is the broker's verdict on that message alone
  // (a nack): it is dropped at once, with a line naming its topic and the reason, and counted,
  // and nothing else waits for it.
  void Confirm(std::uint64_t seq);
  void Fail(std::uint64_t seq);
  void Refuse(std::uint64_t seq, std::string reason);
  // The route is down (say, an AMQP exchange that is not there): what is in flight is offered
  // again, in order, like after a lost connection, and nothing is counted against a message.
  void Rewind();
  // The connection is gone: what is in flight will be offered again once Resume is called.
  void Pause();
  // The connection is up: start handing messages to the sink.
  void Resume();

  // Stops the thread; what is held stays in the store for the next start. Idempotent.
  void Stop();

  OutboxStats Stats() const;

  // Blocks until nothing is held (and the store is emptied of what was confirmed) or the
  // timeout (real time) passes; true when empty. For tests and benchmarks.
  bool WaitEmpty(std::chrono::milliseconds timeout);

 private:
  Outbox(OutboxOptions opts, Sink& sink, std::unique_ptr<DiskStore> store);
  // Stores what is accepted and keeps the bound; never waits for the network.
  void writer();
  // Applies the broker's answers, reads back from disk and hands messages to the sink.
  void sender();
  // Applies the broker's answers.
  void settleLocked();
  // Moves what is in flight back to the front of the queue.
  void rewindLocked();
  // Takes accepted messages: sendable at once while memory has room, else to be stored first.
  void takeLocked(std::vector<Envelope>& diskFirst);
  // Takes accepted messages and writes what is due and the removals to the store (without the
  // lock held).
  void storeLocked(std::unique_lock<std::mutex>& lk);
  // Appends a message to the queue: the newest in memory.
  void queueLocked(Envelope m);
  // Memory has room for a message taken now, and nothing older waits on disk only.
  bool roomInMemoryLocked() const;
  // The unstored messages are due for the store at `now` (all of them together).
  bool unstoredDueLocked(utils::TimePoint now) const;
  // When the oldest unstored message has waited commitWaitLocked(); the end of time when none
  // waits.
  utils::TimePoint unstoredDueAtLocked() const;
  // commitAfter while connected, else the gathering delay.
  utils::Duration commitWaitLocked() const;
  // Forgets the oldest unstored entries once their messages are settled.
  void pruneUnstoredLocked();
  struct Unstored {
    std::uint64_t seq = 0;
    utils::TimePoint since;  // it came no earlier than this
  };
  // Copies the messages named that are still held (in the queue or in flight).
  void copyHeldLocked(const std::deque<Unstored>& named, std::vector<Envelope>& into) const;
  // Queues the deletion of a message confirmed or dropped, when its row was written.
  void removeLocked(std::uint64_t seq, std::uint64_t bytes);
  // Drops the oldest messages while over the bound.
  void trimLocked(std::unique_lock<std::mutex>& lk);
  // Messages wait on disk only and there is room and a connection to read them back for.
  bool loadWantedLocked() const;
  void loadFromDiskLocked(std::unique_lock<std::mutex>& lk);
  void sendLocked(std::unique_lock<std::mutex>& lk);
  void noteDroppedLocked(std::uint64_t n);
  bool writerWorkLocked() const;
  bool senderWorkLocked() const;
  // In memory: accepted, being written before they may be sent, queued and in flight.
  std::size_t inMemoryLocked() const;
  std::uint64_t inMemoryBytesLocked() const;
  // In memory and on disk only.
  std::uint64_t heldLocked() const;
  std::uint64_t heldBytesLocked() const;
  // More messages wait for the disk than memoryMessages.
  bool overrunLocked() const;
  // Nothing held, and the store emptied of what was confirmed.
  bool emptyLocked() const;

  const OutboxOptions opts_;
  const std::shared_ptr<utils::Clock> clock_;
  Sink& sink_;
  // Used under storeMu_ (taken before mu_, never while holding it), and by Stop after the
  // threads ended.
  std::unique_ptr<DiskStore> store_;
  std::mutex storeMu_;

  mutable std::mutex mu_;
  std::condition_variable writerCv_;
  std::condition_variable senderCv_;
  std::condition_variable emptyCv_;
  std::condition_variable storedCv_;
  // The timed waits (writer, sender, Accept's) wake when a fake time moves.
  utils::ClockWaiter writerWaits_{*clock_, mu_, writerCv_};
  utils::ClockWaiter senderWaits_{*clock_, mu_, senderCv_};
  utils::ClockWaiter storedWaits_{*clock_, mu_, storedCv_};
  // Messages up to this seq are stored, delivered or dropped.
  std::uint64_t storedUpTo_ = 0;
  bool stop_ = false;
  bool ready_ = false;
  std::uint64_t nextSeq_ = 1;

  // Accepted, not yet taken by the thread.
  std::deque<Envelope> incoming_;
  std::uint64_t incomingBytes_ = 0;
  utils::TimePoint incomingSince_{};  // when incoming_ last became non-empty
  // The commit in progress, set and cleared together.
  struct Storing {
    std::size_t diskFirst = 0;  // being written before they may be sent
    std::uint64_t diskFirstBytes = 0;
    std::size_t sent = 0;  // copies of sendable messages
  };
  Storing storing_;
  bool committing_ = false;  // the writer is in a commit, without the lock
  // Sendable messages (in the queue or in flight) not stored yet, in order; the settled ones at
  // its front are forgotten as they settle, any others skipped when their commit is due.
  std::deque<Unstored> unstored_;
  // The highest seq taken for the store: a row exists (or is being written) for a message held
  // up to it, and none above it.
  std::uint64_t storeHorizon_ = 0;
  // In memory, waiting to be handed over; in seq order.
  std::deque<Envelope> queue_;
  std::uint64_t queueBytes_ = 0;
  // Handed over, outcome open; by seq. Only the sender adds or erases.
  std::map<std::uint64_t, Envelope> inflight_;
  std::uint64_t inflightBytes_ = 0;
  // Stored messages with seq above loadedUpTo_ are on disk only.
  std::uint64_t loadedUpTo_ = 0;
  std::uint64_t diskOnlyMessages_ = 0;
  std::uint64_t diskOnlyBytes_ = 0;
  std::int64_t diskOnlyOldestMs_ = 0;  // 0: unknown
  std::uint64_t diskMessages_ = 0;
  std::uint64_t diskBytes_ = 0;
  // Confirmed or dropped, still to be deleted from the store: seq and bytes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> removals_;
  utils::TimePoint removalsSince_{};  // when removals_ last became non-empty
  std::uint64_t removedSinceShrink_ = 0;
  bool storeFailing_ = false;
  utils::TimePoint storeFailedAt_{};  // set while waiting to try the store again

  // Answers to apply on the thread.
  std::vector<std::uint64_t> confirmed_;
  std::vector<std::uint64_t> failed_;
  std::vector<std::pair<std::uint64_t, std::string>> refused_;
  std::map<std::uint64_t, int> refusals_;  // seq -> refusals so far
  bool rewind_ = false;
  utils::TimePoint holdUntil_{};
  // The last confirmation, or when messages went in flight after none were.
  utils::TimePoint lastProgress_{};

  std::uint64_t accepted_ = 0;
  std::uint64_t confirmedTotal_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t resent_ = 0;
  std::uint64_t episodeDropped_ = 0;  // 0: not in a dropping episode

  std::thread writer_;
  std::thread sender_;
};

}  // namespace mq
