/*
 * Sorts a raw value into a Decimal to compute with or a finished value to publish. Classify tries
 * integers, then single and double floats, then byte strings, and leaves the rest to
 * GetValueByType, which copies text and takes a double from GetFloat for booleans and numbers.
 */
#include "utils/numberx/value.h"

#include <cmath>

namespace numberx {

// The visitor is compiled once per alternative, so each stored type converts directly. Integers
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double GetFloat(const utils::Any& value) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(x);
        } else {
          return 0.0;
        }
      },
      value.storage());
}

utils::Result<utils::Any> GetValueByType(std::string_view /*type*/, const utils::Any& value) {
  if (const std::string* s = value.String()) return utils::Any(*s);
  if (value.IsBool() || value.IsNumber()) return utils::Any(GetFloat(value));
  return utils::Error(std::string(kUnsupportedType));
}

std::string HexText(const utils::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "hex__";
  out.reserve(out.size() + 2 * b.size());
  for (const std::uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {

template <class F>
utils::Error NotFinite(F v) {
  // Decimal refuses only NaN and infinities, so past the NaN test the sign alone tells which
  // infinity it is.
  return utils::Error(std::string("数据点值无法转为十进制数: ") +
                      (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
}

}  // namespace

utils::Result<Classified> Classify(const utils::Any& raw) {
  if (raw.IsInteger()) {
    if (raw.IsSigned()) return Classified(Decimal(raw.SignedValue()));
    return Classified(Decimal(raw.UnsignedValue()));
  }
  if (const float* f = raw.As<float>()) {
    // Widening to double first would turn 0.1f into 0.10000000149011612 instead of 0.1.
    if (auto d = Decimal::FromFloat(*f)) return Classified(std::move(*d));
    return NotFinite(*f);
  }
  if (const double* f = raw.As<double>()) {
    if (auto d = Decimal::FromDouble(*f)) return Classified(std::move(*d));
    return NotFinite(*f);
  }
  if (const utils::Bytes* b = raw.BytesValue()) return Classified(utils::Any(HexText(*b)));
  auto v = GetValueByType("", raw);
  if (!v.ok()) return v.error();
  return Classified(std::move(*v));
}

}  // namespace numberx
