#include "utils/numberx/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace numberx {

namespace {

using BigInt = Decimal::BigInt;

// Entry n is 10^n. 10^18 is the last power that fits a signed 64-bit integer, so code that indexes
// this table first has to keep n within 0 to kMaxPow10.
constexpr std::int64_t kPow10[] = {1LL,
                                   10LL,
                                   100LL,
                                   1000LL,
                                   10000LL,
                                   100000LL,
                                   1000000LL,
                                   10000000LL,
                                   100000000LL,
                                   1000000000LL,
                                   10000000000LL,
                                   100000000000LL,
                                   1000000000000LL,
                                   10000000000000LL,
                                   100000000000000LL,
                                   1000000000000000LL,
                                   10000000000000000LL,
                                   100000000000000000LL,
                                   1000000000000000000LL};
constexpr std::int64_t kMaxPow10 = 18;

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// True means overflow, and then *r must not be used. Callers answer it by switching to big
// integers.
bool MulOverflow(std::int64_t a, std::int64_t b, std::int64_t* r) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_mul_overflow(a, b, r);
#else
  if (a == 0 || b == 0) {
    *r = 0;
    return false;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The minimum has no positive counterpart, so llabs cannot take it. Reporting overflow even for
  // kMin * 1 merely sends the caller down the big-integer path, which gives the same value.
  if (a == kMin || b == kMin) return true;
  if (std::llabs(a) > kMax / std::llabs(b)) return true;
  *r = a * b;
  return false;
#endif
}

bool SubOverflow(std::int64_t a, std::int64_t b, std::int64_t* r) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_sub_overflow(a, b, r);
#else
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The limits are compared before subtracting, since signed overflow is itself undefined and
  // cannot be tested afterwards.
  if ((b < 0 && a > kMax + b) || (b > 0 && a < kMin + b)) return true;
  *r = a - b;
  return false;
#endif
}

bool AddOverflow(std::int64_t a, std::int64_t b, std::int64_t* r) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_add_overflow(a, b, r);
#else
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return true;
  *r = a + b;
  return false;
#endif
}

// c * 10^n when it fits 64 bits.
bool ScaleSmall(std::int64_t c, std::int64_t n, std::int64_t* out) {
  // Beyond the table no nonzero coefficient can fit, but zero stays zero at any scale. Within it 5
  // * 10^18 fits and 10 * 10^18 is reported as too large. n must not be negative.
  if (n > kMaxPow10) {
    if (c != 0) return false;
    *out = 0;
    return true;
  }
  return !MulOverflow(c, kPow10[n], out);
}

// n must not be negative: it indexes the table or is cast to unsigned.
BigInt Pow10(std::int64_t n) {
  if (n <= kMaxPow10) return BigInt(kPow10[n]);
  return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n));
}

std::uint64_t Magnitude(std::int64_t c) {
  // Subtracting in unsigned arithmetic gives 2^63 for the minimum, where negating the signed value
  // would overflow.
  return c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
}

// Removes trailing zeros of a fraction (never past the decimal point), in halving steps.
void StripZeros(std::int64_t& c, std::int32_t& exp) {
  if (c == 0) return;
  for (const int step : {16, 8, 4, 2, 1}) {
    // Steps that together reach 31 cover any count of zeros up to 18 in one pass. The exponent
    // test stops at the decimal point, so 500 with exponent 0 is untouched, while 12500 with
    // exponent -4 loses two zeros and becomes 125 with exponent -2.
    if (-exp >= step && c % kPow10[step] == 0) {
      c /= kPow10[step];
      exp += step;
    }
  }
}

// x * 10^k against y, all magnitudes: -1, 0 or 1, without forming the product.
int CmpScaled(std::uint64_t x, std::int64_t k, std::uint64_t y) {
  if (x == 0) return y == 0 ? 0 : -1;
  if (k > 19) return 1;  // at least 10^20, above any 64-bit value
  if (k <= kMaxPow10) {
    const auto p = static_cast<std::uint64_t>(kPow10[k]);
    // Dividing the limit by p tells whether x * p fits; if so, the products are compared directly.
    if (x <= std::numeric_limits<std::uint64_t>::max() / p) {
      const std::uint64_t xs = x * p;
      return (xs > y) - (xs < y);
    }
  }
  const std::uint64_t p = k == 19 ? 10000000000000000000ULL : static_cast<std::uint64_t>(kPow10[k]);
  // When x * p would overflow, x is compared with y / p instead. If x equals the quotient, a
  // remainder means y is the larger. For x = 1, k = 19 and y = 9 * 10^18 the quotient is 0, so the
  // answer is 1.
  const std::uint64_t q = y / p, r = y % p;
  if (x != q) return x < q ? -1 : 1;
  return r == 0 ? 0 : -1;
}

// The shortest form from std::to_chars in scientific notation: [-]d[.ddd]e(+|-)dd
Decimal FromScientific(const char* p, const char* end) {
  const bool neg = *p == '-';
  if (neg) ++p;
  // All digits are gathered as one integer and the exponent is lowered by the number of fraction
  // digits: 1.25e-03 gives 125 and -3 - 2 = -5. Shortest double text has at most 17 digits, so c
  // cannot overflow.
  std::int64_t c = *p++ - '0';
  std::int32_t frac = 0;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p, ++frac) c = c * 10 + (*p - '0');
  }
  ++p;
  const bool negExp = *p == '-';
  std::int32_t e = 0;
  for (++p; p < end; ++p) e = e * 10 + (*p - '0');
  return Decimal(neg ? -c : c, (negExp ? -e : e) - frac);
}

// Zero counts as one digit. The loop bound ends the count at 19, the most a 64-bit coefficient can
// have.
int SmallDigits(std::int64_t c) {
  const std::uint64_t a = Magnitude(c);
  int n = 1;
  while (n <= kMaxPow10 && a >= static_cast<std::uint64_t>(kPow10[n])) ++n;
  return n;
}

int BigDigits(const BigInt& c) {
  // msb needs a nonzero argument, so zero is answered first.
  if (c.is_zero()) return 1;
  const BigInt a = boost::multiprecision::abs(c);
  // log10(2) ~ 1233 / 4096: a first guess that is exact or one short.
  const auto bits = static_cast<std::int64_t>(boost::multiprecision::msb(a)) + 1;
  std::int64_t d = (bits * 1233) >> 12;
  // For 2^64, bits is 65 and the guess 65 * 1233 / 4096 is 19; the value is at least 10^19, so the
  // count becomes 20.
  if (a >= Pow10(d)) ++d;
  return static_cast<int>(std::max<std::int64_t>(d, 1));
}

// Decimal digits of c (with a leading '-') into buf, which holds at least 64 characters for
// coefficients up to 128 bits; longer ones go through a string.
std::string_view CoefficientText(std::int64_t small, const std::optional<BigInt>& big, char* buf,
                                 std::size_t size, std::string& spill) {
  if (!big) {
    auto r = std::to_chars(buf, buf + size, small);
    // The result points into buf or spill, so both must outlive it. This branch starts at the
    // front of buf, while the wide branch below ends at its back.
    return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  const BigInt& b = *big;
  if (boost::multiprecision::msb(boost::multiprecision::abs(b)) < 127) {
    // Three groups of 18 digits cover 128 bits; built from the right.
    static const BigInt kGroup(kPow10[kMaxPow10]);
    BigInt a = boost::multiprecision::abs(b), q, r;
    char* end = buf + size;
    char* p = end;
    while (true) {
      boost::multiprecision::divide_qr(a, kGroup, q, r);
      auto group = r.convert_to<std::int64_t>();
      // Lower groups are padded to 18 digits while a higher group remains; the top group stops at
      // its last nonzero digit. For 10^18 the first group yields eighteen zeros and the second the
      // leading 1.
      for (int i = 0; i < kMaxPow10 && (group != 0 || !q.is_zero()); ++i) {
        *--p = static_cast<char>('0' + group % 10);
        group /= 10;
      }
      if (q.is_zero()) break;
      a = q;
    }
    if (b.sign() < 0) *--p = '-';
    return std::string_view(p, static_cast<std::size_t>(end - p));
  }
  spill = b.str();
  return spill;
}

// num / den rounded half away from zero.
BigInt DivRoundBig(const BigInt& num, const BigInt& den) {
  BigInt q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  if (!r.is_zero()) {
    BigInt ar = boost::multiprecision::abs(r);
    // The quotient was truncated toward zero, so a remainder of at least half the divisor moves it
    // one away. The direction comes from the operands because a zero quotient has no sign: -5 / 2
    // gives -2 and then -3, and -1 / 2 gives 0 and then -1.
    if (ar * 2 >= boost::multiprecision::abs(den)) {
      q += (num.sign() == den.sign()) ? 1 : -1;
    }
  }
  return q;
}

}  // namespace

Decimal::Decimal(BigInt coef, std::int32_t exp) : big_(std::move(coef)), exp_(exp) { Normalize(); }

// Keeps two rules: big_ is set just for coefficients outside the 64-bit range, and zero has
// exponent 0. The first lets other methods pick their path by looking at big_ alone.
void Decimal::Normalize() {
  if (big_ && *big_ >= std::numeric_limits<std::int64_t>::min() &&
      *big_ <= std::numeric_limits<std::int64_t>::max()) {
    small_ = big_->convert_to<std::int64_t>();
    big_.reset();
  }
  if (Sign() == 0) exp_ = 0;
}

Decimal::BigInt Decimal::Coefficient() const {
  if (const std::int64_t* s = big_ ? nullptr : &small_) return BigInt(*s);
  return *big_;
}

// Dereferences big_, so it may be called only while a wide coefficient is held.
int Decimal::BigSign() const { return big_->sign(); }

// Returns nullopt for malformed text or an exponent outside 32 bits. The value is the digits
// without the point, with the exponent lowered once per fraction digit: -12.50e3 collects 1250 and
// -2, adds 3, and becomes -1250 * 10^1. Trailing zeros stay in the coefficient.
std::optional<Decimal> Decimal::Parse(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Significant digits accumulate inline while they fit; longer ones are collected as text.
  std::int64_t small = 0;
  int significant = 0;
  std::string digits;
  std::int64_t exp = 0;
  bool any = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (dot) --exp;
      // Leading zeros are skipped after the exponent was adjusted, so 0.05 still becomes 5 with
      // exponent -2.
      if (significant == 0 && c == '0') continue;
      if (significant < 18) {
        small = small * 10 + (c - '0');
      } else {
        // At the nineteenth digit the 18 already in small move to text once, and from then on
        // digits are appended there.
        if (significant == 18) digits = std::to_string(small);
        digits += c;
      }
      ++significant;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // At least one digit is needed, so "-" and "." fail while "5." and ".5" pass.
  if (!any) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == '+') ++i;
    std::int64_t e = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), e);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    // Limiting e before the addition keeps the 64-bit sum from overflowing; the sum is checked
    // again below because fraction digits lower it further.
    if (e > std::numeric_limits<std::int32_t>::max() ||
        e < std::numeric_limits<std::int32_t>::min()) {
      return std::nullopt;
    }
    exp += e;
  }
  if (exp > std::numeric_limits<std::int32_t>::max() ||
      exp < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  if (significant <= 18) return Decimal(neg ? -small : small, static_cast<std::int32_t>(exp));
  // The text starts with a nonzero digit because leading zeros were skipped; the big-integer
  // constructor would read a leading 0 as an octal prefix.
  BigInt c(digits);
  if (neg) c = -c;
  return Decimal(std::move(c), static_cast<std::int32_t>(exp));
}

namespace {

// The decimal of v when one with at most 15 significant digits reads back as v. No two such
// decimals give the same double, so this one is the shortest form (as std::to_chars would
// find it, only cheaper). Covers 1e-7 <= |v| < 1e15, where every power of ten involved is
// exact and one IEEE division checks the candidate.
bool ShortDecimal(double v, std::int64_t* coef, std::int32_t* exp) {
  const double a = std::fabs(v);
  if (!(a >= 1e-7 && a < 1e15)) return false;
  int e2 = 0;
  std::frexp(a, &e2);
  // 15 - digits before the point, from log10(2) ~ 0.30103; corrected below.
  int k = 15 - static_cast<int>(std::floor((e2 - 1) * 0.30103)) - 1;
  double scaled = 0;
  // Looks for the k that brings a * 10^k into 1e14 to 1e15, that is, 15 digits before the point.
  // For 0.1 the first guess is 16, which gives 1e15, so k drops to 15.
  for (int step = 0; step < 3; ++step) {
    if (k < 0 || k > 22) return false;
    scaled = a * kExactPow10[k];
    if (scaled >= 1e15) {
      --k;
    } else if (scaled < 1e14) {
      ++k;
    } else {
      break;
    }
  }
  // Needed because the last pass may change k without recomputing scaled.
  if (!(scaled >= 1e14 && scaled < 1e15)) return false;
  const double r = std::nearbyint(scaled);
  // Proves that the candidate reads back as v. A value needing more digits, such as
  // 0.30000000000000004, fails here and the caller falls back to std::to_chars.
  if (r / kExactPow10[k] != a) return false;
  auto c = static_cast<std::int64_t>(r);
  std::int32_t e = -k;
  // The candidate is padded to 15 digits; for 0.1 it is 10^14 with exponent -15, which strips down
  // to 1 with exponent -1.
  StripZeros(c, e);
  *coef = v < 0 ? -c : c;
  *exp = e;
  return true;
}

}  // namespace

std::optional<Decimal> Decimal::FromDouble(double v) {
  // Integral values below 2^53 are their own shortest form (NaN fails the first test).
  if (std::fabs(v) < 9007199254740992.0) {
    const auto i = static_cast<std::int64_t>(v);
    // Negative zero also ends here and becomes plain zero, since an integer coefficient has no
    // signed zero.
    if (static_cast<double>(i) == v) return Decimal(i, 0);
  }
  if (!std::isfinite(v)) return std::nullopt;
  std::int64_t c;
  std::int32_t e;
  if (ShortDecimal(v, &c, &e)) return Decimal(c, e);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  // Integral values below 2^24 are their own shortest form (NaN fails the first test).
  if (std::fabs(v) < 16777216.0f) {
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<float>(i) == v) return Decimal(i, 0);
  }
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(buf, r.ptr);
}

Decimal Decimal::AddSigned(const Decimal& a, const Decimal& b, bool negateB) {
  // A zero operand returns the other one as it is, so the exponent 0 of a zero does not force a
  // rescaling of, say, 5 * 10^3.
  if (b.IsZero()) return a;
  if (a.IsZero()) return negateB ? -b : b;
  const std::int32_t e = std::min(a.exp_, b.exp_);
  // Both operands are brought to the smaller exponent, which keeps the sum exact: 1.5 + 0.25 is
  // 150 + 25 at exponent -2, so 175. The differences are taken in 64 bits because two 32-bit
  // exponents can lie further apart than 32 bits hold.
  const std::int64_t da = std::int64_t{a.exp_} - e, db = std::int64_t{b.exp_} - e;
  if (a.IsSmall() && b.IsSmall()) {
    std::int64_t x, y, r;
    if (ScaleSmall(a.small_, da, &x) && ScaleSmall(b.small_, db, &y) &&
        !(negateB ? SubOverflow(x, y, &r) : AddOverflow(x, y, &r))) {
      return Decimal(r, e);
    }
  }
  BigInt x = a.Coefficient(), y = b.Coefficient();
  if (da) x *= Pow10(da);
  if (db) y *= Pow10(db);
  if (negateB) return Decimal(BigInt(x - y), e);
  return Decimal(BigInt(x + y), e);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return Decimal::AddSigned(a, b, false); }

Decimal operator-(const Decimal& a, const Decimal& b) { return Decimal::AddSigned(a, b, true); }

Decimal Decimal::operator-() const {
  // Negating the 64-bit minimum does not fit, so that one value goes through a big integer.
  if (const std::int64_t* s = big_ ? nullptr : &small_; s && *s != kMin) return Decimal(-*s, exp_);
  return Decimal(BigInt(-Coefficient()), exp_);
}

// Coefficients multiply and exponents add, so 1.5 * 0.04 is 15 * 4 = 60 at exponent -3. Trailing
// zeros are kept.
Decimal operator*(const Decimal& a, const Decimal& b) {
  const auto e = static_cast<std::int32_t>(std::int64_t{a.exp_} + b.exp_);
  if (a.IsSmall() && b.IsSmall()) {
    std::int64_t p;
    if (!MulOverflow(a.small_, b.small_, &p)) {
      return Decimal(p, e);
    }
  }
  return Decimal(BigInt(a.Coefficient() * b.Coefficient()), e);
}

std::optional<Decimal> Decimal::Div(const Decimal& d) const {
  if (d.IsZero()) return std::nullopt;
  if (IsZero()) return Decimal();
  // q = this / d * 10^16, rounded, at exponent -16.
  const std::int64_t s = std::int64_t{exp_} - d.exp_ + kDivisionPrecision;
  std::optional<Decimal> out;
  if (IsSmall() && d.IsSmall()) {
    const std::int64_t a = small_, b = d.small_;
    std::int64_t num, den;
    // The minimum is kept out on both sides, because llabs of it and its division by -1 overflow.
    if (a != kMin && b != kMin && ScaleSmall(a, s > 0 ? s : 0, &num) &&
        ScaleSmall(b, s < 0 ? -s : 0, &den) && num != kMin && den != kMin) {
      std::int64_t q = num / den;
      const std::int64_t r = num % den;
      const std::int64_t ar = std::llabs(r), aden = std::llabs(den);
      // Comparing with aden - ar tests for half the divisor without doubling ar, which could
      // overflow.
      if (ar != 0 && ar >= aden - ar) q += ((num < 0) == (den < 0)) ? 1 : -1;
      out = Decimal(q, -kDivisionPrecision);
    }
  }
  if (!out) {
    BigInt num = Coefficient(), den = d.Coefficient();
    if (s > 0) num *= Pow10(s);
    if (s < 0) den *= Pow10(-s);
    out = Decimal(DivRoundBig(num, den), -kDivisionPrecision);
  }
  // Drop trailing zeros so later products stay within 64 bits.
  if (!out->big_) StripZeros(out->small_, out->exp_);
  return out;
}

Decimal Decimal::Round(std::int32_t places) const {
  // Exact already: nothing to drop.
  const std::int64_t target = -std::int64_t{places};
  if (exp_ >= target || IsZero()) return *this;
  const std::int64_t drop = target - exp_;
  const int digits = IsSmall() ? SmallDigits(small_) : BigDigits(*big_);
  // Fewer digits than dropped places: below half a unit, so zero.
  if (drop > digits) return Decimal();
  if (const std::int64_t* s = big_ ? nullptr : &small_; s && drop <= kMaxPow10 && *s != kMin) {
    const std::int64_t p = kPow10[drop];
    std::int64_t q = *s / p;
    const std::int64_t ar = std::llabs(*s % p);
    // The sign is taken from the coefficient because q may be zero. 2.345 to two places has q =
    // 234 and remainder 5, so it becomes 2.35, and -2.345 becomes -2.35.
    if (ar >= p - ar) q += *s < 0 ? -1 : 1;
    return Decimal(q, static_cast<std::int32_t>(target));
  }
  return Decimal(DivRoundBig(Coefficient(), Pow10(drop)), static_cast<std::int32_t>(target));
}

int Decimal::Cmp(const Decimal& d) const {
  const int sa = Sign(), sb = d.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (IsSmall() && d.IsSmall() && exp_ == d.exp_) {
    const std::int64_t a = small_, b = d.small_;
    return (a > b) - (a < b);
  }
  if (IsSmall() && d.IsSmall()) {
    const std::uint64_t x = Magnitude(small_);
    const std::uint64_t y = Magnitude(d.small_);
    // CmpScaled needs a nonnegative power, so the operand with the larger exponent goes first and
    // a swap negates the answer. 2.5 against 2.50 compares 25 * 10 with 250 and gives 0. For
    // negative numbers the larger magnitude is the smaller value, hence the flip after it.
    const int c = exp_ > d.exp_ ? CmpScaled(x, std::int64_t{exp_} - d.exp_, y)
                                : -CmpScaled(y, std::int64_t{d.exp_} - exp_, x);
    return sa > 0 ? c : -c;
  }
  const std::int32_t e = std::min(exp_, d.exp_);
  const std::int64_t da = std::int64_t{exp_} - e, db = std::int64_t{d.exp_} - e;
  // Far apart in magnitude: decided by the position of the leading digit.
  const auto digitsOf = [](const Decimal& v) {
    return v.IsSmall() ? SmallDigits(v.small_) : BigDigits(*v.big_);
  };
  // A value lies between 10^(la-1) and 10^la, so unequal positions settle the order without
  // building a possibly enormous power of ten. With equal positions the exponents differ by no
  // more than the digit counts do.
  const std::int64_t la = exp_ + std::int64_t{digitsOf(*this)};
  const std::int64_t lb = d.exp_ + std::int64_t{digitsOf(d)};
  if (la != lb) return (la > lb) == (sa > 0) ? 1 : -1;
  BigInt x = Coefficient(), y = d.Coefficient();
  if (da) x *= Pow10(da);
  if (db) y *= Pow10(db);
  return x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
}

double Decimal::ToDouble() const {
  if (const std::int64_t* s = big_ ? nullptr : &small_) {
    // Both operands exact, so one IEEE operation rounds correctly.
    constexpr std::int64_t k2p53 = std::int64_t{1} << 53;
    if (*s >= -k2p53 && *s <= k2p53 && exp_ >= -22 && exp_ <= 22) {
      const double c = static_cast<double>(*s);
      return exp_ >= 0 ? c * kExactPow10[exp_] : c / kExactPow10[-exp_];
    }
  }
  char buf[96];
  std::string spill;
  // Just 64 of the 96 bytes are offered for digits; the rest is kept for the exponent.
  const std::string_view digits = CoefficientText(small_, big_, buf, 64, spill);
  std::string longText;
  std::string_view text;
  if (spill.empty()) {
    char* p = buf + 64;
    *p++ = 'e';
    p = std::to_chars(p, buf + sizeof buf, exp_).ptr;
    // The digits are moved up against the 'e' at position 64 to form one continuous text. Source
    // and target may overlap, so memmove is required.
    std::memmove(buf + 64 - digits.size(), digits.data(), digits.size());
    text = std::string_view(buf + 64 - digits.size(),
                            digits.size() + static_cast<std::size_t>(p - (buf + 64)));
  } else {
    longText = spill + "e" + std::to_string(exp_);
    text = longText;
  }
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v unset, so the
  // position of the leading digit tells them apart: 1e400 becomes infinity and 1e-400 becomes
  // zero, each with the sign of the number.
  if (r.ec == std::errc::result_out_of_range) {
    const int digits = IsSmall() ? SmallDigits(small_) : BigDigits(*big_);
    const bool huge = std::int64_t{exp_} + digits > 0;
    const double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return Sign() < 0 ? -mag : mag;
  }
  return v;
}

std::string Decimal::String() const {
  char buf[64];
  std::string spill;
  std::string digits(CoefficientText(small_, big_, buf, sizeof buf, spill));
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits == "0") return "0";
  // No exponent notation is used, so the length of the text grows with the exponent.
  if (exp_ >= 0) return sign + digits + std::string(static_cast<std::size_t>(exp_), '0');
  const auto frac = static_cast<std::size_t>(-std::int64_t{exp_});
  std::string whole, part;
  // 12345 at exponent -2 splits into 123 and 45. When the digits do not reach past the point,
  // zeros fill the gap: 5 at exponent -3 gives 0 and 005.
  if (digits.size() > frac) {
    whole = digits.substr(0, digits.size() - frac);
    part = digits.substr(digits.size() - frac);
  } else {
    whole = "0";
    part = std::string(frac - digits.size(), '0') + digits;
  }
  while (!part.empty() && part.back() == '0') part.pop_back();
  // If trimming emptied the fraction, the point goes too: 2000 at exponent -3 prints as 2.
  return sign + whole + (part.empty() ? "" : "." + part);
}

}  // namespace numberx
