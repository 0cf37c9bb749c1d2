// The YAML configuration file as the program loads it at start-up (flags, environment, file).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "driver/config/config.h"
#include "opcda/services/settings.h"

namespace {

std::string MakeDir() {
  char tmpl[] = "/tmp/od-fuzz-config.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = MakeDir();
  static const std::string file = dir + "/config.yaml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const char* argv[] = {"opcda-driver", "--config", dir.c_str()};
  std::ostringstream err;
  opcda::services::Settings driverSettings;  // the program's own section, as main registers it
  auto out = driver::LoadConfig(
      3, argv, [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, err,
      {opcda::services::SettingsSection(driverSettings)});
  if (out.exitStatus == 0) {
    // The loaded record is printed at start-up.
    (void)driver::ConfigText(out.config);
  }
  return 0;
}
