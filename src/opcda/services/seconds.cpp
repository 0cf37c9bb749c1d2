/*
 * Converts seconds to text and back. Parsing uses integers throughout, so no digit is lost to
 * floating-point rounding.
 */
#include "opcda/services/seconds.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace opcda::services {

std::string FormatSeconds(double seconds) {
  if (std::isnan(seconds)) return "NaNs";
  if (std::isinf(seconds)) return seconds > 0 ? "+Infs" : "-Infs";
  return fmt::format("{:.6f}s", seconds);
}

utils::Result<std::chrono::nanoseconds> ParseSeconds(const std::string& text) {
  auto invalid = [&] { return utils::Error(fmt::format("invalid duration \"{}\"", text)); };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Nanoseconds as an unsigned magnitude, checked against the signed range as it grows.
  constexpr std::uint64_t kLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t whole = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // The limit is 9223372036 whole seconds. Checking after each digit keeps both this product and
    // the later multiplication within 64 unsigned bits.
    if (whole > kLimit / 1000000000ULL) return invalid();
  }
  std::uint64_t frac = 0;
  std::size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are accepted but cut off, not rounded.
      if (fracDigits < 9) {
        frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++fracDigits;
      }
    }
  }
  // Exactly one character, the unit, may remain. One digit on either side of the point is enough,
  // so ".5s" and "5.s" pass while "NaNs" fails.
  if (digits == 0 || i + 1 != text.size() || text[i] != 's') return invalid();
  // Scales the fraction to nanoseconds: "1.5s" gives 5 with one digit, and eight more zeros make
  // 500000000.
  for (; fracDigits < 9; ++fracDigits) frac *= 10;
  const std::uint64_t total = whole * 1000000000ULL + frac;
  if (total > kLimit) return invalid();
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace opcda::services
