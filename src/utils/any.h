// One value type for every "any value": OPC DA values, JSON values of commands and
// field values. Lists and maps are shared and immutable once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace utils {

class Any;
using AnyList = std::vector<Any>;
using AnyMap = std::map<std::string, Any, std::less<>>;  // sorted keys, as JSON writes them
using Bytes = std::vector<std::uint8_t>;

// A point in time with nanosecond resolution (UTC).
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Any {
 public:
  using Null = std::monostate;
  using Storage =
      std::variant<Null, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                   std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, Bytes,
                   DateTime, std::shared_ptr<const AnyList>, std::shared_ptr<const AnyMap>>;

  Any() = default;
  Any(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Storage cannot be made from an Any, so the constraint leaves copy and move to their own
  // constructors (which the check cannot see through a requires-clause).
  template <class T>
  requires std::is_constructible_v<Storage, T> &&(!std::is_same_v<std::decay_t<T>, const char*>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
      Any(T&& v)
      : v_(std::forward<T>(v)) {}                  // NOLINT(google-explicit-constructor)
  Any(const char* s) : v_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Any(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Any(AnyList l) : v_(std::make_shared<const AnyList>(std::move(l))) {}  // NOLINT
  Any(AnyMap m) : v_(std::make_shared<const AnyMap>(std::move(m))) {}    // NOLINT

  const Storage& storage() const noexcept { return v_; }

  bool IsNull() const noexcept { return std::holds_alternative<Null>(v_); }
  bool IsBool() const noexcept { return std::holds_alternative<bool>(v_); }
  // Any signed or unsigned integer width.
  bool IsInteger() const noexcept { return v_.index() >= 2 && v_.index() <= 9; }
  bool IsSigned() const noexcept { return v_.index() >= 2 && v_.index() <= 5; }
  bool IsFloat() const noexcept { return std::holds_alternative<float>(v_); }
  bool IsDouble() const noexcept { return std::holds_alternative<double>(v_); }
  bool IsNumber() const noexcept { return IsInteger() || IsFloat() || IsDouble(); }
  bool IsString() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool IsBytes() const noexcept { return std::holds_alternative<Bytes>(v_); }
  bool IsDateTime() const noexcept { return std::holds_alternative<DateTime>(v_); }
  bool IsList() const noexcept {
    return std::holds_alternative<std::shared_ptr<const AnyList>>(v_);
  }
  bool IsMap() const noexcept { return std::holds_alternative<std::shared_ptr<const AnyMap>>(v_); }

  template <class T>
  bool Is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* As() const noexcept {
    return std::get_if<T>(&v_);
  }

  // Null when not of that kind.
  const std::string* String() const noexcept { return std::get_if<std::string>(&v_); }
  const Bytes* BytesValue() const noexcept { return std::get_if<Bytes>(&v_); }
  const AnyList* List() const noexcept {
    auto p = std::get_if<std::shared_ptr<const AnyList>>(&v_);
    return p ? p->get() : nullptr;
  }
  const AnyMap* Map() const noexcept {
    auto p = std::get_if<std::shared_ptr<const AnyMap>>(&v_);
    return p ? p->get() : nullptr;
  }
  // Integer value of a signed kind widened to 64 bits (only when IsSigned()).
  std::int64_t SignedValue() const;
  // Integer value of an unsigned kind widened to 64 bits (only when IsInteger() && !IsSigned()).
  std::uint64_t UnsignedValue() const;

  // Deep equality (lists and maps by content).
  friend bool operator==(const Any& a, const Any& b);

 private:
  Storage v_;
};

// The plain text form of a value, as messages show it ("%v"): numbers in their shortest
// form, text as is, null as "<nil>", lists as "[a b]", maps as "map[k:v]".
std::string ToText(const Any& v);

}  // namespace utils
