// The broker is killed while a client publishes and comes back on the same port: the process
// keeps running, nothing within the offline buffer is lost, and no thread or descriptor is left
// behind once the client is cleaned up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "conn/mq/broker_client.h"
#include "faults/support.h"
#include "support/wait.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// QoS 1 through a broker killed mid-stream: messages whose send fails with the connection are
// taken back and sent again after reconnection, in order, next to those buffered meanwhile.
TEST(BrokerOutage, MqttKilledAndRestartedWhilePublishing) {
  const auto before = faults::Snapshot();
  testing_mq::Mosquitto broker(testing_mq::MosquittoOptions::Persistent());
  constexpr int kMessages = 300;
  constexpr int kKillAt = 100;
  constexpr int kRestartAt = 200;
  std::size_t published = 0;
  double recovered = -1;
  {
    faults::Collector collector(broker.port(), "faults/mqtt/#");
    std::this_thread::sleep_for(1500ms);  // let the broker save the subscriber's session

    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    cfg.Qos = 1;
    cfg.KeepAlive = 2;
    cfg.ConnectTimeout = 2;
    auto client = mq::NewMQTTClient(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto& [mq, cleanup] = *client;

    Clock::time_point restarted;
    const auto ctx = utils::Context::Background();
    for (int i = 0; i < kMessages; ++i) {
      if (i == kKillAt) broker.Kill();
      if (i == kRestartAt) {
        broker.Start();
        restarted = Clock::now();
      }
      auto err = mq->Publish(ctx, {"faults", "mqtt", "seq"}, "m-" + std::to_string(i));
      if (!err) ++published;
      std::this_thread::sleep_for(10ms);
    }
    // Recovery: the first message published after the restart reaches the subscriber.
    const std::string last = "m-" + std::to_string(kMessages - 1);
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && !collector.Has(last);) {
      collector.WaitNew(200ms);
    }
    if (collector.Has(last)) recovered = Seconds(Clock::now() - restarted);
    collector.WaitCount(kMessages, 5s);
    const std::size_t received = collector.Count();
    const auto stats = mq->GetStats();
    std::printf(
        "mqtt outage: accepted %zu of %d, received %zu, lost %zd, recovered in %.2f s; "
        "stats published=%llu buffered=%llu dropped=%llu\n",
        published, kMessages, received,
        static_cast<std::ptrdiff_t>(published) - static_cast<std::ptrdiff_t>(received), recovered,
        static_cast<unsigned long long>(stats.published),
        static_cast<unsigned long long>(stats.buffered),
        static_cast<unsigned long long>(stats.dropped));
    EXPECT_EQ(published, static_cast<std::size_t>(kMessages))
        << "publish refused within the buffer";
    EXPECT_EQ(received, published) << "messages lost over the outage";
    EXPECT_GE(recovered, 0) << "no message arrived after the restart";
    // The client still works after the outage.
    EXPECT_FALSE(mq->Publish(ctx, {"faults", "mqtt", "seq"}, "after"));
    EXPECT_TRUE(collector.WaitCount(received + 1, 10s));
    cleanup();
  }
  // Nothing of the client's (nor of the collector's) outlives its cleanup for long.
  auto after = faults::Snapshot();
  testing_support::PollUntil(
      [&] {
        after = faults::Snapshot();
        return after.threads <= before.threads;
      },
      5s, 100ms);
  std::printf("mqtt outage: threads %d -> %d, fds %d -> %d\n", before.threads, after.threads,
              before.fds, after.fds);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds + 1);
}

}  // namespace
