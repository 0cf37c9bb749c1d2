#include "opcda/access/browse.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace opcda::access {

utils::Error UnknownBranch(const std::string& path, bool isItem) {
  if (isItem) return utils::Error(fmt::format("{} is an item, not a branch", path));
  return utils::Error(fmt::format("unknown branch: {}", path));
}

utils::Status CheckBrowseRequest(const BrowseRequest& request) {
  if (request.depth < 1 || request.depth > kMaxBrowseDepth) {
    return utils::Error(
        fmt::format("depth must be from 1 to {}, not {}", kMaxBrowseDepth, request.depth));
  }
  if (request.maxItems == 0) return utils::Error("the item limit must be above 0");
  return {};
}

TreeBuilder::TreeBuilder(BrowseRequest request, char separator)
    : request_(std::move(request)),
      sep_(separator),
      prefix_(request_.path.empty() ? std::string() : request_.path + separator) {}

bool TreeBuilder::Under(std::string_view id) {
  if (prefix_.empty()) return true;
  if (id == request_.path) pathIsItem_ = true;
  return id.size() > prefix_.size() && id.substr(0, prefix_.size()) == prefix_;
}

void TreeBuilder::Add(BrowseItem item) {
  const std::string& id = item.itemId;
  if (!Under(id)) return;
  found_ = true;
  const std::string_view rel = std::string_view(id).substr(prefix_.size());
  // Where the rel's segment at the depth limit ends, if the id goes deeper.
  std::size_t at = 0;
  int level = 0;
  for (; level < request_.depth; ++level) {
    at = rel.find(sep_, at);
    if (at == std::string_view::npos) break;
    if (level + 1 < request_.depth) ++at;
  }
  if (level < request_.depth) {
    const std::size_t last = rel.rfind(sep_);
    item.name = std::string(rel.substr(last == std::string_view::npos ? 0 : last + 1));
    std::string key(rel);
    if (items_.size() >= request_.maxItems) {
      auto last = std::prev(items_.end());
      truncated_ = true;
      if (!(key < last->first)) return;
      items_.erase(last);
    }
    items_.emplace(std::move(key), std::move(item));
    return;
  }
  std::string edge(rel.substr(0, at));
  if (edges_.count(edge) != 0) return;
  if (edges_.size() >= request_.maxItems) {
    auto last = std::prev(edges_.end());
    truncated_ = true;
    if (!(edge < *last)) return;
    edges_.erase(last);
  }
  edges_.insert(std::move(edge));
}

namespace {

struct Node {
  bool expanded = true;
  std::map<std::string, Node> children;
  std::vector<BrowseItem> items;
};

Node& Walk(Node& root, std::string_view rel, char sep) {
  Node* n = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = rel.find(sep, start);
    if (at == std::string_view::npos) return *n;
    n = &n->children[std::string(rel.substr(start, at - start))];
    start = at + 1;
  }
}

BrowseBranch Convert(Node& n, std::string name, std::string path, char sep) {
  BrowseBranch b;
  b.expanded = n.expanded;
  b.items = std::move(n.items);
  std::sort(b.items.begin(), b.items.end(),
            [](const BrowseItem& x, const BrowseItem& y) { return x.name < y.name; });
  for (auto& [childName, child] : n.children) {
    std::string childPath = path;
    if (!childPath.empty()) childPath += sep;
    childPath += childName;
    b.branches.push_back(Convert(child, childName, std::move(childPath), sep));
  }
  b.name = std::move(name);
  b.path = std::move(path);
  return b;
}

}  // namespace

BrowseResult TreeBuilder::Finish() {
  Node root;
  for (auto& [rel, item] : items_) Walk(root, rel, sep_).items.push_back(std::move(item));
  for (const auto& edge : edges_) {
    Node& parent = Walk(root, edge, sep_);
    const std::size_t at = edge.rfind(sep_);
    Node& n = parent.children[edge.substr(at == std::string::npos ? 0 : at + 1)];
    n.expanded = false;
  }
  items_.clear();
  edges_.clear();
  BrowseResult r;
  const std::size_t at = request_.path.rfind(sep_);
  r.root = Convert(root, request_.path.substr(at == std::string::npos ? 0 : at + 1), request_.path,
                   sep_);
  r.truncated = truncated_;
  return r;
}

}  // namespace opcda::access
