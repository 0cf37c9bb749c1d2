// A publishing process for the fault tests, so that a test can SIGKILL it: connects to
// Mosquitto through the outbox with its disk store, prints "ready", then publishes numbered
// messages round robin over its devices and prints "<device> <n>" once each is accepted and
// committed to the store (publishing alone does not wait for the disk).
//
//   od_outbox_publisher PORT STORE DEVICES COUNT [INTERVAL_MS [SUFFIX]]
//
// COUNT 0 publishes nothing: it sends what the store holds and waits to be killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "conn/mq/broker_client.h"
#include "logger/logger.h"
#include "utils/context.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT STORE DEVICES COUNT [INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  logger::Config lc;
  lc.Level = logger::InfoLevel;
  lc.Output = "file";
  lc.OutputFile = std::string(argv[2]) + ".log";
  logger::InitLogger(lc);

  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = std::atoi(argv[1]);
  cfg.MQTT.Qos = 1;
  cfg.MQTT.KeepAlive = 2;
  cfg.MQTT.ConnectTimeout = 2;
  cfg.Store.Path = argv[2];
  const int devices = std::atoi(argv[3]);
  const int count = std::atoi(argv[4]);
  const auto interval = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 5);
  const std::string suffix = argc > 6 ? argv[6] : "";
  auto client = mq::NewBrokerClient(cfg);
  if (!client) {
    std::printf("error %s\n", client.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto ctx = utils::Context::Background();
  for (int n = 0; n < count; ++n) {
    const int d = n % devices;
    const std::string dev = "d" + std::to_string(d);
    if (!client->first->Publish(ctx, {"faults", "kill", dev},
                                dev + " " + std::to_string(n) + suffix) &&
        client->first->Flush(std::chrono::seconds(10))) {
      std::printf("%d %d\n", d, n);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(interval);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
