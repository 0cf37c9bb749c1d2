// CPU per message of the MQTT broker client, outbox included, against a broker on this host.
// One burst of --rate messages of --bytes each per second, as the driver publishes when every
// device is read at the same moment; the figure is the process's user + system time (every
// thread: the client library's, the outbox's and the publisher's) over the measured seconds.
//
//   od_mqtt_bench [--port P] [--host H] [--rate R] [--bytes B] [--seconds S] [--qos 0|1]
//                 [--window W] [--mosquitto]
//
// Without --qos both QoS 0 and QoS 1 run, one after the other, each with a client of its own.
// --mosquitto measures libmosquitto alone instead (no outbox; its own network thread), the floor
// of the library the client uses: the same bursts, at most --window messages in flight (default
// 100, as the client), counted on its publish callback.
#include <mosquitto.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "conn/mq/mqtt.h"
#include "logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string host = "127.0.0.1";
  int port = 1883;
  int rate = 10000;
  int bytes = 1500;
  int seconds = 10;
  int qos = -1;    // both
  int window = 0;  // 0: the client's default
  bool mosquitto = false;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Run(const Args& a, int qos) {
  mq::MQTTConfig cfg;
  cfg.Host = a.host;
  cfg.Port = a.port;
  cfg.Qos = qos;
  cfg.BufferSize = a.rate * 2;
  mq::MQTTOptions opts;
  if (a.window > 0) opts.inFlight = static_cast<std::size_t>(a.window);
  auto client = mq::NewMQTTClient(cfg, opts);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto& mqc = *client->first;
  const std::string payload(static_cast<std::size_t>(a.bytes), 'x');
  std::vector<std::vector<std::string>> topics;
  for (int i = 0; i < a.rate; ++i) topics.push_back({"bench", "d" + std::to_string(i)});
  const utils::Context ctx;

  auto burst = [&] {
    for (const auto& t : topics) {
      if (auto err = mqc.Publish(ctx, t, payload)) {
        std::fprintf(stderr, "publish: %s\n", err->Text().c_str());
        return false;
      }
    }
    return true;
  };
  auto drained = [&](Clock::time_point by) {
    while (Clock::now() < by) {
      const auto s = mqc.GetStats();
      if (s.published + s.dropped >= s.buffered) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  // Two bursts of warm-up, then the measured seconds.
  for (int i = 0; i < 2; ++i) {
    if (!burst()) return 1;
    drained(Clock::now() + std::chrono::seconds(1));
  }
  const auto before = mqc.GetStats();
  const double cpu0 = CpuSeconds();
  auto next = Clock::now();
  double lastDrain = 0;
  for (int s = 0; s < a.seconds; ++s) {
    const auto t0 = Clock::now();
    if (!burst()) return 1;
    next += std::chrono::seconds(1);
    if (!drained(next + std::chrono::seconds(5))) {
      std::fprintf(stderr, "qos %d: a burst was not confirmed within 6 s\n", qos);
      return 1;
    }
    lastDrain = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_until(next);
  }
  const double cpu = CpuSeconds() - cpu0;
  const auto after = mqc.GetStats();
  const double messages = static_cast<double>(after.published - before.published);
  std::printf(
      "qos %d: %.0f messages of %d bytes in %d s (%d a second, one burst): CPU %.1f %% of a "
      "core, %.1f us a message; last burst confirmed after %.0f ms; dropped %llu\n",
      qos, messages, a.bytes, a.seconds, a.rate, 100.0 * cpu / a.seconds, 1e6 * cpu / messages,
      1000.0 * lastDrain, static_cast<unsigned long long>(after.dropped - before.dropped));
  client->second();
  return 0;
}

int RunMosquitto(const Args& a, int qos) {
  mosquitto_lib_init();
  std::atomic<std::uint64_t> done{0};
  mosquitto* m = mosquitto_new(nullptr, true, &done);
  if (m == nullptr) return 1;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(m, static_cast<unsigned>(a.window > 0 ? a.window : 100));
  mosquitto_publish_callback_set(m, [](mosquitto*, void* ctx, int) {
    static_cast<std::atomic<std::uint64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
  });
  if (mosquitto_connect(m, a.host.c_str(), a.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "libmosquitto: cannot connect\n");
    return 1;
  }
  const std::string payload(static_cast<std::size_t>(a.bytes), 'x');
  std::vector<std::string> topics;
  for (int i = 0; i < a.rate; ++i) topics.push_back("bench/d" + std::to_string(i));
  std::uint64_t sent = 0;
  auto burst = [&] {
    for (const auto& t : topics) {
      if (mosquitto_publish(m, nullptr, t.c_str(), static_cast<int>(payload.size()), payload.data(),
                            qos, false) != MOSQ_ERR_SUCCESS) {
        return false;
      }
      ++sent;
    }
    return true;
  };
  auto drained = [&](Clock::time_point by) {
    while (Clock::now() < by) {
      if (done.load() >= sent) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (int i = 0; i < 2; ++i) {
    if (!burst()) return 1;
    drained(Clock::now() + std::chrono::seconds(1));
  }
  const auto before = done.load();
  const double cpu0 = CpuSeconds();
  auto next = Clock::now();
  double lastDrain = 0;
  for (int s = 0; s < a.seconds; ++s) {
    const auto t0 = Clock::now();
    if (!burst()) return 1;
    next += std::chrono::seconds(1);
    if (!drained(next + std::chrono::seconds(5))) {
      std::fprintf(stderr, "libmosquitto qos %d: a burst was not confirmed within 6 s\n", qos);
      return 1;
    }
    lastDrain = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_until(next);
  }
  const double cpu = CpuSeconds() - cpu0;
  const double messages = static_cast<double>(done.load() - before);
  std::printf(
      "libmosquitto qos %d: %.0f messages of %d bytes in %d s (%d a second, one burst): CPU "
      "%.1f %% of a core, %.1f us a message; last burst confirmed after %.0f ms\n",
      qos, messages, a.bytes, a.seconds, a.rate, 100.0 * cpu / a.seconds, 1e6 * cpu / messages,
      1000.0 * lastDrain);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (const char* p = std::getenv("OD_TEST_MQTT_PORT")) a.port = std::atoi(p);
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--port") {
      a.port = std::atoi(next().c_str());
    } else if (k == "--host") {
      a.host = next();
    } else if (k == "--rate") {
      a.rate = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--bytes") {
      a.bytes = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--seconds") {
      a.seconds = std::max(1, std::atoi(next().c_str()));
    } else if (k == "--qos") {
      a.qos = std::atoi(next().c_str());
    } else if (k == "--window") {
      a.window = std::atoi(next().c_str());
    } else if (k == "--mosquitto") {
      a.mosquitto = true;
    } else {
      std::fprintf(stderr,
                   "usage: od_mqtt_bench [--port P] [--host H] [--rate R] [--bytes B] "
                   "[--seconds S] [--qos 0|1] [--window W] [--mosquitto]\n");
      return 2;
    }
  }
  logger::Config lc;
  lc.Level = logger::WarnLevel;
  logger::InitLogger(lc);
  for (int qos : {0, 1}) {
    if (a.qos >= 0 && a.qos != qos) continue;
    if (a.mosquitto) {
      if (RunMosquitto(a, qos) != 0) return 1;
      continue;
    }
    if (Run(a, qos) != 0) return 1;
  }
  return 0;
}
