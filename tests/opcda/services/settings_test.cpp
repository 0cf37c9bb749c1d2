// The driver's own settings reach it through its rows, registered with the frame's loader.
#include "opcda/services/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/config/config.h"
#include "support.h"

namespace opcda::services {
namespace {

using testing::TempDir;

// Loads dir's configuration file with the given environment into a fresh record.
Settings Load(const std::string& dir, std::map<std::string, std::string> env = {}) {
  Settings s;
  const char* argv[] = {"opcda-driver", "--config", dir.c_str()};
  std::ostringstream err;
  auto out = driver::LoadConfig(3, argv,
                                [env](const std::string& name) -> std::optional<std::string> {
                                  auto it = env.find(name);
                                  if (it == env.end()) return std::nullopt;
                                  return it->second;
                                },
                                err, {SettingsSection(s)});
  EXPECT_EQ(out.exitStatus, 0) << out.message;
  return s;
}

TEST(SettingsTest, DefaultsFileEnvironmentAndLenientValues) {
  TempDir dir;
  dir.Write("config.yaml", "");
  Settings s = Load(dir.path().string());
  EXPECT_EQ(s.CheckInterval, kDefaultCheckInterval.count());
  EXPECT_DOUBLE_EQ(s.SyncInterval, 1);
  EXPECT_EQ(s.ReadWorkers, 8);
  EXPECT_FALSE(s.SpreadReads);
  EXPECT_EQ(s.Access, "");
  EXPECT_EQ(s.SimFile, "./etc/opcsim.yaml");
  EXPECT_FALSE(s.QualityField);

  // Keys in any letter case; the file, then the environment over it.
  dir.Write("config.yaml",
            "Client: {CheckInterval: 45, syncInterval: 0.25, readWorkers: 4}\n"
            "opcda: {access: sim, qualityField: 1}\n");
  s = Load(dir.path().string(), {{"CLIENT.SPREADREADS", "true"}, {"OPCDA.SIMFILE", "/x.yaml"}});
  EXPECT_EQ(s.CheckInterval, 45);
  EXPECT_DOUBLE_EQ(s.SyncInterval, 0.25);
  EXPECT_EQ(s.ReadWorkers, 4);
  EXPECT_TRUE(s.SpreadReads);
  EXPECT_EQ(s.Access, "sim");
  EXPECT_EQ(s.SimFile, "/x.yaml");
  EXPECT_TRUE(s.QualityField);

  // A value that does not convert counts as zero: DriverOptions applies the floors and the
  // program still starts.
  dir.Write("config.yaml", "client: {checkInterval: soon, syncInterval: [1]}\n");
  s = Load(dir.path().string(), {{"CLIENT.READWORKERS", "many"}});
  EXPECT_EQ(s.CheckInterval, 0);
  EXPECT_DOUBLE_EQ(s.SyncInterval, 0);
  EXPECT_EQ(s.ReadWorkers, 0);
}

TEST(SettingsTest, ShippedConfigurationLoads) {
  Settings s = Load(std::string(OD_SOURCE_DIR) + "/etc/");
  EXPECT_EQ(s.CheckInterval, 30);
  EXPECT_DOUBLE_EQ(s.SyncInterval, 1);
}

}  // namespace
}  // namespace opcda::services
