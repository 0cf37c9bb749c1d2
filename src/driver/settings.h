// Settings a module owns, as it hands them to the configuration loader: one row per key with
// its built-in default, unit, range and help, bound to the field its value goes to. The loader
// reads the frame's own rows and those of every section registered with it, so a field driver
// keeps its settings, their defaults and their rows in its own code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace driver::settings {

// Bounds of a number, checked (as a text's Valid) once every key is loaded; outside them the
// program does not start and says "<key>: <value> <says> (<min>-<max>)".
struct Range {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string says;
  bool zeroTakesDefault = false;  // 0 passes: its owner reads it as "not set"
};

// What a value that does not convert to the field's type does.
enum class OnBadValue {
  Refuse,  // the program does not start
  Zero,    // the field stays zero (empty, false) and its owner applies its floors
};

// One key as users write it and the manual shows it.
struct Key {
  std::string name;                // dotted, in the letter case of the manual
  std::optional<std::string> def;  // built-in default as text; none: no default
  std::string unit;                // "s", "ms", "MiB", ...; empty: none
  std::string help;                // the manual's line (Markdown)
  std::optional<Range> range;
  OnBadValue onBad = OnBadValue::Refuse;
  // Of a text: why the owner cannot use it (what follows "<key>: " in the refusal); empty: it
  // can. Null: every text.
  std::function<std::string(const std::string& text)> valid;
};

// An enumeration stored as its unsigned 32-bit number (the log level).
struct Enum32 {
  void* field = nullptr;
  void (*store)(void* field, std::uint32_t value) = nullptr;
};

template <class E>
Enum32 EnumField(E& field) {
  static_assert(std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, std::uint32_t>);
  return {&field, [](void* f, std::uint32_t v) { *static_cast<E*>(f) = static_cast<E>(v); }};
}

// Where a key's value goes.
using Field = std::variant<std::string*, bool*, std::int32_t*, std::uint32_t*, std::int64_t*,
                           std::uint64_t*, double*, Enum32>;

// A key bound to its field: Row("mq.mqtt.port", &c.Port, "1883", "", "port").Within(1, 65535).
struct Row {
  Row(std::string name, Field to, std::optional<std::string> def, std::string unit,
      std::string help)
      : field(to) {
    key.name = std::move(name);
    key.def = std::move(def);
    key.unit = std::move(unit);
    key.help = std::move(help);
  }
  // A value that does not convert leaves the field zero instead of stopping the program.
  Row& Lenient() {
    key.onBad = OnBadValue::Zero;
    return *this;
  }
  Row& Within(std::int64_t min, std::int64_t max, std::string says = "is out of range") {
    key.range = Range{min, max, std::move(says), false};
    return *this;
  }
  // Refuses a text for which why(text) is not empty, saying "<key>: <why>".
  Row& Valid(std::function<std::string(const std::string& text)> why) {
    key.valid = std::move(why);
    return *this;
  }
  // The same as Within, with 0 let through as "not set".
  Row& WithinOrZero(std::int64_t min, std::int64_t max) {
    key.range = Range{min, max, "is out of range", true};
    return *this;
  }

  Key key;
  Field field;
};

// Rows bound to the fields of one record, which must outlive the load that fills it.
using Section = std::vector<Row>;

}  // namespace driver::settings
