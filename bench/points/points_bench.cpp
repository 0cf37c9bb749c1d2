// Throughput of point writing on one thread: a point of 20 numeric fields with typical tag
// rules, (1) to a broker client that does nothing and (2) to a local Mosquitto, compared in
// the same run with a plain libmosquitto publisher sending the same payloads already built.
// Usage: points_bench [seconds per phase=3]
//        points_bench --points N   (N points of mixed kinds to the no-op client; prints a hash)
// The broker: OD_TEST_MQTT_PORT when set, else a Mosquitto started here on a free port.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "conn/mq/broker_client.h"
#include "driver/points/points.h"
#include "logger/logger.h"
#include "support/fake_mq.h"
#include "support/wait.h"

namespace {

using Steady = std::chrono::steady_clock;
using driver::convert::Range;
using driver::convert::RangeCondition;
using driver::convert::Tag;
using driver::convert::TagValue;
using testing_support::FakeMQ;

// Twenty tags: plain, rounded, scaled 4-20 mA to 0-100, a plain range with "boundary" and a
// validity condition with "save".
std::vector<Tag> Tags() {
  std::vector<Tag> tags;
  for (int i = 0; i < 20; ++i) {
    Tag t;
    char id[32];
    std::snprintf(id, sizeof id, "Channel1.Device1.Tag%02d", i);
    t.ID = id;
    switch (i % 5) {
      case 0:
        break;
      case 1:
        t.Fixed = 2;
        break;
      case 2:
        t.TagValue = TagValue{0, 100, 4, 20};
        t.Fixed = 1;
        break;
      case 3: {
        Range r;
        r.MinValue = 0;
        r.MaxValue = 1000;
        r.Active = "boundary";
        t.Range = r;
        break;
      }
      case 4: {
        Range r;
        r.Method = "valid";
        RangeCondition c;
        c.Mode = "delta";
        c.Condition = "range";
        c.MinValue = -50;
        c.MaxValue = 50;
        c.DefaultCondition = true;
        r.Conditions = {c};
        r.Active = "boundary";
        r.InvalidAction = "save";
        t.Range = r;
        break;
      }
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

driver::entity::Point MakePoint(const std::vector<Tag>& tags, std::int64_t n) {
  driver::entity::Point p;
  p.Table = "model1";
  p.ID = "device0001";
  p.UnixTime = 1700000000000 + n;
  p.Fields.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    double v = 10.0 + static_cast<double>(i) + static_cast<double>(n % 97) * 0.137;
    p.Fields.push_back({&tags[i], utils::Any(v)});
  }
  return p;
}

struct Rate {
  double perSecond;
  std::int64_t count;
};

template <class F>
Rate Run(double seconds, F&& once) {
  const auto until = Steady::now() + std::chrono::duration<double>(seconds);
  const auto start = Steady::now();
  std::int64_t n = 0;
  while (true) {
    for (int k = 0; k < 64; ++k) once(n++);
    if (Steady::now() >= until) break;
  }
  double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  return {static_cast<double>(n) / elapsed, n};
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts a Mosquitto on a free loopback port; returns its pid and port.
std::pair<int, int> StartMosquitto() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  const std::string conf = "/tmp/od-points-bench-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n";
  int pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  testing_support::PollUntil([&] { return PortOpen(port); }, std::chrono::seconds(5),
                             std::chrono::milliseconds(10));
  return {pid, port};
}

}  // namespace

// A fixed number of points of every reading kind, for instruction counts (valgrind
// --tool=callgrind) and for comparing payloads between builds: prints a hash of them all.
int CountedRun(std::int64_t points, const std::vector<Tag>& tags,
               const std::shared_ptr<driver::TableIndex>& index) {
  auto noop = std::make_shared<FakeMQ>(FakeMQ::Keep::Last);
  driver::PointWriter writer(noop, "project1", index);
  std::uint64_t hash = 1469598103934665603ull;
  for (std::int64_t n = 0; n < points; ++n) {
    driver::entity::Point p = MakePoint(tags, n);
    for (std::size_t i = 0; i < p.Fields.size(); ++i) {
      const double v = *p.Fields[i].Value->As<double>();
      switch ((i / 5 + static_cast<std::size_t>(n)) % 4) {
        case 1:
          p.Fields[i].Value = utils::Any(static_cast<float>(v));
          break;
        case 2:
          p.Fields[i].Value = utils::Any(static_cast<std::int32_t>(v * 10));
          break;
        case 3:
          p.Fields[i].Value = utils::Any(static_cast<std::int64_t>(v) % 2 == 0);
          break;
        default:
          break;
      }
    }
    if (writer.WritePoints(std::move(p))) std::abort();
    for (const unsigned char c : noop->Last()) hash = (hash ^ c) * 1099511628211ull;
  }
  std::printf("%lld points, payload hash %016llx\n", static_cast<long long>(points),
              static_cast<unsigned long long>(hash));
  return 0;
}

int main(int argc, char** argv) {
  logger::Config quiet;
  quiet.Level = logger::ErrorLevel;
  logger::InitLogger(quiet);

  const auto tags = Tags();
  auto index = std::make_shared<driver::TableIndex>();
  if (argc > 2 && std::string(argv[1]) == "--points") {
    return CountedRun(std::atoll(argv[2]), tags, index);
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  // (1) No-op broker client: the cost of typing, conditioning and encoding.
  auto noop = std::make_shared<FakeMQ>(FakeMQ::Keep::Last);
  driver::PointWriter toNoop(noop, "project1", index);
  Rate encode = Run(seconds, [&](std::int64_t n) {
    if (toNoop.WritePoints(MakePoint(tags, n))) std::abort();
  });
  const std::size_t payloadSize = noop->Last().size();
  std::printf(
      "WritePoints to a no-op client: %.0f points/s on one thread (%lld points, %zu-byte "
      "payload, %.2f us/point)\n",
      encode.perSecond, static_cast<long long>(encode.count), payloadSize, 1e6 / encode.perSecond);

  // (1b) One device of 50,000 plain tags, listed in reverse key order: the cost of sorting the
  // keys grows with the device's size (it was quadratic).
  {
    std::vector<Tag> many(50000);
    for (std::size_t i = 0; i < many.size(); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "Tag%05zu", many.size() - 1 - i);
      many[i].ID = id;
    }
    Rate big = Run(seconds, [&](std::int64_t n) {
      if (toNoop.WritePoints(MakePoint(many, n))) std::abort();
    });
    std::printf(
        "WritePoints of one 50,000-tag device to a no-op client: %.1f ms/point (%lld "
        "points, %zu-byte payload)\n",
        1e3 / big.perSecond, static_cast<long long>(big.count), noop->Last().size());
  }

  // (2) A local Mosquitto.
  int brokerPid = -1;
  int port = 0;
  if (const char* env = std::getenv("OD_TEST_MQTT_PORT"); env != nullptr && *env != '\0') {
    port = std::atoi(env);
  } else {
    std::fflush(stdout);  // the child must not print our buffered lines again
    std::tie(brokerPid, port) = StartMosquitto();
  }
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  auto client = mq::NewBrokerClient(cfg);
  if (!client.ok()) {
    std::fprintf(stderr, "mqtt: %s\n", client.error().Text().c_str());
    return 1;
  }
  driver::PointWriter toBroker(client->first, "project1", index);

  // Baseline: libmosquitto alone, the same payloads built beforehand, each written before the
  // next.
  std::vector<std::string> payloads;
  {
    auto keep = std::make_shared<FakeMQ>(FakeMQ::Keep::Last);
    driver::PointWriter builder(keep, "project1", index);
    for (int n = 0; n < 97; ++n) {
      if (builder.WritePoints(MakePoint(tags, n))) std::abort();
      payloads.push_back(keep->Last());
    }
  }
  // Without a thread of its own, each publish is written before it returns.
  mosquitto_lib_init();
  mosquitto* raw = mosquitto_new(nullptr, true, nullptr);
  if (raw == nullptr || mosquitto_connect(raw, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "libmosquitto: cannot connect\n");
    return 1;
  }
  const std::string topic = "data/project1/model1/device0001";

  // Alternate short rounds, so that a change of load on the machine hits both alike.
  const int rounds = 10;
  Rate ours{0, 0};
  Rate baseline{0, 0};
  std::int64_t n = 0;
  for (int r = 0; r < rounds; ++r) {
    Rate a = Run(seconds / rounds, [&](std::int64_t) {
      if (toBroker.WritePoints(MakePoint(tags, n++))) std::abort();
    });
    Rate b = Run(seconds / rounds, [&](std::int64_t k) {
      const std::string& p = payloads[static_cast<std::size_t>(k % 97)];
      mosquitto_publish(raw, nullptr, topic.c_str(), static_cast<int>(p.size()), p.data(), 0,
                        false);
      // The CONNACK and anything left unwritten.
      if (k % 1000 == 0) mosquitto_loop(raw, 0, 1);
    });
    ours.count += a.count;
    ours.perSecond += a.perSecond / rounds;
    baseline.count += b.count;
    baseline.perSecond += b.perSecond / rounds;
  }
  mosquitto_disconnect(raw);
  mosquitto_destroy(raw);
  mosquitto_lib_cleanup();
  auto stats = client->first->GetStats();
  client->second();

  std::printf(
      "WritePoints to Mosquitto:      %.0f points/s (%llu handed to the network, %llu "
      "buffered, %llu dropped)\n",
      ours.perSecond, static_cast<unsigned long long>(stats.published),
      static_cast<unsigned long long>(stats.buffered),
      static_cast<unsigned long long>(stats.dropped));
  std::printf("raw libmosquitto, pre-built:   %.0f messages/s\n", baseline.perSecond);
  std::printf("ratio WritePoints / raw:       %.2f\n", ours.perSecond / baseline.perSecond);

  if (brokerPid > 0) {
    ::kill(brokerPid, SIGTERM);
    ::waitpid(brokerPid, nullptr, 0);
  }
  return 0;
}
