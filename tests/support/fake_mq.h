// The broker side for tests: a client (mq::MQ) that keeps what is published to it, and a sink
// of the outbox that keeps what it is handed and confirms when told to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn/mq/mq.h"
#include "conn/mq/outbox.h"

namespace testing_support {

// Publish succeeds (or fails with what FailWith set) at once; subscribing does nothing.
class FakeMQ : public mq::MQ {
 public:
  struct Message {
    utils::Context ctx;
    std::vector<std::string> topic;
    std::string payload;
  };
  // What it keeps of each message. Benchmarks keep the last payload or only the totals, so
  // that it costs next to nothing; FailWith is not read then.
  enum class Keep { All, Last, Totals };

  explicit FakeMQ(Keep keep = Keep::All) : keep_(keep) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Status Consume(const utils::Context&, const std::vector<std::string>&, int,
                        mq::Handler) override {
    return {};
  }
  utils::Status Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
    if (keep_ == Keep::Totals) return {};
    std::lock_guard lk(mu_);
    if (keep_ == Keep::Last) {
      last_.assign(payload);
      return {};
    }
    messages_.push_back({ctx, topic, std::string(payload)});
    return fail_;
  }
  utils::Status UnSubscription(const utils::Context&, const std::vector<std::string>&) override {
    return {};
  }

  // Publish keeps the message and then fails with err from now on; none: succeeds again.
  void FailWith(utils::Status err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  std::vector<Message> Messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  // With Keep::Last: the last payload. Read it while nothing publishes.
  const std::string& Last() const { return last_; }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const Keep keep_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::string last_;
  utils::Status fail_;
};

// The outbox's sink: keeps what it is handed (payload and sequence number) and answers
// `answer`. With autoConfirm it confirms each message at once, as a broker that keeps up, except
// the payloads in withhold. Set outbox before the first message; set the knobs while the outbox
// is paused or has nothing to send.
class FakeSink final : public mq::Sink {
 public:
  mq::Outbox* outbox = nullptr;
  bool autoConfirm = false;
  std::set<std::string> withhold;  // not confirmed even with autoConfirm
  Result answer = Result::Handed;
  bool keep = true;  // off: keeps nothing (a benchmark's broker)

  Result Send(const mq::Envelope& m) override {
    std::lock_guard lk(mu_);
    if (answer != Result::Handed) return answer;
    if (keep) {
      sent_.push_back(m.payload);
      seqs_.push_back(m.seq);
      cv_.notify_all();
    }
    if (autoConfirm && (withhold.empty() || withhold.count(m.payload) == 0)) {
      outbox->Confirm(m.seq);
    }
    return Result::Handed;
  }
  bool WaitSent(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::uint64_t> Seqs() {
    std::lock_guard lk(mu_);
    return seqs_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
    seqs_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::vector<std::uint64_t> seqs_;
};

}  // namespace testing_support
