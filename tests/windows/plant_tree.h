// The tree both stand-ins' browse shows over an address space kept as a sorted map of dotted
// item ids: a branch is every prefix "A.B." some id continues below; a flat space has no
// branches and lists every id as a leaf.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace planttree {

// "A.B." for the position {"A", "B"}; "" at the root.
inline std::string PrefixOf(const std::vector<std::string>& at) {
  std::string out;
  for (const auto& name : at) out += name + ".";
  return out;
}

// Some id lies below path.
template <class Item>
bool IsBranch(const std::map<std::string, Item>& items, const std::string& path) {
  const std::string prefix = path + ".";
  auto it = items.lower_bound(prefix);
  return it != items.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// The names of the branches right below prefix, sorted, each once.
template <class Item>
std::vector<std::string> Branches(const std::map<std::string, Item>& items,
                                  const std::string& prefix, bool flat) {
  if (flat) return {};
  std::set<std::string> names;
  for (const auto& [id, item] : items) {
    if (id.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t dot = id.find('.', prefix.size());
    if (dot != std::string::npos) names.insert(id.substr(prefix.size(), dot - prefix.size()));
  }
  return {names.begin(), names.end()};
}

// The names of the items right below prefix, in id order; in a flat space every whole id.
template <class Item>
std::vector<std::string> Leaves(const std::map<std::string, Item>& items, const std::string& prefix,
                                bool flat) {
  std::vector<std::string> out;
  for (const auto& [id, item] : items) {
    if (flat) {
      out.push_back(id);
    } else if (id.compare(0, prefix.size(), prefix) == 0 &&
               id.find('.', prefix.size()) == std::string::npos) {
      out.push_back(id.substr(prefix.size()));
    }
  }
  return out;
}

// The whole ids of every item below prefix, at any depth, in id order.
template <class Item>
std::vector<std::string> AllBelow(const std::map<std::string, Item>& items,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [id, item] : items) {
    if (id.compare(0, prefix.size(), prefix) == 0) out.push_back(id);
  }
  return out;
}

}  // namespace planttree
