#include "conn/mq/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

#include "logger/logger.h"

namespace mq {
namespace {

// Messages read back from the disk store at a time.
constexpr std::size_t kLoadBatch = 512;
// Pause after a message failed, so one that keeps failing does not spin.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Failed attempts of one message after which it is dropped.
constexpr int kMaxRefusals = 5;
// Pause after the client could not take a message (connection going down, queue full).
constexpr auto kLaterPause = std::chrono::milliseconds(50);
// Pause after the store failed (disk full, permissions); the messages stay in memory.
constexpr auto kStoreRetryPause = std::chrono::seconds(1);
// Removals of confirmed messages wait for this many, or this long, unless an insert comes.
constexpr std::size_t kRemovalBatch = 1024;
constexpr auto kRemovalDelay = std::chrono::milliseconds(50);
// Longest wait of Accept when a whole memory bound of messages waits for the disk (a stalled
// or overrun disk); after it the message waits in memory all the same, within maxBytes.
constexpr auto kOverrunWait = std::chrono::milliseconds(200);
// A commit costs about as much as tens of messages: a trickle of single messages gathers for
// this long, or until this many wait, before the writer commits them together.
constexpr auto kGatherDelay = std::chrono::milliseconds(2);
constexpr std::size_t kGatherBatch = 256;
// Removals after which an emptied store gives its pages back to the file system.
constexpr std::uint64_t kShrinkAfter = 10000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double MB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uint64_t BytesOf(std::span<const Envelope> messages) {
  std::uint64_t bytes = 0;
  for (const auto& m : messages) bytes += m.bytes();
  return bytes;
}

// The rows to delete for these removals (seq, bytes), and their bytes in all.
std::uint64_t RowsToDelete(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& removals,
                           std::vector<std::uint64_t>& seqs) {
  std::uint64_t bytes = 0;
  seqs.reserve(seqs.size() + removals.size());
  for (const auto& [seq, size] : removals) {
    seqs.push_back(seq);
    bytes += size;
  }
  return bytes;
}

}  // namespace

utils::Result<std::unique_ptr<Outbox>> Outbox::Open(OutboxOptions opts, Sink& sink) {
  std::unique_ptr<DiskStore> store;
  if (!opts.storePath.empty()) {
    auto s = DiskStore::Open(opts.storePath);
    if (!s) return s.error();
    store = std::move(*s);
  }
  if (opts.memoryMessages == 0) opts.memoryMessages = 1;
  if (opts.window == 0) opts.window = 1;
  return std::unique_ptr<Outbox>(new Outbox(std::move(opts), sink, std::move(store)));
}

Outbox::Outbox(OutboxOptions opts, Sink& sink, std::unique_ptr<DiskStore> store)
    : opts_(std::move(opts)),
      clock_(utils::OrSteady(opts_.clock)),
      sink_(sink),
      store_(std::move(store)) {
  if (store_) {
    const auto& s = store_->AtOpen();
    nextSeq_ = s.lastSeq + 1;
    storedUpTo_ = s.lastSeq;
    storeHorizon_ = s.lastSeq;
    loadedUpTo_ = s.messages == 0 ? s.lastSeq : s.firstSeq - 1;
    diskOnlyMessages_ = diskMessages_ = s.messages;
    diskOnlyBytes_ = diskBytes_ = s.bytes;
    diskOnlyOldestMs_ = s.oldestMs;
    if (s.messages != 0) {
      logger::Infof("{} outbox: {} messages ({:.1f} MB) kept from the last run in {}", opts_.name,
                    s.messages, MB(s.bytes), store_->File().string());
    }
  }
  writer_ = std::thread([this] { writer(); });
  sender_ = std::thread([this] { sender(); });
}

Outbox::~Outbox() { Stop(); }

void Outbox::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  writerCv_.notify_all();
  senderCv_.notify_all();
  storedCv_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lk(mu_);
  if (!store_) {
    auto lost = incoming_.size() + queue_.size() + inflight_.size();
    if (lost != 0) {
      logger::Warnf("{} outbox stopped with {} messages not delivered (no disk store)", opts_.name,
                    lost);
    }
  } else {
    // The threads have ended: store what is held and not stored yet, and forget what was
    // confirmed, so that the next start sends the one and not the other.
    settleLocked();
    std::vector<Envelope> batch;
    copyHeldLocked(unstored_, batch);
    for (auto& m : incoming_) batch.push_back(std::move(m));
    const std::uint64_t batchBytes = BytesOf(batch);
    std::vector<std::uint64_t> removeSeqs;
    const std::uint64_t removeBytes = RowsToDelete(removals_, removeSeqs);
    if (auto err = store_->Commit(batch, removeSeqs)) {
      logger::Errorf("{} outbox: {} messages not stored at stop: {}", opts_.name, batch.size(),
                     *err);
    } else {
      diskMessages_ = diskMessages_ + batch.size() - removeSeqs.size();
      diskBytes_ = diskBytes_ + batchBytes - removeBytes;
      storedUpTo_ = nextSeq_ - 1;
    }
    incoming_.clear();
    incomingBytes_ = 0;
    unstored_.clear();
    removals_.clear();
    if (heldLocked() == 0) store_->Shrink();
  }
}

utils::Status Outbox::Accept(std::string topic, std::string exchange, std::string_view payload) {
  Envelope m;
  m.topic = std::move(topic);
  m.exchange = std::move(exchange);
  m.payload.assign(payload.data(), payload.size());
  m.acceptedMs = NowMs();
  const auto size = m.bytes();
  bool overrun = false;
  bool wake = false;  // the writer waits for the first message, or for a batch
  {
    std::lock_guard lk(mu_);
    if (stop_) return utils::Error(fmt::format("{} outbox closed", opts_.name));
    const bool full = heldBytesLocked() + size > opts_.maxBytes ||
                      (!store_ && inMemoryLocked() + 1 > opts_.memoryMessages);
    if (full && opts_.whenFull == WhenFull::DropNewest) {
      noteDroppedLocked(1);
      return utils::Error::Wrap(opts_.name + " ", utils::Error(kDroppedWhenFull));
    }
    // The thread trims the oldest; here only what it has not taken yet, so that a stalled disk
    // cannot grow memory without bound.
    while (!incoming_.empty() && incomingBytes_ + size > opts_.maxBytes) {
      incomingBytes_ -= incoming_.front().bytes();
      incoming_.pop_front();
      noteDroppedLocked(1);
    }
    m.seq = nextSeq_++;
    if (incoming_.empty()) incomingSince_ = clock_->Now();
    incomingBytes_ += size;
    incoming_.push_back(std::move(m));
    wake = incoming_.size() == 1 || incoming_.size() == kGatherBatch;
    ++accepted_;
    overrun = overrunLocked();
  }
  if (wake) writerCv_.notify_one();
  if (overrun) {
    // Only when the disk has fallen a whole memory bound behind: what waits for the disk is
    // held in memory, and producers that outrun the disk for long must not grow it unchecked.
    std::unique_lock lk(mu_);
    utils::WaitUntil(*clock_, lk, storedCv_, clock_->Now() + kOverrunWait,
                     [this] { return !overrunLocked() || stop_; });
  }
  return {};
}

bool Outbox::Flush(std::chrono::milliseconds timeout) {
  if (!store_) return true;
  std::unique_lock lk(mu_);
  const auto last = nextSeq_ - 1;
  storedCv_.wait_for(lk, timeout, [&] { return storedUpTo_ >= last || stop_ || storeFailing_; });
  return storedUpTo_ >= last;
}

void Outbox::Confirm(std::uint64_t seq) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = confirmed_.empty();
    confirmed_.push_back(seq);
  }
  // The sender settles every answer at once: one wake-up per batch of answers, not per answer.
  if (first) senderCv_.notify_one();
}

void Outbox::Fail(std::uint64_t seq) {
  {
    std::lock_guard lk(mu_);
    failed_.push_back(seq);
  }
  senderCv_.notify_one();
}

void Outbox::Refuse(std::uint64_t seq, std::string reason) {
  {
    std::lock_guard lk(mu_);
    refused_.emplace_back(seq, std::move(reason));
  }
  senderCv_.notify_one();
}

void Outbox::Rewind() {
  {
    std::lock_guard lk(mu_);
    rewind_ = true;
  }
  senderCv_.notify_one();
}

void Outbox::Pause() {
  {
    std::lock_guard lk(mu_);
    ready_ = false;
    rewind_ = true;
  }
  senderCv_.notify_one();
  writerCv_.notify_one();  // what waits for a confirmation is due for the store now
}

void Outbox::Resume() {
  {
    std::lock_guard lk(mu_);
    ready_ = true;
  }
  senderCv_.notify_one();
}

bool Outbox::writerWorkLocked() const {
  // While the store is failing the writer waits out the pause (its wait is timed) instead of
  // spinning on the messages it cannot store.
  if (store_ && storeFailedAt_ != utils::TimePoint{}) return false;
  if (!incoming_.empty() || (store_ && unstoredDueLocked(clock_->Now()))) return true;
  // Removals alone wait a little: they go with the next insert, or many in one transaction.
  return store_ && !removals_.empty() &&
         (removals_.size() >= kRemovalBatch || clock_->Now() - removalsSince_ >= kRemovalDelay);
}

bool Outbox::senderWorkLocked() const {
  if (!confirmed_.empty() || !failed_.empty() || !refused_.empty() || rewind_) return true;
  if (!ready_ || clock_->Now() < holdUntil_ || inflight_.size() >= opts_.window) return false;
  return !queue_.empty() || diskOnlyMessages_ != 0;
}

void Outbox::writer() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Timed, so a pause after a store failure ends by itself, and unstored messages are stored
    // when due.
    auto until = clock_->Now() + kRemovalDelay;
    if (storeFailedAt_ == utils::TimePoint{}) until = std::min(until, unstoredDueAtLocked());
    utils::WaitUntil(*clock_, lk, writerCv_, until, [this] { return stop_ || writerWorkLocked(); });
    if (stop_) break;
    // What goes to the disk before it may be sent gathers; what memory has room for is
    // sendable at once.
    if (store_ && !incoming_.empty() && incoming_.size() < kGatherBatch && !roomInMemoryLocked()) {
      utils::WaitUntil(*clock_, lk, writerCv_, incomingSince_ + kGatherDelay,
                       [this] { return stop_ || incoming_.size() >= kGatherBatch; });
      if (stop_) break;
    }
    if (storeFailedAt_ != utils::TimePoint{} &&
        clock_->Now() - storeFailedAt_ >= kStoreRetryPause) {
      storeFailedAt_ = {};
    }
    lk.unlock();
    std::unique_lock disk(storeMu_);
    lk.lock();
    if (storeFailedAt_ == utils::TimePoint{}) storeLocked(lk);
    trimLocked(lk);
    disk.unlock();
    senderCv_.notify_one();
    if (emptyLocked()) emptyCv_.notify_all();
  }
}

void Outbox::sender() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Timed, so a pause after a refusal ends by itself.
    utils::WaitUntil(*clock_, lk, senderCv_, clock_->Now() + std::chrono::milliseconds(100),
                     [this] { return stop_ || senderWorkLocked(); });
    if (stop_) break;
    settleLocked();
    if (removals_.size() >= kRemovalBatch) writerCv_.notify_one();
    // What is in memory goes first: the store is busy while the writer commits, and waiting for
    // it on every wake-up held the hand-over to one batch per commit during a backlog.
    sendLocked(lk);
    if (loadWantedLocked()) {
      lk.unlock();
      std::unique_lock disk(storeMu_);
      lk.lock();
      loadFromDiskLocked(lk);
      disk.unlock();
      sendLocked(lk);
    }
    if (emptyLocked()) emptyCv_.notify_all();
  }
}

bool Outbox::overrunLocked() const {
  // Sendable messages not stored yet are bounded by the room in memory they were taken into;
  // what waits for the disk beyond it must slow Accept down.
  return store_ && !storeFailing_ &&
         incoming_.size() + storing_.diskFirst + storing_.sent > opts_.memoryMessages;
}

bool Outbox::emptyLocked() const {
  return heldLocked() == 0 && removals_.empty() && diskMessages_ == 0;
}

std::size_t Outbox::inMemoryLocked() const {
  return incoming_.size() + storing_.diskFirst + queue_.size() + inflight_.size();
}

std::uint64_t Outbox::inMemoryBytesLocked() const {
  return incomingBytes_ + storing_.diskFirstBytes + queueBytes_ + inflightBytes_;
}

std::uint64_t Outbox::heldLocked() const { return inMemoryLocked() + diskOnlyMessages_; }

std::uint64_t Outbox::heldBytesLocked() const { return inMemoryBytesLocked() + diskOnlyBytes_; }

void Outbox::settleLocked() {
  if (!confirmed_.empty()) lastProgress_ = clock_->Now();
  for (auto seq : confirmed_) {
    std::uint64_t bytes = 0;
    if (auto it = inflight_.find(seq); it != inflight_.end()) {
      bytes = it->second.bytes();
      inflightBytes_ -= bytes;
      inflight_.erase(it);
    } else {
      // Confirmed after it was taken back for another try: delivered all the same.
      auto q = std::lower_bound(queue_.begin(), queue_.end(), seq,
                                [](const Envelope& e, std::uint64_t s) { return e.seq < s; });
      if (q == queue_.end() || q->seq != seq) continue;
      bytes = q->bytes();
      queueBytes_ -= bytes;
      queue_.erase(q);
    }
    ++confirmedTotal_;
    if (!refusals_.empty()) refusals_.erase(seq);
    removeLocked(seq, bytes);
  }
  confirmed_.clear();
  for (auto& [seq, reason] : refused_) {
    // In flight, or taken back by a rewind meanwhile.
    const Envelope* m = nullptr;
    auto it = inflight_.find(seq);
    auto q = queue_.end();
    if (it != inflight_.end()) {
      m = &it->second;
    } else {
      q = std::lower_bound(queue_.begin(), queue_.end(), seq,
                           [](const Envelope& e, std::uint64_t s) { return e.seq < s; });
      if (q == queue_.end() || q->seq != seq) continue;
      m = &*q;
    }
    logger::Errorf("{} outbox: message to {} dropped: the broker refused it: {}", opts_.name,
                   m->topic, reason);
    const auto bytes = m->bytes();
    removeLocked(seq, bytes);
    if (it != inflight_.end()) {
      inflightBytes_ -= bytes;
      inflight_.erase(it);
    } else {
      queueBytes_ -= bytes;
      queue_.erase(q);
    }
    if (!refusals_.empty()) refusals_.erase(seq);
    ++dropped_;
  }
  refused_.clear();
  bool refused = false;
  for (auto seq : failed_) {
    auto it = inflight_.find(seq);
    if (it == inflight_.end()) continue;
    refused = true;
    if (++refusals_[seq] < kMaxRefusals) continue;
    // Failed again and again: give it up so that it does not hold back every message behind it.
    logger::Errorf("{} outbox: message to {} dropped after {} failed attempts", opts_.name,
                   it->second.topic, kMaxRefusals);
    removeLocked(seq, it->second.bytes());
    inflightBytes_ -= it->second.bytes();
    inflight_.erase(it);
    refusals_.erase(seq);
    ++dropped_;
  }
  failed_.clear();
  if (refused) holdUntil_ = clock_->Now() + kRetryPause;
  if (refused || rewind_) rewindLocked();
  rewind_ = false;
  if (store_) pruneUnstoredLocked();
}

void Outbox::rewindLocked() {
  // Back to the front, in order: what follows a failed message waits behind it again.
  for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) {
    queueBytes_ += it->second.bytes();
    queue_.push_front(std::move(it->second));
  }
  resent_ += inflight_.size();
  inflight_.clear();
  inflightBytes_ = 0;
}

void Outbox::queueLocked(Envelope m) {
  loadedUpTo_ = m.seq;
  queueBytes_ += m.bytes();
  queue_.push_back(std::move(m));
}

bool Outbox::roomInMemoryLocked() const {
  return diskOnlyMessages_ == 0 && queue_.size() + inflight_.size() < opts_.memoryMessages;
}

utils::Duration Outbox::commitWaitLocked() const {
  // Without a connection nothing can be confirmed: what comes is stored as soon as it has
  // gathered, as what goes to the disk first.
  return ready_ ? utils::Duration(opts_.commitAfter) : utils::Duration(kGatherDelay);
}

bool Outbox::unstoredDueLocked(utils::TimePoint now) const {
  // No count brings it forward: a burst is confirmed within the wait as well, and the room in
  // memory bounds what waits.
  return !unstored_.empty() && unstoredDueAtLocked() <= now;
}

utils::TimePoint Outbox::unstoredDueAtLocked() const {
  return unstored_.empty() ? utils::TimePoint::max() : unstored_.front().since + commitWaitLocked();
}

void Outbox::pruneUnstoredLocked() {
  // Confirmations come in order: what is older than the oldest message held is settled and
  // needs no row, so it neither counts towards a commit nor holds Flush back.
  auto lowest = std::numeric_limits<std::uint64_t>::max();
  if (!inflight_.empty()) lowest = inflight_.begin()->first;
  if (!queue_.empty()) lowest = std::min(lowest, queue_.front().seq);
  bool pruned = false;
  while (!unstored_.empty() && unstored_.front().seq < lowest) {
    // Every message up to it is stored, being stored or settled: the horizon may pass it.
    storeHorizon_ = std::max(storeHorizon_, unstored_.front().seq);
    unstored_.pop_front();
    pruned = true;
  }
  if (pruned && !committing_ && storeHorizon_ > storedUpTo_) {
    storedUpTo_ = storeHorizon_;
    storedCv_.notify_all();
  }
}

void Outbox::copyHeldLocked(const std::deque<Unstored>& named, std::vector<Envelope>& into) const {
  for (const auto& [seq, since] : named) {
    if (auto it = inflight_.find(seq); it != inflight_.end()) {
      into.push_back(it->second);
      continue;
    }
    auto q = std::lower_bound(queue_.begin(), queue_.end(), seq,
                              [](const Envelope& e, std::uint64_t s) { return e.seq < s; });
    if (q != queue_.end() && q->seq == seq) into.push_back(*q);
    // Else confirmed or dropped before its commit: nothing to write.
  }
}

void Outbox::removeLocked(std::uint64_t seq, std::uint64_t bytes) {
  if (!store_ || seq > storeHorizon_) return;  // never written
  if (removals_.empty()) removalsSince_ = clock_->Now();
  removals_.emplace_back(seq, bytes);
}

void Outbox::takeLocked(std::vector<Envelope>& diskFirst) {
  if (!store_) {
    for (auto& m : incoming_) queue_.push_back(std::move(m));
    queueBytes_ += incomingBytes_;
    incoming_.clear();
    incomingBytes_ = 0;
    return;
  }
  while (!incoming_.empty() && roomInMemoryLocked()) {
    auto& m = incoming_.front();
    unstored_.push_back({m.seq, incomingSince_});
    incomingBytes_ -= m.bytes();
    queueLocked(std::move(m));
    incoming_.pop_front();
  }
  diskFirst.assign(std::make_move_iterator(incoming_.begin()),
                   std::make_move_iterator(incoming_.end()));
  incoming_.clear();
  incomingBytes_ = 0;
}

void Outbox::storeLocked(std::unique_lock<std::mutex>& lk) {
  // Due is what was taken before now; what is taken now waits for a commit of its own, unless
  // it has to be stored before it may be sent.
  const auto now = clock_->Now();
  const bool unstoredDue = unstoredDueLocked(now);
  std::vector<Envelope> batch;
  takeLocked(batch);
  if (!store_) return;
  const bool removalsDue = !removals_.empty() && (removals_.size() >= kRemovalBatch ||
                                                  now - removalsSince_ >= kRemovalDelay);
  if (batch.empty() && !unstoredDue && !removalsDue) return;
  // Rows are written in seq order: the unstored messages still held (older), then those that go
  // to the disk first. With the latter all unstored ones go too, so that the horizon covers
  // exactly what is written.
  // Otherwise only what is due goes, with what falls due in the next quarter of the wait: a
  // broker that answers slowly costs a few commits per wait, not one per message.
  pruneUnstoredLocked();
  std::deque<Unstored> taking;
  if (!batch.empty()) {
    taking.swap(unstored_);
  } else if (unstoredDue) {
    const auto wait = commitWaitLocked();
    const auto dueBy = now - wait + wait / 4;
    while (!unstored_.empty() && unstored_.front().since <= dueBy) {
      taking.push_back(unstored_.front());
      unstored_.pop_front();
    }
  }
  const std::uint64_t diskFirstBytes = BytesOf(batch);
  const auto diskFirst = batch.size();
  std::vector<Envelope> rows;
  copyHeldLocked(taking, rows);
  const auto copied = rows.size();
  const std::uint64_t rowsBytes = diskFirstBytes + BytesOf(rows);
  for (auto& m : batch) rows.push_back(std::move(m));
  const auto oldHorizon = storeHorizon_;
  if (!taking.empty()) storeHorizon_ = taking.back().seq;
  if (diskFirst != 0) storeHorizon_ = rows.back().seq;
  // The sender adds removals while the disk is written: take these, leave those.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> removing;
  removing.swap(removals_);
  std::vector<std::uint64_t> removeSeqs;
  const std::uint64_t removeBytes = RowsToDelete(removing, removeSeqs);
  storing_ = Storing{diskFirst, diskFirstBytes, copied};
  committing_ = true;
  // The disk is written without the lock: Accept must not wait for it.
  lk.unlock();
  const bool writing = !rows.empty() || !removeSeqs.empty();
  utils::Status err;
  if (writing) err = store_->Commit(rows, removeSeqs);
  lk.lock();
  storing_ = Storing{};
  committing_ = false;
  if (err) {
    if (!storeFailing_) {
      logger::Errorf("{} outbox: {}; messages wait in memory until the store works again",
                     opts_.name, *err);
      storeFailing_ = true;
    }
    storeFailedAt_ = clock_->Now();
    storedCv_.notify_all();
    // Nothing was written: what was taken is taken again next time, and the removals of rows
    // that do not exist (messages of this batch confirmed meanwhile) are forgotten.
    storeHorizon_ = oldHorizon;
    unstored_.insert(unstored_.begin(), taking.begin(), taking.end());
    removals_.erase(std::remove_if(removals_.begin(), removals_.end(),
                                   [&](const auto& r) { return r.first > oldHorizon; }),
                    removals_.end());
    removals_.insert(removals_.begin(), removing.begin(), removing.end());
    for (auto i = rows.size(); i > copied; --i) incoming_.push_front(std::move(rows[i - 1]));
    incomingBytes_ += diskFirstBytes;
    return;
  }
  if (storeFailing_ && writing) {
    logger::Infof("{} outbox: the store works again", opts_.name);
    storeFailing_ = false;
  }
  storedUpTo_ = std::max(storedUpTo_, storeHorizon_);
  storedCv_.notify_all();
  removedSinceShrink_ += removeSeqs.size();
  diskMessages_ = diskMessages_ + rows.size() - removeSeqs.size();
  diskBytes_ = diskBytes_ + rowsBytes - removeBytes;
  for (auto i = copied; i < rows.size(); ++i) {
    auto& m = rows[i];
    // In memory while there is room and nothing older waits on disk only; else on disk only.
    if (roomInMemoryLocked()) {
      queueLocked(std::move(m));
    } else {
      if (diskOnlyMessages_ == 0) diskOnlyOldestMs_ = m.acceptedMs;
      ++diskOnlyMessages_;
      diskOnlyBytes_ += m.bytes();
    }
  }
  if (diskMessages_ == 0 && removedSinceShrink_ >= kShrinkAfter) {
    // storeMu_ is held: nothing else uses the store meanwhile, and Accept need not wait.
    removedSinceShrink_ = 0;
    lk.unlock();
    store_->Shrink();
    lk.lock();
  }
}

void Outbox::trimLocked(std::unique_lock<std::mutex>& lk) {
  if (opts_.whenFull != WhenFull::DropOldest) return;
  auto over = [this] {
    return heldBytesLocked() > opts_.maxBytes ||
           (!store_ && queue_.size() + inflight_.size() > opts_.memoryMessages);
  };
  std::uint64_t dropped = 0;
  while (over()) {
    if (!queue_.empty()) {
      auto& m = queue_.front();
      queueBytes_ -= m.bytes();
      removeLocked(m.seq, m.bytes());
      queue_.pop_front();
      ++dropped;
      continue;
    }
    if (diskOnlyMessages_ == 0) break;  // only messages in flight are left
    lk.unlock();
    auto sizes = store_->Sizes(loadedUpTo_, kLoadBatch);
    lk.lock();
    if (!sizes || sizes->empty()) break;
    for (const auto& [seq, bytes] : *sizes) {
      if (!over()) break;
      removeLocked(seq, bytes);
      loadedUpTo_ = seq;
      --diskOnlyMessages_;
      diskOnlyBytes_ -= bytes;
      ++dropped;
    }
    diskOnlyOldestMs_ = 0;
  }
  if (dropped != 0) noteDroppedLocked(dropped);
  if (episodeDropped_ != 0) {
    const bool roomy =
        heldBytesLocked() < opts_.maxBytes / 10 * 9 &&
        (store_ || (queue_.size() + inflight_.size()) * 10 < opts_.memoryMessages * 9);
    if (roomy) {
      logger::Warnf("{} outbox has room again: {} messages were dropped while it was full",
                    opts_.name, episodeDropped_);
      episodeDropped_ = 0;
    }
  }
}

void Outbox::noteDroppedLocked(std::uint64_t n) {
  dropped_ += n;
  if (episodeDropped_ == 0) {
    logger::Warnf("{} outbox full ({:.0f} MB{}): dropping the {} messages", opts_.name,
                  MB(opts_.maxBytes),
                  store_ ? "" : fmt::format(", {} messages in memory", opts_.memoryMessages),
                  opts_.whenFull == WhenFull::DropOldest ? "oldest" : "newest");
  }
  episodeDropped_ += n;
}

bool Outbox::loadWantedLocked() const {
  // Not before there is something to send it to, and not while half the memory bound waits.
  return store_ && diskOnlyMessages_ != 0 && ready_ && queue_.size() < opts_.memoryMessages / 2;
}

void Outbox::loadFromDiskLocked(std::unique_lock<std::mutex>& lk) {
  if (!loadWantedLocked()) return;
  const auto want = std::min(kLoadBatch, opts_.memoryMessages - queue_.size());
  lk.unlock();
  auto got = store_->Load(loadedUpTo_, want);
  lk.lock();
  if (!got) {
    logger::Errorf("{} outbox: {}", opts_.name, got.error());
    storeFailedAt_ = clock_->Now();
    return;
  }
  if (got->empty()) {
    // The counts were off (a row removed outside the outbox): trust the store.
    diskOnlyMessages_ = 0;
    diskOnlyBytes_ = 0;
    return;
  }
  for (auto& m : *got) {
    --diskOnlyMessages_;
    diskOnlyBytes_ -= std::min<std::uint64_t>(diskOnlyBytes_, m.bytes());
    queueLocked(std::move(m));
  }
  diskOnlyOldestMs_ = 0;
}

void Outbox::sendLocked(std::unique_lock<std::mutex>& lk) {
  while (!stop_ && ready_ && !rewind_ && clock_->Now() >= holdUntil_ && !queue_.empty() &&
         inflight_.size() < opts_.window) {
    const auto seq = queue_.front().seq;
    const auto bytes = queue_.front().bytes();
    if (inflight_.empty()) lastProgress_ = clock_->Now();
    auto [it, inserted] = inflight_.emplace(seq, std::move(queue_.front()));
    queue_.pop_front();
    queueBytes_ -= bytes;
    inflightBytes_ += bytes;
    // Only this thread erases from inflight_, so the element outlives the call.
    const Envelope& m = it->second;
    lk.unlock();
    const auto result = sink_.Send(m);
    lk.lock();
    if (result == Sink::Result::Handed) continue;
    auto again = inflight_.find(seq);
    if (again == inflight_.end()) continue;  // taken back by a rewind meanwhile
    inflightBytes_ -= bytes;
    if (result == Sink::Result::Refused) {
      removeLocked(seq, bytes);
      inflight_.erase(again);
      ++dropped_;
      continue;
    }
    queueBytes_ += bytes;
    queue_.push_front(std::move(again->second));
    inflight_.erase(again);
    holdUntil_ = clock_->Now() + kLaterPause;
    return;
  }
}

OutboxStats Outbox::Stats() const {
  std::lock_guard lk(mu_);
  OutboxStats s;
  s.memoryMessages = inMemoryLocked();
  s.memoryBytes = inMemoryBytesLocked();
  s.messages = s.memoryMessages + diskOnlyMessages_;
  s.bytes = s.memoryBytes + diskOnlyBytes_;
  s.diskMessages = diskMessages_;
  s.diskBytes = diskBytes_;
  s.pending = inflight_.size();
  std::int64_t oldest = 0;
  if (!inflight_.empty()) {
    oldest = inflight_.begin()->second.acceptedMs;
  } else if (!queue_.empty()) {
    oldest = queue_.front().acceptedMs;
  } else if (diskOnlyMessages_ != 0) {
    oldest = diskOnlyOldestMs_;
  } else if (!incoming_.empty()) {
    oldest = incoming_.front().acceptedMs;
  }
  if (oldest != 0)
    s.oldestAgeSeconds = std::max(0.0, static_cast<double>(NowMs() - oldest) / 1000.0);
  if (!inflight_.empty()) {
    s.unconfirmedSeconds = std::chrono::duration<double>(clock_->Now() - lastProgress_).count();
  }
  s.accepted = accepted_;
  s.confirmed = confirmedTotal_;
  s.dropped = dropped_;
  s.resent = resent_;
  return s;
}

bool Outbox::WaitEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return emptyCv_.wait_for(lk, timeout, [this] { return emptyLocked(); });
}

}  // namespace mq
