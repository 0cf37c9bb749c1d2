// README's configuration table and etc/config.yaml against the key table they describe: the
// frame's keys and the OPC DA driver's, as the program registers them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/config/config.h"
#include "opcda/services/settings.h"
#include "support/files.h"
#include "utils/strings.h"

namespace {

using driver::settings::Key;

std::vector<Key> ProgramKeys() {
  driver::Config frame;
  opcda::services::Settings opcda;
  std::vector<Key> keys;
  for (const auto& row : driver::FrameSettings(frame)) keys.push_back(row.key);
  for (const auto& row : opcda::services::SettingsSection(opcda)) keys.push_back(row.key);
  return keys;
}

std::string ReadSourceFile(const std::string& rel) {
  return testing_support::ReadFile(std::string(OD_SOURCE_DIR) + "/" + rel);
}

constexpr const char* kHeader = "| Key | Default | Unit | Range | Meaning |";

// README's row of a key.
std::string ManualRow(const Key& k) {
  std::string def = !k.def ? "none" : k.def->empty() ? "empty" : "`" + *k.def + "`";
  std::string range;
  if (k.range) {
    range = fmt::format("{}-{}", k.range->min, k.range->max);
    if (k.range->zeroTakesDefault) range += " or 0";
  }
  return fmt::format("| `{}` | {} | {} | {} | {} |", k.name, def, k.unit, range, k.help);
}

TEST(SettingsTable, ReadmeHasOneRowPerKeyAsTheTableDescribesIt) {
  std::vector<std::string> want = {kHeader, "|---|---|---|---|---|"};
  for (const auto& k : ProgramKeys()) want.push_back(ManualRow(k));

  std::istringstream readme(ReadSourceFile("README.md"));
  std::vector<std::string> got;
  for (std::string line; std::getline(readme, line);) {
    if (got.empty() && line != kHeader) continue;
    if (line.empty() || line.front() != '|') break;
    got.push_back(line);
  }
  if (got == want) return;
  std::string diff, block;
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(nothing)";
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    if (g != w) diff += "  README: " + g + "\n  table:  " + w + "\n";
  }
  for (const auto& line : want) block += line + "\n";
  ADD_FAILURE() << "README.md's configuration table differs from the key table:\n"
                << diff << "It should read:\n"
                << block;
}

// Dotted lower-case key to text of every scalar of a YAML mapping.
void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  for (const auto& entry : node) {
    const std::string key = prefix + utils::Lower(entry.first.Scalar());
    if (entry.second.IsMap()) {
      Flatten(entry.second, key + ".", out);
    } else if (entry.second.IsScalar()) {
      out[key] = entry.second.Scalar();
    } else {
      out[key] = "";
    }
  }
}

// The keys a commented YAML file names, set or in a comment ("#   enable: true" under
// "  # tls:" under "driverGrpc:"), by indentation.
std::set<std::string> NamedKeys(const std::string& text) {
  static const std::regex kLine(R"(^( *)(?:# ?)?( *)([A-Za-z][A-Za-z0-9]*):(?: |$))");
  std::vector<std::pair<std::size_t, std::string>> path;
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    const std::size_t indent = m[1].length() + m[2].length();
    while (!path.empty() && path.back().first >= indent) path.pop_back();
    std::string key;
    for (const auto& [_, name] : path) key += name + ".";
    key += m[3].str();
    path.emplace_back(indent, m[3].str());
    out.insert(utils::Lower(key));
  }
  return out;
}

TEST(SettingsTable, ShippedConfigurationNamesEveryKeyAndSetsOnlyDefaults) {
  const std::string text = ReadSourceFile("etc/config.yaml");
  std::map<std::string, std::string> set;
  Flatten(YAML::Load(text), "", set);
  std::map<std::string, Key> keys;
  for (const auto& k : ProgramKeys()) keys.emplace(utils::Lower(k.name), k);

  for (const auto& [name, value] : set) {
    SCOPED_TRACE(name);
    auto it = keys.find(name);
    if (it == keys.end()) {
      ADD_FAILURE() << "etc/config.yaml sets a key the program does not know";
      continue;
    }
    if (it->second.def) {
      EXPECT_EQ(value, *it->second.def) << "not the built-in default";
    }
  }
  const std::set<std::string> named = NamedKeys(text);
  for (const auto& [name, k] : keys) {
    EXPECT_TRUE(named.count(name)) << "etc/config.yaml does not show " << k.name;
  }
}

}  // namespace
