// fmt formatters for the shared value types, so messages can show them with "{}".
#pragma once

#include <fmt/format.h>

#include "utils/any.h"
#include "utils/error.h"

template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const utils::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<utils::Any> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const utils::Any& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(utils::ToText(v), ctx);
  }
};
