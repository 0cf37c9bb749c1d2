#include "utils/numberx/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace numberx {

namespace {

using BigInt = Decimal::BigInt;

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

bool MulOverflow(std::int64_t a, std::int64_t b, std::int64_t* r) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_mul_overflow(a, b, r);
#else
  if (a == 0 || b == 0) {
    *r = 0;
    return false;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (a == kMin || b == kMin) return true;
  if (std::llabs(a) > kMax / std::llabs(b)) return true;
  *r = a * b;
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
  if (n > kMaxPow10) {
    if (c != 0) return false;
    *out = 0;
    return true;
  }
  return !MulOverflow(c, kPow10[n], out);
}

BigInt Pow10(std::int64_t n) {
  return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n));
}

int SmallDigits(std::int64_t c) {
  // Through unsigned, so the most negative value has its 19 digits too.
  std::uint64_t a = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  int n = 1;
  while (a >= 10) {
    a /= 10;
    ++n;
  }
  return n;
}

int BigDigits(const BigInt& c) {
  BigInt a = boost::multiprecision::abs(c);
  if (a.is_zero()) return 1;
  return static_cast<int>(a.str().size());
}

// num / den rounded half away from zero.
BigInt DivRoundBig(const BigInt& num, const BigInt& den) {
  BigInt q, r;
  boost::multiprecision::divide_qr(num, den, q, r);
  if (!r.is_zero()) {
    BigInt ar = boost::multiprecision::abs(r);
    if (ar * 2 >= boost::multiprecision::abs(den)) {
      q += (num.sign() == den.sign()) ? 1 : -1;
    }
  }
  return q;
}

}  // namespace

Decimal::Decimal(std::int64_t coef, std::int32_t exp) : coef_(coef), exp_(exp) { Normalize(); }

Decimal::Decimal(BigInt coef, std::int32_t exp) : coef_(std::move(coef)), exp_(exp) { Normalize(); }

void Decimal::Normalize() {
  if (auto* b = std::get_if<BigInt>(&coef_)) {
    if (*b >= std::numeric_limits<std::int64_t>::min() &&
        *b <= std::numeric_limits<std::int64_t>::max()) {
      coef_ = b->convert_to<std::int64_t>();
    }
  }
  if (Sign() == 0) exp_ = 0;
}

Decimal::BigInt Decimal::Coefficient() const {
  if (auto* s = std::get_if<std::int64_t>(&coef_)) return BigInt(*s);
  return std::get<BigInt>(coef_);
}

int Decimal::Sign() const {
  if (auto* s = std::get_if<std::int64_t>(&coef_)) return (*s > 0) - (*s < 0);
  return std::get<BigInt>(coef_).sign();
}

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string digits;
  std::int64_t exp = 0;
  bool any = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (!(digits.empty() && c == '0')) digits += c;
      if (dot) --exp;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == '+') ++i;
    std::int64_t e = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), e);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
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
  if (digits.empty()) return Decimal();
  if (digits.size() <= 18) {
    std::int64_t c = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), c);
    return Decimal(neg ? -c : c, static_cast<std::int32_t>(exp));
  }
  BigInt c(digits);
  if (neg) c = -c;
  return Decimal(std::move(c), static_cast<std::int32_t>(exp));
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // Integral doubles below 2^53 are their own shortest form.
  if (std::fabs(v) < 9007199254740992.0 && std::trunc(v) == v) {
    return Decimal(static_cast<std::int64_t>(v), 0);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::optional<Decimal> Decimal::FromFloat(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (std::fabs(v) < 16777216.0f && std::trunc(v) == v) {
    return Decimal(static_cast<std::int64_t>(v), 0);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  const std::int32_t e = std::min(a.exp_, b.exp_);
  const std::int64_t da = std::int64_t{a.exp_} - e, db = std::int64_t{b.exp_} - e;
  if (a.IsSmall() && b.IsSmall()) {
    std::int64_t x, y, sum;
    if (ScaleSmall(std::get<std::int64_t>(a.coef_), da, &x) &&
        ScaleSmall(std::get<std::int64_t>(b.coef_), db, &y) && !AddOverflow(x, y, &sum)) {
      return Decimal(sum, e);
    }
  }
  BigInt x = a.Coefficient(), y = b.Coefficient();
  if (da) x *= Pow10(da);
  if (db) y *= Pow10(db);
  return Decimal(BigInt(x + y), e);
}

Decimal Decimal::operator-() const {
  if (auto* s = std::get_if<std::int64_t>(&coef_); s && *s != kMin) return Decimal(-*s, exp_);
  return Decimal(BigInt(-Coefficient()), exp_);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  const auto e = static_cast<std::int32_t>(std::int64_t{a.exp_} + b.exp_);
  if (a.IsSmall() && b.IsSmall()) {
    std::int64_t p;
    if (!MulOverflow(std::get<std::int64_t>(a.coef_), std::get<std::int64_t>(b.coef_), &p)) {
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
    const std::int64_t a = std::get<std::int64_t>(coef_), b = std::get<std::int64_t>(d.coef_);
    std::int64_t num, den;
    if (a != kMin && b != kMin && ScaleSmall(a, s > 0 ? s : 0, &num) &&
        ScaleSmall(b, s < 0 ? -s : 0, &den) && num != kMin && den != kMin) {
      std::int64_t q = num / den;
      const std::int64_t r = num % den;
      const std::int64_t ar = std::llabs(r), aden = std::llabs(den);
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
  if (auto* c = std::get_if<std::int64_t>(&out->coef_)) {
    while (out->exp_ < 0 && *c != 0 && *c % 10 == 0) {
      *c /= 10;
      ++out->exp_;
    }
  }
  return out;
}

Decimal Decimal::Round(std::int32_t places) const {
  // Exact already: nothing to drop.
  const std::int64_t target = -std::int64_t{places};
  if (exp_ >= target || IsZero()) return *this;
  const std::int64_t drop = target - exp_;
  const int digits =
      IsSmall() ? SmallDigits(std::get<std::int64_t>(coef_)) : BigDigits(std::get<BigInt>(coef_));
  // Fewer digits than dropped places: below half a unit, so zero.
  if (drop > digits) return Decimal();
  if (auto* s = std::get_if<std::int64_t>(&coef_); s && drop <= kMaxPow10 && *s != kMin) {
    const std::int64_t p = kPow10[drop];
    std::int64_t q = *s / p;
    const std::int64_t ar = std::llabs(*s % p);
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
    const std::int64_t a = std::get<std::int64_t>(coef_), b = std::get<std::int64_t>(d.coef_);
    return (a > b) - (a < b);
  }
  const std::int32_t e = std::min(exp_, d.exp_);
  const std::int64_t da = std::int64_t{exp_} - e, db = std::int64_t{d.exp_} - e;
  if (IsSmall() && d.IsSmall()) {
    std::int64_t x, y;
    if (ScaleSmall(std::get<std::int64_t>(coef_), da, &x) &&
        ScaleSmall(std::get<std::int64_t>(d.coef_), db, &y)) {
      return (x > y) - (x < y);
    }
  }
  // Far apart in magnitude: decided by the position of the leading digit.
  const auto digitsOf = [](const Decimal& v) {
    return v.IsSmall() ? SmallDigits(std::get<std::int64_t>(v.coef_))
                       : BigDigits(std::get<BigInt>(v.coef_));
  };
  const std::int64_t la = exp_ + std::int64_t{digitsOf(*this)};
  const std::int64_t lb = d.exp_ + std::int64_t{digitsOf(d)};
  if (la != lb) return (la > lb) == (sa > 0) ? 1 : -1;
  BigInt x = Coefficient(), y = d.Coefficient();
  if (da) x *= Pow10(da);
  if (db) y *= Pow10(db);
  return x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
}

double Decimal::ToDouble() const {
  if (auto* s = std::get_if<std::int64_t>(&coef_)) {
    // Both operands exact, so one IEEE operation rounds correctly.
    constexpr std::int64_t k2p53 = std::int64_t{1} << 53;
    if (*s >= -k2p53 && *s <= k2p53 && exp_ >= -22 && exp_ <= 22) {
      const double c = static_cast<double>(*s);
      return exp_ >= 0 ? c * kExactPow10[exp_] : c / kExactPow10[-exp_];
    }
  }
  std::string text =
      IsSmall() ? std::to_string(std::get<std::int64_t>(coef_)) : std::get<BigInt>(coef_).str();
  text += 'e';
  text += std::to_string(exp_);
  double v = 0;
  const char* first = text.data();
  auto r = std::from_chars(first, text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    const int digits =
        IsSmall() ? SmallDigits(std::get<std::int64_t>(coef_)) : BigDigits(std::get<BigInt>(coef_));
    const bool huge = std::int64_t{exp_} + digits > 0;
    const double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return Sign() < 0 ? -mag : mag;
  }
  return v;
}

std::string Decimal::String() const {
  std::string digits =
      IsSmall() ? std::to_string(std::get<std::int64_t>(coef_)) : std::get<BigInt>(coef_).str();
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits == "0") return "0";
  if (exp_ >= 0) return sign + digits + std::string(static_cast<std::size_t>(exp_), '0');
  const auto frac = static_cast<std::size_t>(-std::int64_t{exp_});
  std::string whole, part;
  if (digits.size() > frac) {
    whole = digits.substr(0, digits.size() - frac);
    part = digits.substr(digits.size() - frac);
  } else {
    whole = "0";
    part = std::string(frac - digits.size(), '0') + digits;
  }
  while (!part.empty() && part.back() == '0') part.pop_back();
  return sign + whole + (part.empty() ? "" : "." + part);
}

}  // namespace numberx
