#include "utils/json_string.h"

#include <array>

#include "utils/utf8.h"

namespace utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII characters written as they are; the rest of ASCII is escaped and every byte from 0x80
// up is looked at as UTF-8.
constexpr std::array<bool, 256> PlainTable(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = PlainTable(false);
constexpr std::array<bool, 256> kPlainHtml = PlainTable(true);

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape) {
  const std::array<bool, 256>& plain = escape == JsonEscape::kHtml ? kPlainHtml : kPlain;
  out += '"';
  std::size_t start = 0;  // the first byte not yet copied
  auto flush = [&](std::size_t i) {
    if (start < i) out.append(s.data() + start, i - start);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const Utf8Char u = DecodeUtf8(s, i);
    if (!u.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (u.rune == 0x2028 || u.rune == 0x2029) {
      flush(i);
      out += u.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + u.size;
    }
    i += u.size;
  }
  flush(s.size());
  out += '"';
}

}  // namespace utils
