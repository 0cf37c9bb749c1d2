// Portable form of the scalar VARIANTs an OPC DA server hands out and accepts, and their
// conversion to and from utils::Any. Backends translate their native VARIANT into Variant
// and leave the typing rules to this one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "utils/any.h"
#include "utils/error.h"

namespace opcda::access {

// VARIANT kinds by their automation numbers, so the COM backend can cast directly.
enum class VarType : std::uint16_t {
  Empty = 0,
  Null = 1,
  I2 = 2,
  I4 = 3,
  R4 = 4,
  R8 = 5,
  Cy = 6,
  Date = 7,
  Bstr = 8,
  Error = 10,
  Bool = 11,
  Decimal = 14,
  I1 = 16,
  UI1 = 17,
  UI2 = 18,
  UI4 = 19,
  I8 = 20,
  UI8 = 21,
  Int = 22,
  UInt = 23,
};

// Flag bit of a VARIANT that holds a SAFEARRAY.
inline constexpr std::uint16_t kVtArrayBit = 0x2000;

// One VARIANT: its kind and its payload. Integers travel as int64/uint64, VT_BOOL as bool,
// VT_R4/VT_R8/VT_DATE (OLE automation date) as double, VT_BSTR as UTF-8 text.
struct Variant {
  using Payload =
      std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string>;
  VarType vt = VarType::Empty;
  Payload payload;

  friend bool operator==(const Variant&, const Variant&) = default;
};

// "VT_R8" and the like; "VT_<number>" for kinds without a name here.
std::string VarTypeName(VarType vt);
// The kind named by "VT_R8" and the like; false when unknown.
bool ParseVarType(std::string_view name, VarType& out);

// The value a read hands to the driver: VT_I1 int8, VT_UI1 uint8, VT_I2 int16, VT_UI2 uint16,
// VT_I4/VT_INT int32, VT_UI4/VT_UINT uint32, VT_I8 int64, VT_UI8 uint64, VT_R4 float,
// VT_R8 double, VT_BOOL bool (true when not zero), VT_BSTR text, VT_DATE date-time.
// Empty, null, error, currency, decimal, arrays and anything else give null.
utils::Any ToAny(const Variant& v);

// The VARIANT a write sends: text VT_BSTR, double VT_R8, bool VT_BOOL, null VT_NULL; the other
// scalar kinds of Any map to their own VARIANT kind (date-time to VT_DATE). Lists, maps and
// bytes cannot be written and give an error.
utils::Result<Variant> FromAny(const utils::Any& v);

// A number as text or a value holds it: an exact integer where it is one, else a double.
struct Number {
  enum Kind { kSigned, kUnsigned, kDouble } kind = kSigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};
// Text (blanks around it ignored) that holds a whole number, tried as int64, then uint64, then
// as a double; false for anything else. A double may be infinite or NaN ("inf", "nan").
bool ParseNumber(std::string_view text, Number& out);

// The range of an integer kind (VT_I1 ... VT_UI8, VT_INT, VT_UINT); false for other kinds.
struct IntRange {
  bool isSigned;
  std::int64_t lo;
  std::uint64_t hi;
};
bool IntRangeOf(VarType t, IntRange& r);

// OLE automation dates: days since 1899-12-30 00:00 UTC, the fraction being the time of day
// (also for negative dates). Rounded to whole milliseconds.
utils::DateTime OleDateToDateTime(double oleDate);
double DateTimeToOleDate(const utils::DateTime& t);

}  // namespace opcda::access
