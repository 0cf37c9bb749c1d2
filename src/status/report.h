// What the status listener serves, built from the figures: the Prometheus text exposition,
// the health verdict and the status document. Pure functions of their inputs, so tests can
// hand in their own figures, broker totals and clock.
#pragma once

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

// Healthy when the driver is started, the broker connected and every configured device that
// published since it was configured did so within its last three intervals.
Health CheckHealth(const Figures& f, std::int64_t steadyNowNs);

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
