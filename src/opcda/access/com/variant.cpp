#include "opcda/access/com/variant.h"

#ifdef _WIN32

#include <cstdint>
#include <string>

#include "opcda/access/item_time.h"

namespace opcda::access::com {

access::Variant FromNative(const VARIANT& v) {
  access::Variant out;
  // VariantCopyInd follows the reference and copies the value. If the copy is still a reference,
  // only the kind is returned, which keeps the recursion one level deep. Arrays by reference skip
  // the copy, as no array content is carried over anyway.
  if ((v.vt & VT_BYREF) != 0 && (v.vt & VT_ARRAY) == 0) {
    Variant direct;
    if (FAILED(VariantCopyInd(direct.get(), const_cast<VARIANT*>(&v))) ||
        (direct.vt() & VT_BYREF) != 0) {
      out.vt = static_cast<VarType>(v.vt & ~VT_BYREF);
      return out;
    }
    return FromNative(*direct);
  }
  out.vt = static_cast<VarType>(v.vt & ~VT_BYREF);
  // Switches on the full v.vt, flags included, so an array of VT_I4 does not match VT_I4 and ends
  // up without a payload.
  switch (v.vt) {
    case VT_I1:
      // Plain char may be unsigned; the cast makes byte 0xFF read as -1, not 255.
      out.payload = static_cast<std::int64_t>(static_cast<signed char>(v.cVal));
      break;
    case VT_I2:
      out.payload = static_cast<std::int64_t>(v.iVal);
      break;
    case VT_I4:
      out.payload = static_cast<std::int64_t>(v.lVal);
      break;
    case VT_INT:
      out.payload = static_cast<std::int64_t>(v.intVal);
      break;
    case VT_I8:
      out.payload = static_cast<std::int64_t>(v.llVal);
      break;
    case VT_UI1:
      out.payload = static_cast<std::uint64_t>(v.bVal);
      break;
    case VT_UI2:
      out.payload = static_cast<std::uint64_t>(v.uiVal);
      break;
    case VT_UI4:
      out.payload = static_cast<std::uint64_t>(v.ulVal);
      break;
    case VT_UINT:
      out.payload = static_cast<std::uint64_t>(v.uintVal);
      break;
    case VT_UI8:
      out.payload = static_cast<std::uint64_t>(v.ullVal);
      break;
    case VT_R4:
      out.payload = static_cast<double>(v.fltVal);
      break;
    case VT_R8:
      out.payload = static_cast<double>(v.dblVal);
      break;
    case VT_DATE:
      out.payload = static_cast<double>(v.date);
      break;
    case VT_BOOL:
      out.payload = v.boolVal != 0;
      break;
    case VT_BSTR:
      out.payload = BstrText(v.bstrVal);
      break;
    default:
      break;  // no payload: the typing rules give null
  }
  return out;
}

namespace {

template <class T>
const T* Payload(const access::Variant& v) {
  return std::get_if<T>(&v.payload);
}

// Takes either integer payload, so a kind and a payload of different signedness still work
// together. Any other payload, or none, gives 0.
std::int64_t Signed(const access::Variant& v) {
  if (const auto* i = Payload<std::int64_t>(v)) return *i;
  if (const auto* u = Payload<std::uint64_t>(v)) return static_cast<std::int64_t>(*u);
  return 0;
}

std::uint64_t Unsigned(const access::Variant& v) {
  if (const auto* u = Payload<std::uint64_t>(v)) return *u;
  if (const auto* i = Payload<std::int64_t>(v)) return static_cast<std::uint64_t>(*i);
  return 0;
}

// Integer payloads are not converted: a real or date kind needs a double, else it gives 0.
double Real(const access::Variant& v) {
  if (const auto* d = Payload<double>(v)) return *d;
  return 0;
}

}  // namespace

utils::Result<Variant> ToNative(const access::Variant& v) {
  Variant out;
  VARIANT& n = *out.get();
  switch (v.vt) {
    case VarType::Empty:
      break;
    case VarType::Null:
      n.vt = VT_NULL;
      break;
    case VarType::I1:
      n.vt = VT_I1;
      n.cVal = static_cast<CHAR>(Signed(v));
      break;
    case VarType::I2:
      n.vt = VT_I2;
      n.iVal = static_cast<SHORT>(Signed(v));
      break;
    case VarType::I4:
      n.vt = VT_I4;
      n.lVal = static_cast<LONG>(Signed(v));
      break;
    case VarType::Int:
      n.vt = VT_INT;
      n.intVal = static_cast<INT>(Signed(v));
      break;
    case VarType::I8:
      n.vt = VT_I8;
      n.llVal = Signed(v);
      break;
    case VarType::UI1:
      n.vt = VT_UI1;
      // The narrowing casts do no range check: 300 would go out as 44. The payload must already
      // fit its kind.
      n.bVal = static_cast<BYTE>(Unsigned(v));
      break;
    case VarType::UI2:
      n.vt = VT_UI2;
      n.uiVal = static_cast<USHORT>(Unsigned(v));
      break;
    case VarType::UI4:
      n.vt = VT_UI4;
      n.ulVal = static_cast<ULONG>(Unsigned(v));
      break;
    case VarType::UInt:
      n.vt = VT_UINT;
      n.uintVal = static_cast<UINT>(Unsigned(v));
      break;
    case VarType::UI8:
      n.vt = VT_UI8;
      n.ullVal = Unsigned(v);
      break;
    case VarType::R4:
      n.vt = VT_R4;
      n.fltVal = static_cast<FLOAT>(Real(v));
      break;
    case VarType::R8:
      n.vt = VT_R8;
      n.dblVal = Real(v);
      break;
    case VarType::Date:
      n.vt = VT_DATE;
      n.date = Real(v);
      break;
    case VarType::Bool:
      n.vt = VT_BOOL;
      // A missing or non-bool payload counts as false. VARIANT_TRUE is -1, not 1.
      n.boolVal = Payload<bool>(v) != nullptr && *Payload<bool>(v) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VarType::Bstr: {
      const std::string* text = Payload<std::string>(v);
      out = Variant::Text(text != nullptr ? *text : std::string());
      // A result of another kind means the string could not be allocated.
      if (out.vt() != VT_BSTR) return utils::Error("out of memory for a text value");
      break;
    }
    default:
      return utils::Error("cannot send a value of kind " + VarTypeName(v.vt));
  }
  return out;
}

std::int64_t IntOf(const VARIANT& v) {
  const access::Variant p = FromNative(v);
  if (const auto* i = std::get_if<std::int64_t>(&p.payload)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&p.payload)) return static_cast<std::int64_t>(*u);
  return 0;
}

ItemState StateOf(const VARIANT& value, const VARIANT& quality, const VARIANT& timestamp) {
  ItemState st;
  st.value = ToAny(FromNative(value));
  st.quality = static_cast<std::uint16_t>(IntOf(quality));
  const access::Variant t = FromNative(timestamp);
  if (const auto* d = std::get_if<double>(&t.payload); d != nullptr && t.vt == VarType::Date) {
    st.timestamp = OleDateToItemTime(*d);
  }
  return st;
}

}  // namespace opcda::access::com

#endif  // _WIN32
