/*
 * Topics are built, split and matched level by level. Matching works on views that shrink from the
 * front, so it copies no text.
 */
#include "conn/mq/topic.h"

namespace mq {

std::string JoinTopic(const std::vector<std::string>& parts, char sep) {
  // Counts the separators; the empty case is kept apart because 0 - 1 would wrap to a huge size.
  std::size_t size = parts.empty() ? 0 : parts.size() - 1;
  for (const auto& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, char sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Stops one part early to leave room for the remainder: "a/b/c" with n = 2 gives "a" and "b/c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  out.emplace_back(s);
  return out;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Topics starting with '$' are not matched by a leading wildcard.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  while (true) {
    auto fpos = filter.find('/');
    std::string_view flevel = filter.substr(0, fpos);
    if (flevel == "#") return true;
    auto tpos = topic.find('/');
    std::string_view tlevel = topic.substr(0, tpos);
    if (flevel != "+" && flevel != tlevel) return false;
    // Once either side runs out, the answer is final: "a/+" does not match "a", and "a" does not
    // match "a/b".
    bool fend = fpos == std::string_view::npos;
    bool tend = tpos == std::string_view::npos;
    if (fend || tend) {
      // "a/#" also matches "a".
      return (fend && tend) || (tend && filter.substr(fpos + 1) == "#");
    }
    filter.remove_prefix(fpos + 1);
    topic.remove_prefix(tpos + 1);
  }
}

}  // namespace mq
