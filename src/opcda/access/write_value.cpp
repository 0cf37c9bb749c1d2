#include "opcda/access/write_value.h"

#include <fmt/format.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "utils/strings.h"

namespace opcda::access {

namespace {

// The number a value holds (booleans as 1 and 0, text parsed); false for anything else.
bool NumberOf(const utils::Any& v, Number& n) {
  return std::visit(
      [&n](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          n.kind = Number::kSigned;
          n.i = x ? 1 : 0;
          return true;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          n.kind = Number::kDouble;
          n.d = static_cast<double>(x);
          return true;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          n.kind = Number::kUnsigned;
          n.u = x;
          return true;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          n.kind = Number::kSigned;
          // A signed char here is a VT_I1 number, not text: its sign extends.
          n.i = x;  // NOLINT(bugprone-signed-char-misuse)
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          n.kind = Number::kSigned;
          n.i = static_cast<std::int64_t>(x);
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ParseNumber(x, n);
        } else {
          return false;
        }
      },
      v.storage());
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

class Converter {
 public:
  Converter(const utils::Any& value, VarType to) : value_(value), to_(to) {}

  utils::Error Refuse(std::string_view why) const {
    const auto* s = value_.As<std::string>();
    const std::string shown = s != nullptr ? fmt::format("\"{}\"", *s) : utils::ToText(value_);
    return utils::Error(
        fmt::format("cannot write {} to an item of type {}: {}", shown, VarTypeName(to_), why));
  }

  utils::Result<Variant> ToInteger(const IntRange& r) const {
    Number n;
    if (!NumberOf(value_, n)) return Refuse("not a number");
    const std::string range = fmt::format("out of range ({} to {})", r.lo, r.hi);
    if (n.kind == Number::kDouble) {
      if (!std::isfinite(n.d)) return Refuse("not a finite number");
      if (std::trunc(n.d) != n.d) return Refuse("not a whole number");
      // The bounds are exact in a double: either powers of two or small.
      if (r.isSigned) {
        const double hiExclusive =
            r.hi == static_cast<std::uint64_t>(INT64_MAX) ? kTwo63 : static_cast<double>(r.hi) + 1;
        if (n.d < static_cast<double>(r.lo) || n.d >= hiExclusive) return Refuse(range);
        return Variant{to_, static_cast<std::int64_t>(n.d)};
      }
      const double hiExclusive = r.hi == UINT64_MAX ? kTwo64 : static_cast<double>(r.hi) + 1;
      if (n.d < 0 || n.d >= hiExclusive) return Refuse(range);
      return Variant{to_, static_cast<std::uint64_t>(n.d)};
    }
    if (n.kind == Number::kSigned) {
      if (n.i < r.lo || (n.i > 0 && static_cast<std::uint64_t>(n.i) > r.hi)) return Refuse(range);
      if (r.isSigned) return Variant{to_, n.i};
      return Variant{to_, static_cast<std::uint64_t>(n.i)};
    }
    if (n.u > r.hi) return Refuse(range);
    if (r.isSigned) return Variant{to_, static_cast<std::int64_t>(n.u)};
    return Variant{to_, n.u};
  }

  utils::Result<Variant> ToFloat() const {
    Number n;
    if (!NumberOf(value_, n)) return Refuse("not a number");
    const bool single = to_ == VarType::R4;
    double d = 0;
    switch (n.kind) {
      case Number::kDouble:
        if (!std::isfinite(n.d)) return Refuse("not a finite number");
        d = n.d;
        if (single) {
          if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
            return Refuse(fmt::format("out of range (at most {} either way)", FLT_MAX));
          }
          d = static_cast<double>(static_cast<float>(d));
        }
        return Variant{to_, d};
      case Number::kSigned:
        d = single ? static_cast<double>(static_cast<float>(n.i)) : static_cast<double>(n.i);
        if (d >= kTwo63 || static_cast<std::int64_t>(d) != n.i) {
          return Refuse("the type cannot hold this integer exactly");
        }
        return Variant{to_, d};
      case Number::kUnsigned:
        d = single ? static_cast<double>(static_cast<float>(n.u)) : static_cast<double>(n.u);
        if (d >= kTwo64 || static_cast<std::uint64_t>(d) != n.u) {
          return Refuse("the type cannot hold this integer exactly");
        }
        return Variant{to_, d};
    }
    return Refuse("not a number");
  }

  utils::Result<Variant> ToBool() const {
    if (const auto* b = value_.As<bool>()) return Variant{to_, *b};
    if (const auto* s = value_.As<std::string>()) {
      const std::string l = utils::Lower(utils::Trim(*s));
      if (l == "true" || l == "1") return Variant{to_, true};
      if (l == "false" || l == "0") return Variant{to_, false};
      return Refuse("not true, false, 1 or 0");
    }
    Number n;
    if (!NumberOf(value_, n)) return Refuse("not a boolean");
    const bool one = (n.kind == Number::kSigned && n.i == 1) ||
                     (n.kind == Number::kUnsigned && n.u == 1) ||
                     (n.kind == Number::kDouble && n.d == 1.0);
    const bool zero = (n.kind == Number::kSigned && n.i == 0) ||
                      (n.kind == Number::kUnsigned && n.u == 0) ||
                      (n.kind == Number::kDouble && n.d == 0.0);
    if (one) return Variant{to_, true};
    if (zero) return Variant{to_, false};
    return Refuse("only 1 and 0 are booleans");
  }

  utils::Result<Variant> ToText() const {
    if (const auto* s = value_.As<std::string>()) return Variant{to_, *s};
    if (const auto* b = value_.As<bool>()) return Variant{to_, std::string(*b ? "true" : "false")};
    Number n;
    if (value_.As<utils::DateTime>() == nullptr && NumberOf(value_, n)) {
      return Variant{to_, utils::ToText(value_)};
    }
    return Refuse("not text, a number or a boolean");
  }

  utils::Result<Variant> ToDate() const {
    if (const auto* t = value_.As<utils::DateTime>()) {
      return Variant{to_, DateTimeToOleDate(*t)};
    }
    if (const auto* s = value_.As<std::string>()) return Variant{VarType::Bstr, *s};
    return Refuse("not a date-time");
  }

 private:
  const utils::Any& value_;
  const VarType to_;
};

}  // namespace

utils::Result<Variant> ConvertForWrite(const utils::Any& value, VarType canonical) {
  // Lists, maps and bytes are refused here whatever the type.
  auto plain = FromAny(value);
  if (!plain) return plain.error();
  if ((static_cast<std::uint16_t>(canonical) & kVtArrayBit) != 0) return plain;
  // Null has no type: it goes as VT_NULL whatever the item's, for the server to take or refuse.
  if (value.IsNull()) return plain;
  const Converter c(value, canonical);
  IntRange r{};
  if (IntRangeOf(canonical, r)) return c.ToInteger(r);
  switch (canonical) {
    case VarType::R4:
    case VarType::R8:
    case VarType::Bool:
    case VarType::Bstr:
    case VarType::Date:
      break;
    default:
      return plain;
  }
  switch (canonical) {
    case VarType::R4:
    case VarType::R8:
      return c.ToFloat();
    case VarType::Bool:
      return c.ToBool();
    case VarType::Bstr:
      return c.ToText();
    default:
      return c.ToDate();
  }
}

}  // namespace opcda::access
