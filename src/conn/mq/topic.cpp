#include "conn/mq/topic.h"

#include <fmt/format.h>

#include "utils/utf8.h"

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

namespace {

bool Control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool Noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// The first fault of text as topic characters; levels also refuse '/'.
std::string CharFault(std::string_view text, bool level) {
  for (std::size_t i = 0; i < text.size();) {
    const utils::Utf8Char c = utils::DecodeUtf8(text, i);
    if (!c.valid) return "is not valid UTF-8";
    if (Control(c.rune)) {
      return fmt::format("holds the control character U+{:04X}", static_cast<unsigned>(c.rune));
    }
    if (Noncharacter(c.rune)) {
      return fmt::format("holds the noncharacter U+{:04X}", static_cast<unsigned>(c.rune));
    }
    if (c.rune == '+' || c.rune == '#' || (level && c.rune == '/')) {
      return fmt::format("holds '{}'", static_cast<char>(c.rune));
    }
    i += c.size;
  }
  return {};
}

}  // namespace

std::string LevelFault(std::string_view level) { return CharFault(level, true); }

std::string TopicNameFault(std::string_view topic) {
  if (topic.empty()) return "is empty";
  if (topic.size() > 65535) return fmt::format("is {} bytes long (65535 at most)", topic.size());
  return CharFault(topic, false);
}

std::string ShowLevel(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const utils::Utf8Char c = utils::DecodeUtf8(text, i);
    if (!c.valid) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
    } else if (c.rune == '\n') {
      out += "\\n";
    } else if (c.rune == '\r') {
      out += "\\r";
    } else if (c.rune == '\t') {
      out += "\\t";
    } else if (Control(c.rune)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c.rune));
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  out += '"';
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
