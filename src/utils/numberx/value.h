// Value typing: what a raw tag value becomes before it is conditioned or published.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "utils/any.h"
#include "utils/error.h"
#include "utils/numberx/decimal.h"

namespace numberx {

// The error for values that are neither text nor a boolean nor a number.
inline constexpr std::string_view kUnsupportedType =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
    "float64, string, bool";

// The published form of a value: text unchanged; booleans and numbers as a double; any other
// kind fails. The type is always empty in this system and does not change the result.
utils::Result<utils::Any> GetValueByType(std::string_view type, const utils::Any& value);

// A boolean or number as a double: integers to the nearest double (unsigned at their full
// value), single floats widened exactly, true 1 and false 0. Other kinds give 0.
double GetFloat(const utils::Any& value);

// What point writing does with a present raw value: numbers become the decimal to condition
// (floats as the shortest decimal of their own precision); everything else becomes the value to
// publish as is: byte strings as "hex__" and lowercase hex digits, other kinds as
// GetValueByType gives them. A NaN or infinite number has no decimal and fails.
using Classified = std::variant<Decimal, utils::Any>;
utils::Result<Classified> Classify(const utils::Any& raw);

// "hex__" followed by two lowercase hex digits per byte.
std::string HexText(const utils::Bytes& b);

}  // namespace numberx
