// The OPC DA driver's settings (client.*, opcda.*): their record, defaults and key rows. main
// registers the rows with the configuration loader, which fills the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "driver/settings.h"

namespace opcda::services {

// Defaults of client.checkInterval and client.syncInterval; the driver also falls back to
// them when it cannot use the value given.
inline constexpr std::chrono::seconds kDefaultCheckInterval{30};
inline constexpr std::chrono::seconds kDefaultSyncInterval{1};

// A value that does not convert counts as zero (or empty); DriverOptions applies the floors,
// so a bad value never keeps the program from starting.
struct Settings {
  std::int64_t CheckInterval = 0;  // client.checkInterval: seconds between supervision passes
  double SyncInterval = 0;         // client.syncInterval: seconds between reads of all items
  std::int64_t ReadWorkers = 8;    // client.readWorkers: read-run workers; 0: 8
  bool SpreadReads = false;        // client.spreadReads: first runs spread over the interval
  std::string ReadMode;            // client.readMode: "poll" or "subscribe"; else poll
  double Deadband = 0;             // client.deadband: percent of a number's range, subscriptions
  std::string Access;              // opcda.access: "da", "com" or "sim"; empty: the build's default
  std::string SimFile;             // opcda.simFile
  bool QualityField = false;       // opcda.qualityField: publish the quality of a bad value
};

// The key rows of s, in the order of the manual.
driver::settings::Section SettingsSection(Settings& s);

}  // namespace opcda::services
