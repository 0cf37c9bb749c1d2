// UTF-8 decoding, strict: overlong forms, surrogate halves and code points above U+10FFFF are
// refused, so text that passes here is what every reader downstream (JSON, logs) accepts too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t rune = kReplacementChar;
  std::size_t size = 1;  // bytes taken; 1 for a byte that starts no well-formed sequence
  bool valid = false;
};

// The sequence at s[i] (i < s.size()); a broken one gives U+FFFD for its first byte alone.
Utf8Char DecodeUtf8(std::string_view s, std::size_t i);

// White space as Unicode defines it: the ASCII spaces, U+0085, U+00A0 and the space separators.
constexpr bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);
// s with each byte of a broken UTF-8 sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view s);

}  // namespace utils
