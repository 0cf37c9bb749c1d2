// The frame's configuration: loaded once at start from flags, environment, the YAML file and
// built-in defaults (flag > env > file > default > flag default) into the record `C`.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "conn/mq/config.h"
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
};

// The process-wide configuration. Filled by LoadConfig before anything else runs; completed
// by the application constructor; afterwards only GroupID changes (from a start request).
extern Config C;

// Outcome of loading: exit status to end with (0: go on), and the text already written.
struct LoadOutcome {
  int exitStatus = 0;
  std::string message;  // what was written to the error stream (usage or the fatal line)
};

// Value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// Loads C from the arguments, the environment and the configuration file. On a flag error or
// help request writes the usage and returns 2; on a fatal loading error writes one line to
// stderr and returns 1.
LoadOutcome LoadConfig(int argc, const char* const* argv);

// The same with an injected environment and error stream. The environment stays in use for
// the single-key reads below until the next load.
LoadOutcome LoadConfig(int argc, const char* const* argv, EnvLookup env, std::ostream& err);

// Single keys by name with the same precedence; the environment variable of the key's
// upper-cased name is consulted even when no other source knows the key.
bool GetBool(const std::string& key);
std::int64_t GetInt(const std::string& key);
double GetFloat(const std::string& key);
std::string GetString(const std::string& key);
// The group id is the one field that changes while tasks read it (taken over from the first
// start configuration that carries one when none is configured): use these, not C.GroupID.
std::string GetGroupID();
void SetGroupID(const std::string& group);

// Registers a built-in default for a key read by name (driver-specific keys). Registrations
// survive later loads.
void SetDefault(const std::string& key, const std::string& value);

// Shown instead of a password wherever a record holding one is written out.
inline constexpr const char* kPasswordMask = "******";

// The record with every field named, nested records in braces, passwords masked:
// "{ServiceID:s1 GroupID: Project:default Driver:{ID:drv1 ...} ...}".
std::string ConfigText(const Config& cfg);

}  // namespace driver
