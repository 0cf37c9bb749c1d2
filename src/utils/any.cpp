/*
 * Implements widening, comparison and text output for Any, mostly by visiting the variant and
 * choosing a branch for the stored type at compile time. Nested lists and maps are handled by
 * recursion: comparison comes back to operator== for the elements, and ToText hands one output
 * string down through Append.
 */
#include "utils/any.h"

#include <charconv>
#include <cmath>

namespace utils {

std::int64_t Any::SignedValue() const {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return static_cast<std::int64_t>(x);
        } else {
          // 0 also stands for "not a signed integer", so callers check IsSigned() first to tell it
          // from a stored 0.
          return 0;
        }
      },
      v_);
}

std::uint64_t Any::UnsignedValue() const {
  return std::visit(
      [](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        // std::is_unsigned_v<bool> is true, so without the exclusion a stored true would come back
        // as 1.
        if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<std::uint64_t>(x);
        } else {
          return 0;
        }
      },
      v_);
}

bool operator==(const Any& a, const Any& b) {
  // The stored type counts, not just the number: an int32 5 and an int64 5 are unequal.
  if (a.v_.index() != b.v_.index()) return false;
  // The variant's own == would compare the shared pointers by address, so lists and maps are
  // compared through what they point to.
  if (const AnyList* l = a.List()) return *l == *b.List();
  if (const AnyMap* m = a.Map()) return *m == *b.Map();
  return a.v_ == b.v_;
}

namespace {

template <class F>
std::string Shortest(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Formatting in the type F itself keeps a float 0.1 as "0.1" instead of the longer digits of its
  // double value.
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

void Append(std::string& out, const Any& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Any::Null>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool is also an integral type, so it is picked out before that branch, which would
          // print 1 or 0.
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += Shortest(x);
        } else if constexpr (std::is_integral_v<T>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text is not quoted, so the list of "a b" and the list of "a" and "b" both give "[a
          // b]"; the result cannot be parsed back.
          out += x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Nanoseconds since the Unix epoch: one second after it prints 1000000000.
          out += std::to_string(x.time.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const AnyList>>) {
          out += '[';
          bool first = true;
          for (const auto& e : *x) {
            if (!first) out += ' ';
            first = false;
            Append(out, e);
          }
          out += ']';
        } else {
          out += "map[";
          bool first = true;
          for (const auto& [k, e] : *x) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            Append(out, e);
          }
          out += ']';
        }
      },
      v.storage());
}

}  // namespace

std::string ToText(const Any& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace utils
