// What the status listener serves, built from the figures: the Prometheus text exposition,
// the health verdict and the status document. Pure functions of their inputs, so tests can
// hand in their own figures, broker totals and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conn/mq/mq.h"
#include "status/figures.h"

namespace status {

struct Health {
  bool ok = true;
  std::vector<std::string> reasons;
};

inline constexpr std::chrono::seconds kDefaultDeliveryLag{30};

// Healthy when the driver is started, the broker connected, every configured device that
// published since it was configured did so within its last three intervals, and delivery
// keeps up: not when the broker has been blocked, or has confirmed nothing of what is in
// flight, for longer than lag, when the outbox's oldest message is older than lag (broker
// totals, when there is a client), or when none of the configured devices has published within
// three of its intervals since it was configured.
Health CheckHealth(const Figures& f, std::int64_t steadyNowNs,
                   const std::optional<mq::Stats>& broker = std::nullopt,
                   std::chrono::seconds lag = kDefaultDeliveryLag);

// The health verdict as a small JSON document.
std::string HealthJson(const Health& h);

// Prometheus text format 0.0.4. broker: totals of the broker client, when there is one.
std::string Exposition(const Figures& f, const std::optional<mq::Stats>& broker);

// The state shown by the status page.
std::string StatusJson(const Figures& f, const std::optional<mq::Stats>& broker,
                       std::int64_t steadyNowNs);

// The self-contained status page.
const std::string& StatusPage();

}  // namespace status
