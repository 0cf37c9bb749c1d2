// Errors are values: a text and an optional cause, never thrown across modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix%w": the text is prefix followed by the cause's text; the cause stays attached.
  static Error Wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.text_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const noexcept { return text_; }
  const Error* Cause() const noexcept { return cause_.get(); }

  // True when this error or any error in its cause chain has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->text_ == text) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Success is an empty optional.
using Status = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const& { return std::get<1>(v_); }
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace utils
