// A browse answer made from a flat list of item ids, split into branches at a separator: the
// simulation's items, and servers whose name space is flat but whose ids are dotted.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "opcda/access/access.h"
#include "utils/error.h"

namespace opcda::access {

// The error of a browse whose path names no branch; "is an item" when it names an item.
utils::Error UnknownBranch(const std::string& path, bool isItem = false);
// A request outside the bounds (depth from 1 to kMaxBrowseDepth, maxItems above 0).
utils::Status CheckBrowseRequest(const BrowseRequest& request);

class TreeBuilder {
 public:
  explicit TreeBuilder(BrowseRequest request, char separator = '.');

  // Takes the item when its id lies under the request's path and within its depth (name is
  // set here); an id deeper down names the branch at the depth limit instead. Keeps the
  // maxItems items first by id, so that a truncated answer is the same on every call.
  void Add(BrowseItem item);
  // Whether Add would take an id (notes an id equal to the path): lets a caller skip making
  // items that are not asked for.
  bool Under(std::string_view id);

  // Some id lay under the path (or the path is the root).
  bool FoundPath() const { return request_.path.empty() || found_; }
  // An id equal to the path: the path names an item.
  bool PathIsItem() const { return pathIsItem_; }

  BrowseResult Finish();

 private:
  const BrowseRequest request_;
  const char sep_;
  const std::string prefix_;  // path and separator; empty for the root
  bool found_ = false;
  bool pathIsItem_ = false;
  bool truncated_ = false;
  std::map<std::string, BrowseItem> items_;  // by id relative to the path
  std::set<std::string> edges_;              // branches at the depth limit, relative
};

}  // namespace opcda::access
