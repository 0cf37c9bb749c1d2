// Exact decimal numbers: an integer coefficient times a power of ten. Coefficients that fit
// 64 bits are kept inline; larger ones move to an arbitrary-precision integer, which itself
// holds up to 128 bits without touching the heap.
#pragma once

// g++ 12 at -O2 and above reports the inline limbs of a cpp_int held in a std::optional as
// "maybe uninitialized" inside Boost (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/multiprecision/cpp_int.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace numberx {

class Decimal {
 public:
  using BigInt = boost::multiprecision::cpp_int;

  // Places kept by a division; the last one is rounded half away from zero.
  static constexpr std::int32_t kDivisionPrecision = 16;

  Decimal() = default;

  // Any integer width, at its full value (uint64 max included).
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) Decimal(I v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
      small_ = static_cast<std::int64_t>(v);
    } else {
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        small_ = static_cast<std::int64_t>(v);
      } else {
        big_.emplace(v);
      }
    }
  }

  // coef * 10^exp
  Decimal(std::int64_t coef, std::int32_t exp) : small_(coef), exp_(coef == 0 ? 0 : exp) {}
  Decimal(BigInt coef, std::int32_t exp);

  // The shortest decimal that reads back as the same value; none for NaN and infinities.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // Plain or exponent notation ("-12.5", "1e-7", "18446744073709551615").
  static std::optional<Decimal> Parse(std::string_view s);

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const;

  // this / d rounded to kDivisionPrecision places, halves away from zero; none when d is 0.
  std::optional<Decimal> Div(const Decimal& d) const;

  // Rounded to places decimal places (negative: tens, hundreds, ...), halves away from zero.
  Decimal Round(std::int32_t places) const;

  int Sign() const {
    if (!big_) return (small_ > 0) - (small_ < 0);
    return BigSign();
  }
  bool IsZero() const { return Sign() == 0; }
  // -1, 0, 1 by value (1.50 equals 1.5).
  int Cmp(const Decimal& d) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Cmp(b) <=> 0;
  }

  // The nearest double (correctly rounded; out of range gives an infinity or zero).
  double ToDouble() const;

  // Plain notation without trailing fraction zeros: "123", "-0.001", "12.5".
  std::string String() const;

  std::int32_t Exponent() const { return exp_; }
  // True when the coefficient is held inline (fits 64 bits).
  bool IsSmall() const { return !big_; }
  BigInt Coefficient() const;

 private:
  static Decimal AddSigned(const Decimal& a, const Decimal& b, bool negateB);
  int BigSign() const;
  void Normalize();

  // The coefficient: small_ unless big_ holds one that does not fit 64 bits.
  std::int64_t small_ = 0;
  std::optional<BigInt> big_;
  std::int32_t exp_ = 0;
};

}  // namespace numberx
