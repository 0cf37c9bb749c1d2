#include "opcda/access/variant.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "utils/strings.h"

namespace opcda::access {

namespace {

// Searched from front to back in both directions. The size must match the number of entries: a
// larger one would add elements with an empty name and kind Empty, and ParseVarType would then
// accept an empty string.
constexpr std::array<std::pair<VarType, std::string_view>, 20> kNames{{
    {VarType::Empty, "VT_EMPTY"}, {VarType::Null, "VT_NULL"}, {VarType::I2, "VT_I2"},
    {VarType::I4, "VT_I4"},       {VarType::R4, "VT_R4"},     {VarType::R8, "VT_R8"},
    {VarType::Cy, "VT_CY"},       {VarType::Date, "VT_DATE"}, {VarType::Bstr, "VT_BSTR"},
    {VarType::Error, "VT_ERROR"}, {VarType::Bool, "VT_BOOL"}, {VarType::Decimal, "VT_DECIMAL"},
    {VarType::I1, "VT_I1"},       {VarType::UI1, "VT_UI1"},   {VarType::UI2, "VT_UI2"},
    {VarType::UI4, "VT_UI4"},     {VarType::I8, "VT_I8"},     {VarType::UI8, "VT_UI8"},
    {VarType::Int, "VT_INT"},     {VarType::UInt, "VT_UINT"},
}};

// Payload read as the integer/float a VARIANT of numeric kind would carry.
std::int64_t AsInt(const Variant::Payload& p) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Values above the int64 maximum wrap to negative ones: 2^64 - 1 becomes -1.
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and infinities have no integer form, so they give 0 before the cast is reached.
          // Other values lose their fraction toward zero: -2.9 gives -2.
          return std::isfinite(x) ? static_cast<std::int64_t>(x) : 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else {
          // Text isn't parsed: "12" counts as 0, just as a missing payload does.
          return 0;
        }
      },
      p);
}

// A negative signed payload wraps around: -1 becomes 2^64 - 1, which ToAny then narrows to 255 for
// VT_UI1.
std::uint64_t AsUint(const Variant::Payload& p) {
  if (auto u = std::get_if<std::uint64_t>(&p)) return *u;
  return static_cast<std::uint64_t>(AsInt(p));
}

double AsDouble(const Variant::Payload& p) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, double>) {
          // Integers beyond 2^53 may be rounded to the nearest double.
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else {
          return 0.0;
        }
      },
      p);
}

constexpr std::int64_t kMsPerDay = 86'400'000;
// 1899-12-30 relative to 1970-01-01, in days.
constexpr std::int64_t kOleEpochDays = -25'569;

}  // namespace

std::string VarTypeName(VarType vt) {
  for (const auto& [k, name] : kNames) {
    if (k == vt) return std::string(name);
  }
  // Reached for kinds outside the table, array kinds included: 0x2005 gives "VT_8197".
  // ParseVarType doesn't read such names back.
  return fmt::format("VT_{}", static_cast<unsigned>(vt));
}

bool ParseVarType(std::string_view name, VarType& out) {
  for (const auto& [k, n] : kNames) {
    // The match is exact, letter case included, so "vt_r8" is unknown. On failure out keeps its
    // former value.
    if (n == name) {
      out = k;
      return true;
    }
  }
  return false;
}

utils::Any ToAny(const Variant& v) {
  if ((static_cast<std::uint16_t>(v.vt) & kVtArrayBit) != 0) return {};
  const auto& p = v.payload;
  switch (v.vt) {
    case VarType::I1:
      // The integer casts here and below keep the low bits and don't check the range: a payload of
      // 300 under VT_I1 gives 44.
      return static_cast<std::int8_t>(AsInt(p));
    case VarType::UI1:
      return static_cast<std::uint8_t>(AsUint(p));
    case VarType::I2:
      return static_cast<std::int16_t>(AsInt(p));
    case VarType::UI2:
      return static_cast<std::uint16_t>(AsUint(p));
    case VarType::I4:
    // VT_INT shares int32 with VT_I4, and FromAny maps int32 to VT_I4, so a VT_INT value that is
    // read and written back changes its kind. VT_UINT becomes VT_UI4 in the same way.
    case VarType::Int:
      return static_cast<std::int32_t>(AsInt(p));
    case VarType::UI4:
    case VarType::UInt:
      return static_cast<std::uint32_t>(AsUint(p));
    case VarType::I8:
      return AsInt(p);
    case VarType::UI8:
      return AsUint(p);
    case VarType::R4:
      return static_cast<float>(AsDouble(p));
    case VarType::R8:
      return AsDouble(p);
    case VarType::Bool:
      // A bool payload is the normal form. An integer is accepted too, so the -1 that automation
      // uses for true gives true.
      if (auto b = std::get_if<bool>(&p)) return *b;
      return AsInt(p) != 0;
    case VarType::Bstr:
      if (auto s = std::get_if<std::string>(&p)) return *s;
      // A VT_BSTR without a text payload gives empty text, not null.
      return std::string();
    case VarType::Date:
      return OleDateToDateTime(AsDouble(p));
    default:
      return {};
  }
}

utils::Result<Variant> FromAny(const utils::Any& v) {
  // The branches test the exact held type, and the signed ones widen to int64, the unsigned ones
  // to uint64. This keeps the payload alternative in step with the kind, which matters because
  // comparing two Variants also compares the alternative.
  return std::visit(
      [](const auto& x) -> utils::Result<Variant> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, utils::Any::Null>) {
          return Variant{VarType::Null, {}};
        } else if constexpr (std::is_same_v<T, bool>) {
          return Variant{VarType::Bool, x};
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return Variant{VarType::I1, std::int64_t{x}};
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return Variant{VarType::I2, std::int64_t{x}};
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return Variant{VarType::I4, std::int64_t{x}};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Variant{VarType::I8, x};
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return Variant{VarType::UI1, std::uint64_t{x}};
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          return Variant{VarType::UI2, std::uint64_t{x}};
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          return Variant{VarType::UI4, std::uint64_t{x}};
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Variant{VarType::UI8, x};
        } else if constexpr (std::is_same_v<T, float>) {
          // Widening a float to double is exact, so ToAny gets the same float back.
          return Variant{VarType::R4, static_cast<double>(x)};
        } else if constexpr (std::is_same_v<T, double>) {
          return Variant{VarType::R8, x};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Variant{VarType::Bstr, x};
        } else if constexpr (std::is_same_v<T, utils::DateTime>) {
          return Variant{VarType::Date, DateTimeToOleDate(x)};
        } else if constexpr (std::is_same_v<T, utils::Bytes>) {
          return utils::Error("cannot write a byte string: only numbers, text, booleans and null");
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const utils::AnyList>>) {
          return utils::Error("cannot write an array: only numbers, text, booleans and null");
        } else {
          return utils::Error("cannot write an object: only numbers, text, booleans and null");
        }
      },
      v.storage());
}

utils::DateTime OleDateToDateTime(double oleDate) {
  if (!std::isfinite(oleDate)) return {};
  // The fraction counts forward from the whole day even for negative dates.
  const double whole = std::trunc(oleDate);
  // For a negative date the difference is negative too, hence fabs: -1.25 is day -1 plus 0.25 of a
  // day, 1899-12-29 06:00.
  const double frac = std::fabs(oleDate - whole);
  // 25569.5 gives (25569 - 25569) days plus 43,200,000 ms, which is 1970-01-01 12:00. Rounding the
  // fraction to whole milliseconds hides the error of a binary fraction.
  const auto ms = (static_cast<std::int64_t>(whole) + kOleEpochDays) * kMsPerDay +
                  static_cast<std::int64_t>(std::llround(frac * static_cast<double>(kMsPerDay)));
  return utils::DateTime{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(ms))};
}

double DateTimeToOleDate(const utils::DateTime& t) {
  using namespace std::chrono;
  // Subtracting the negative epoch offset moves the origin back to 1899-12-30, so 1970-01-01
  // becomes 25569 days. The cast drops digits below a millisecond.
  const auto ms =
      duration_cast<milliseconds>(t.time.time_since_epoch()).count() - kOleEpochDays * kMsPerDay;
  // Rounds down to the day, also before the epoch, so that the fraction stays in [0, 1). For
  // 1899-12-29 06:00, ms is -64,800,000 and day is -1, leaving 21,600,000 ms or 0.25, and the
  // result is -1.25. Plain division would give day 0 and a fraction of -0.75.
  const std::int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  const double frac = static_cast<double>(ms - day * kMsPerDay) / static_cast<double>(kMsPerDay);
  if (day >= 0) return static_cast<double>(day) + frac;
  // Before 1899-12-30 the whole part counts back and the fraction still counts forward.
  return static_cast<double>(day) - frac;
}

bool ParseNumber(std::string_view text, Number& out) {
  const std::string s = utils::Trim(text);
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (auto r = std::from_chars(b, e, out.i); r.ec == std::errc() && r.ptr == e) {
    out.kind = Number::kSigned;
    return true;
  }
  if (auto r = std::from_chars(b, e, out.u); r.ec == std::errc() && r.ptr == e) {
    out.kind = Number::kUnsigned;
    return true;
  }
  if (auto r = std::from_chars(b, e, out.d); r.ec == std::errc() && r.ptr == e) {
    out.kind = Number::kDouble;
    return true;
  }
  return false;
}

bool IntRangeOf(VarType t, IntRange& r) {
  switch (t) {
    case VarType::I1:
      r = {true, INT8_MIN, INT8_MAX};
      return true;
    case VarType::UI1:
      r = {false, 0, UINT8_MAX};
      return true;
    case VarType::I2:
      r = {true, INT16_MIN, INT16_MAX};
      return true;
    case VarType::UI2:
      r = {false, 0, UINT16_MAX};
      return true;
    case VarType::I4:
    case VarType::Int:
      r = {true, INT32_MIN, INT32_MAX};
      return true;
    case VarType::UI4:
    case VarType::UInt:
      r = {false, 0, UINT32_MAX};
      return true;
    case VarType::I8:
      r = {true, INT64_MIN, INT64_MAX};
      return true;
    case VarType::UI8:
      r = {false, 0, UINT64_MAX};
      return true;
    default:
      return false;
  }
}

}  // namespace opcda::access
