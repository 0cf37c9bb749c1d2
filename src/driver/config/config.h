// The typed configuration: loaded once at start from flags, environment, the YAML file and
// built-in defaults (flag > env > file > default > flag default) and passed to what needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "conn/mq/config.h"
#include "driver/settings.h"
#include "logger/logger.h"

namespace driver {

inline constexpr const char* VERSION = "v4.1.8";

struct DriverConfig {
  std::string ID;
  std::string Name;
  std::uint32_t Timeout = 0;  // seconds per requested driver operation
};

struct HealthConfig {
  std::int32_t RequestTime = 0;  // seconds per health request
  std::int32_t Retry = 0;        // retries of a failed health request
};

struct DriverGrpcConfig {
  std::string Host;
  std::int32_t Port = 0;
  HealthConfig Health;
  std::int32_t WaitTime = 0;      // seconds between health checks and retries
  std::int32_t MaxReceiveMB = 0;  // largest request taken from the service, in MiB
  mq::TLSConfig TLS;              // off by default: the platform speaks plain text
};

struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project;
  DriverConfig Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  bool Pprof = false;                   // the profiling listener on port 10004
  std::string StatusListen;             // address of the status page; empty: none
  std::uint32_t StatusDeliveryLag = 0;  // seconds /healthz allows delivery to lag; 0: 30
  std::string StartFile;  // start configuration from this file instead of the platform
};

// Outcome of loading: exit status to end with (0: go on), the text already written, and the
// configuration when loading succeeded.
struct LoadOutcome {
  int exitStatus = 0;
  std::string message;  // what was written to the error stream (usage or the fatal line)
  Config config;
};

// Value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// Loads the configuration from the arguments, the environment and the configuration file: the
// frame's keys into the record returned, the keys of each section (a field driver's own
// settings) into the fields the section names. On a flag error or help request writes the
// usage and returns 2; on a fatal loading error writes one line to stderr and returns 1.
LoadOutcome LoadConfig(int argc, const char* const* argv,
                       const std::vector<settings::Section>& sections = {});

// The same with an injected environment and error stream.
LoadOutcome LoadConfig(int argc, const char* const* argv, EnvLookup env, std::ostream& err,
                       const std::vector<settings::Section>& sections = {});

// Sets every field of the section to its key's built-in default.
void ApplyDefaults(const settings::Section& section);

// The frame's keys, bound to the fields of c, in the order of the manual: what the loader
// fills, the built-in defaults and README's configuration table come from.
settings::Section FrameSettings(Config& c);

// The configuration every key at its built-in default; keys without one stay empty or zero.
// Code that gives a zero the meaning "not set" takes the default from here.
const Config& BuiltInDefaults();

// Shown instead of a password wherever a record holding one is written out.
inline constexpr const char* kPasswordMask = "******";

// The record with every field named, nested records in braces, passwords masked:
// "{ServiceID:s1 GroupID: Project:default Driver:{ID:drv1 ...} ...}".
std::string ConfigText(const Config& cfg);

}  // namespace driver
