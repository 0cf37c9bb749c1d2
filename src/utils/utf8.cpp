/*
 * DecodeUtf8 judges one sequence at a time; ValidUtf8 and RepairUtf8 walk the text with it. A
 * refused sequence still has size 1, so both loops move on at every step.
 */
#include "utils/utf8.h"

namespace utils {

Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const Utf8Char bad{};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() - i < len) return bad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms whose lead byte is allowed: E0 80 80 decodes to 0, below
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, len, true};
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = DecodeUtf8(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = DecodeUtf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.size));
    } else {
      // These three bytes encode U+FFFD, so a text with many bad bytes outgrows the reserve.
      out += "\xEF\xBF\xBD";
    }
    i += c.size;
  }
  return out;
}

}  // namespace utils
