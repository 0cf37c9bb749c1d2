// The figures the status listener shows, gathered from the modules at every scrape. Modules
// below status (logger, scheduler, broker connection) are read directly; modules above it
// register a source, wired in by the program's entry, so that none of them includes status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/stats.h"

namespace status {

struct DeviceFigures {
  std::string table, id;
  bool configured = false;
  std::int64_t intervalMs = 0;
  std::uint64_t points = 0, errors = 0;
  std::int64_t lastUnixMs = 0;          // time of the last published point
  std::int64_t lastSteadyNs = 0;        // when it was published
  std::int64_t configuredSteadyNs = 0;  // when the start configuration listed it
  std::string payload;                  // the last message; only when asked for
};

struct ClientFigures {
  std::string key;
  bool live = false;  // a client under this key exists
  bool connected = false;
  utils::Histogram::Snapshot syncRead;
  std::int64_t itemsFailing = 0, itemsBadQuality = 0;
};

struct Figures {
  bool driverStarted = false;
  int brokerConnected = -1;               // -1 unknown, 0 down, 1 up
  std::int64_t brokerBlockedSinceNs = 0;  // steady clock; 0: the broker reads
  std::uint64_t pointsPublished = 0, fieldsPublished = 0, publishErrors = 0;
  std::vector<DeviceFigures> devices;
  std::vector<ClientFigures> clients;
  utils::Histogram::Snapshot readLateness;
  std::uint64_t readRunsSkipped = 0;
  int linkUp = 0;
  std::uint64_t healthCheckFailures = 0, linkRestarts = 0;
  std::vector<std::pair<std::string, std::uint64_t>> streamReopens;
  std::uint64_t commands = 0, commandFailures = 0, tagWrites = 0, tagWriteFailures = 0;
  std::array<std::uint64_t, 4> logRecords{};  // debug, info, warn, error
};

// A module above status.
struct Source {
  std::string name;  // one source per name
  // Fills the module's part; payloads only when withPayloads (the status document).
  std::function<void(Figures&, bool withPayloads)> collect;
  // Per-device detail on or off: on while a listener runs. May be empty.
  std::function<void(bool)> keepDetail;
};

// Registers a source for the rest of the process; one of the same name is replaced, so
// registering again does not count twice.
void AddSource(Source source);

// The figures of now: of the modules below status and of every source.
Figures Collect(bool withPayloads);

// Turns per-device detail on or off in every source, present and future.
void KeepDetail(bool on);

}  // namespace status
