// Native VARIANT <-> the portable access::Variant; the typing rules live in access/variant.h.
#pragma once

#ifdef _WIN32

#include <cstdint>

#include "opcda/access/access.h"
#include "opcda/access/com/com.h"
#include "opcda/access/variant.h"
#include "utils/error.h"

namespace opcda::access::com {

// Reads through VT_BYREF. Kinds without a payload here (arrays, currency, decimal, error,
// objects) keep their kind number and carry no payload.
access::Variant FromNative(const VARIANT& v);

// The native form of a portable value; fails only for a kind it cannot build.
utils::Result<Variant> ToNative(const access::Variant& v);

// A number of any integer kind (through VT_BYREF too); 0 for anything else.
std::int64_t IntOf(const VARIANT& v);

// An item's value, quality word and time as the wrapper gives them (a read's or a report's).
ItemState StateOf(const VARIANT& value, const VARIANT& quality, const VARIANT& timestamp);

}  // namespace opcda::access::com

#endif  // _WIN32
