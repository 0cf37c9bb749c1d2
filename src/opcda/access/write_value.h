// The value a write sends to a server, for every backend: the written value converted to the
// item's canonical type (the type the server gave when the item was added) where it converts
// exactly, or the reason it does not. The server's own conversion is not relied on: it turns
// `true` into -1 for an integer item, and a fraction into whatever its rounding gives.
#pragma once

#include "opcda/access/variant.h"
#include "utils/any.h"
#include "utils/error.h"

namespace opcda::access {

// `value` as a VARIANT of kind `canonical`:
// - VT_I1 ... VT_UI8, VT_INT, VT_UINT: whole numbers within the kind's range, booleans as 1 and
//   0, text that holds such a number;
// - VT_R4, VT_R8: numbers, booleans as 1 and 0, text that holds a number; an integer only when
//   the kind holds it exactly, VT_R4 only within its range (rounded to the nearest float);
// - VT_BOOL: booleans, the numbers 1 and 0, the texts "true", "false", "1" and "0";
// - VT_BSTR: text, and numbers and booleans as their text;
// - VT_DATE: date-times; text goes as text, for the server to read as it reads its dates.
// Null goes as VT_NULL, and lists, maps and bytes are refused, whatever the kind. Where the type
// is not known
// (VT_EMPTY) or is one we do not convert to (currency, decimal, arrays, ...), the value goes as
// FromAny gives it. A refusal says why: "cannot write 1.5 to an item of type VT_I4: not a
// whole number".
utils::Result<Variant> ConvertForWrite(const utils::Any& value, VarType canonical);

}  // namespace opcda::access
