// "opcda-driver browse" and "opcda-driver servers" as a plant engineer runs them: the real
// binary against a simulation file, its output, error lines and exit statuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSim = R"(servers:
  - progId: Sim.Server.1
    clsid: "{6E0D5C9A-0000-4000-8000-000000000001}"
    description: Simulated plant
    items:
      - {id: Plant.Line1.Temp, type: VT_R8, value: 21.5, units: degC, description: Inlet}
      - {id: Plant.Line1.Outcome, type: VT_BOOL, value: true, writable: false}
      - {id: Plant.Line2.X, type: VT_I4, value: 1}
      - {id: Flat, type: VT_BSTR, value: a}
  - progId: Sim.Broken.1
    browseFails: true
)";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "sim.yaml") << kSim;
    std::ofstream(dir_ / "etc" / "config.yaml")
        << "opcda:\n  access: sim\n  simFile: " << (dir_ / "sim.yaml").string() << "\n";
  }

  // The binary in the test's folder, with a clean environment.
  Outcome Exec(const std::vector<std::string>& args) {
    std::vector<std::string> argv{OD_DRIVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::ProcessOptions o;
    o.cwd = dir_.path();
    o.cleanEnv = true;
    testing_support::Process p(argv, o);
    Outcome r;
    r.status = testing_support::ExitCode(p.Wait(std::chrono::seconds(60)));
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  testing_support::TempDir dir_{"tool-test"};
};

TEST_F(ToolTest, BrowsePrintsTheTreeAsIndentedJson) {
  // The configuration folder of a normal run (./etc/) unless --config names another.
  for (const auto& extra : {std::vector<std::string>{},
                            std::vector<std::string>{"--config", (dir_ / "etc").string()}}) {
    std::vector<std::string> args{"browse", "--progId", "Sim.Server.1", "--depth", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = Exec(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n  \"branches\": ["), std::string::npos) << r.out;  // indented
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["server"], "Sim.Server.1");
    EXPECT_EQ(j["truncated"], false);
    ASSERT_EQ(j["items"].size(), 1u);
    EXPECT_EQ(j["items"][0]["itemId"], "Flat");
    ASSERT_EQ(j["branches"].size(), 1u);
    const auto& plant = j["branches"][0];
    EXPECT_EQ(plant["path"], "Plant");
    EXPECT_EQ(plant["expanded"], true);
    ASSERT_EQ(plant["branches"].size(), 2u);
    EXPECT_EQ(plant["branches"][0]["path"], "Plant.Line1");
    EXPECT_EQ(plant["branches"][0]["expanded"], false);
    EXPECT_FALSE(plant["branches"][0].contains("items"));
  }

  const Outcome r = Exec(
      {"browse", "--clsid", "{6E0D5C9A-0000-4000-8000-000000000001}", "--path", "Plant.Line1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["items"], nlohmann::json::parse(R"([
    {"itemId": "Plant.Line1.Outcome", "name": "Outcome", "dataType": "VT_BOOL", "read": true,
     "write": false},
    {"itemId": "Plant.Line1.Temp", "name": "Temp", "dataType": "VT_R8", "read": true,
     "write": true, "units": "degC", "description": "Inlet"}])"));
}

TEST_F(ToolTest, FlatAndServers) {
  const Outcome flat = Exec({"browse", "--progId", "Sim.Server.1", "--depth", "16", "--flat"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(flat.out, "Flat\nPlant.Line1.Outcome\nPlant.Line1.Temp\nPlant.Line2.X\n");

  const Outcome servers = Exec({"servers", "--host", "anyhost"});
  ASSERT_EQ(servers.status, 0) << servers.err;
  EXPECT_EQ(nlohmann::json::parse(servers.out), nlohmann::json::parse(R"({"host": "anyhost",
    "servers": [{"progId": "Sim.Broken.1", "clsid": "", "description": ""},
                {"progId": "Sim.Server.1", "clsid": "{6E0D5C9A-0000-4000-8000-000000000001}",
                 "description": "Simulated plant"}]})"));
}

TEST_F(ToolTest, FailuresEndWithStatusOneAndOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "usage: opcda-driver browse --progId P [--clsid C] [--host H] [--path BRANCH] [--depth N] "
      "[--flat] [--config DIR]\n";
  const Case cases[] = {
      {{"browse", "--progId", "No.Such.1"},
       "opcda-driver browse No.Such.1: TryConnect was not successful: connection failed: "
       "0x800401F3 invalid class string; check the ProgID or CLSID: \"opcda-driver servers\" "
       "lists the servers registered there\n"},
      {{"browse", "--progId", "Sim.Server.1", "--path", "Plant.Nope"},
       "opcda-driver browse Sim.Server.1: unknown branch: Plant.Nope\n"},
      {{"browse", "--progId", "Sim.Broken.1"},
       "opcda-driver browse Sim.Broken.1: 0x80004001 not implemented: the server cannot be "
       "browsed\n"},
      {{"browse"}, "browse needs --progId or --clsid; " + usage},
      {{"browse", "--progId", "Sim.Server.1", "--depth", "x"},
       "--depth must be a whole number, not \"x\"; " + usage},
      {{"browse", "--progId", "Sim.Server.1", "--depth", "0"},
       "depth must be from 1 to 16, not 0; " + usage},
      {{"browse", "--progId"}, "--progId needs a value; " + usage},
      {{"servers", "--path", "A"},
       "unknown argument --path; usage: opcda-driver servers [--host H] [--config DIR]\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = Exec(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A configuration folder without a file: the loader's own line.
  const Outcome r = Exec({"servers", "--config", (dir_ / "none").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("读取配置错误"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
