// The AMQP broker is killed while a client publishes, stays down for the outage and comes back
// on the same port: publishes go on being accepted at once, every accepted message reaches the
// consumer (persistent messages, publisher confirms), and no thread or descriptor is left
// behind once the client is cleaned up. The outage lasts OD_FAULTS_OUTAGE_SECONDS (default 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/broker_client.h"
#include "conn/mq/rabbit.h"
#include "faults/support.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Attempt {
  std::string payload;
  Clock::time_point start;
  Clock::time_point end;
  bool ok = false;
  std::string error;
};

// Publishes one numbered message every interval on its own thread, recording each outcome.
class Publisher {
 public:
  Publisher(mq::MQ& client, std::chrono::milliseconds interval)
      : client_(client), interval_(interval), thread_([this] { run(); }) {}
  ~Publisher() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until pred holds for the attempts so far.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(attempts_); });
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }

 private:
  void run() {
    const auto ctx = utils::Context::Background();
    for (int i = 0;; ++i) {
      Attempt a;
      a.payload = "a-" + std::to_string(i);
      a.start = Clock::now();
      auto err = client_.Publish(ctx, {"faults", "amqp", "seq"}, a.payload);
      a.end = Clock::now();
      a.ok = !err;
      if (err) a.error = err->Text();
      std::unique_lock lk(mu_);
      attempts_.push_back(std::move(a));
      cv_.notify_all();
      if (cv_.wait_for(lk, interval_, [this] { return stop_; })) return;
    }
  }

  mq::MQ& client_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
  bool stop_ = false;
  std::thread thread_;
};

std::size_t Accepted(const std::vector<Attempt>& all) {
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const Attempt& a) { return a.ok; }));
}

std::chrono::seconds Outage() {
  const char* v = std::getenv("OD_FAULTS_OUTAGE_SECONDS");
  return std::chrono::seconds(v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 8);
}

TEST(BrokerOutage, AmqpKilledAndRestartedWhilePublishing) {
  constexpr auto kInterval = 20ms;
  mq::RabbitOptions opts;
  opts.minRetry = 1s;
  opts.maxRetry = 2s;
  opts.sendTimeout = 2s;

  const auto before = faults::Snapshot();
  testing_mq::RabbitMQ broker;
  {
    faults::AmqpCollector collector(broker.port(), "od-faults-amqp", "faults.amqp.#");
    mq::RabbitMQConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    cfg.Username = "guest";
    cfg.Password = "guest";
    cfg.Exchange = "amq.topic";
    cfg.Persistent = true;  // confirmed only once on the broker's disk: survives its kill
    auto client = mq::NewRabbitClient(cfg, opts);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto& [mq, cleanup] = *client;

    Publisher pub(*mq, kInterval);
    ASSERT_TRUE(pub.WaitFor([](const auto& all) { return Accepted(all) >= 100; }, 30s));
    const auto killing = Clock::now();
    broker.Kill();
    const auto killed = Clock::now();
    std::this_thread::sleep_for(Outage());
    broker.Start();
    const auto up = Clock::now();
    // Recovered once a publish started after the restart is accepted; then some more.
    std::size_t firstAfter = 0;
    const bool recoveredInTime = pub.WaitFor(
        [&](const auto& all) {
          for (std::size_t i = firstAfter; i < all.size(); ++i) {
            if (all[i].start >= up && all[i].ok) {
              firstAfter = i;
              return all.size() >= i + 50;
            }
          }
          return false;
        },
        60s);
    pub.Stop();
    ASSERT_TRUE(recoveredInTime) << "no publish accepted within 60 s of the restart";
    const auto all = pub.Attempts();
    const double recovered = Seconds(all[firstAfter].end - up);

    std::vector<std::string> accepted;
    std::size_t acceptedDuringOutage = 0;
    double slowest = 0;
    std::string firstError;
    for (const auto& a : all) {
      if (a.ok) accepted.push_back(a.payload);
      const bool during = a.start >= killed && a.start < up;
      if (during && a.ok) ++acceptedDuringOutage;
      if (!a.ok && firstError.empty()) firstError = a.error;
      slowest = std::max(slowest, Seconds(a.end - a.start));
    }
    collector.WaitAll(accepted, 60s);
    // Lost: accepted but never received, by when the publish started. "Old" ones had been
    // handed over a second before the kill: the broker had every chance to deliver them.
    std::size_t lostOld = 0;
    std::size_t lostBefore = 0;
    std::size_t lostWhileKilling = 0;
    std::size_t lostAfter = 0;
    std::string lostNames;
    for (const auto& a : all) {
      if (!a.ok || collector.Has(a.payload)) continue;
      if (a.end < killing - 1s) ++lostOld;
      (a.start < killing ? lostBefore : a.start < killed ? lostWhileKilling : lostAfter) += 1;
      lostNames += " " + a.payload;
    }
    const std::size_t lost = lostBefore + lostWhileKilling + lostAfter;
    std::printf(
        "amqp outage: %zu publishes, accepted %zu, received %zu, lost %zu (started before the "
        "kill %zu, during it %zu, after it %zu;%s), refused during the outage %zu, recovered "
        "%.2f s after the restart (broker down %.1f s), slowest publish %.3f s\n",
        all.size(), accepted.size(), accepted.size() - lost, lost, lostBefore, lostWhileKilling,
        lostAfter, lostNames.empty() ? " none" : lostNames.c_str(),
        static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(),
            [&](const Attempt& a) { return !a.ok && a.start >= killed && a.start < up; })),
        recovered, Seconds(up - killed), slowest);

    // Every publish is accepted at once, the broker being there or not, and nothing accepted
    // is lost: what was not confirmed before the kill goes again after the restart.
    EXPECT_EQ(accepted.size(), all.size()) << "refused: " << firstError;
    EXPECT_GT(acceptedDuringOutage, 0u);
    EXPECT_LT(slowest, 0.5) << "a publish waited for the broker";
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(lostOld, 0u);
    // One retry interval plus one publish interval, and an allowance for the login.
    EXPECT_LE(recovered, Seconds(opts.maxRetry + kInterval + 1s));
    cleanup();
  }
  const auto after = faults::Snapshot();
  std::printf("amqp outage: threads %d -> %d, fds %d -> %d\n", before.threads, after.threads,
              before.fds, after.fds);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
}

}  // namespace
