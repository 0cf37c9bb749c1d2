#include "opcda/services/settings.h"

#include <string>

namespace opcda::services {

driver::settings::Section SettingsSection(Settings& s) {
  using Row = driver::settings::Row;
  return {
      Row("client.checkInterval", &s.CheckInterval, std::to_string(kDefaultCheckInterval.count()),
          "s", "between connection checks; at least 30")
          .Lenient(),
      Row("client.syncInterval", &s.SyncInterval, std::to_string(kDefaultSyncInterval.count()), "s",
          "between reads of each server's items; at least 0.1")
          .Lenient(),
      Row("client.readWorkers", &s.ReadWorkers, "8", "",
          "threads of the read runs (as many again as stand-ins for slow runs); `0`: 8")
          .Lenient(),
      Row("client.spreadReads", &s.SpreadReads, "false", "",
          "`true`: the devices' first runs are spread over their interval")
          .Lenient(),
      Row("client.readMode", &s.ReadMode, "poll", "",
          "`poll`: every item is read each sync interval; `subscribe`: the servers report "
          "changes ([Read mode](#read-mode))")
          .Lenient(),
      Row("client.deadband", &s.Deadband, "0", "%",
          "with `subscribe`: a number's change smaller than this part of its range is not "
          "reported; 0 to 100")
          .Lenient(),
      Row("opcda.access", &s.Access, "", "",
          "`da` (the servers' custom interfaces, Windows), `com` (the automation wrapper) or "
          "`sim` (simulated servers); empty: `da` on Windows, else `sim`")
          .Lenient(),
      Row("opcda.simFile", &s.SimFile, "./etc/opcsim.yaml", "", "the simulated servers").Lenient(),
      Row("opcda.qualityField", &s.QualityField, "false", "",
          "`true`: a value of other than good quality is published with its quality "
          "([Quality](#quality))")
          .Lenient(),
  };
}

}  // namespace opcda::services
