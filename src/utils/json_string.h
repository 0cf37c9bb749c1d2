// Text written as a JSON string: the one escaper of the published payloads (utils/json) and of
// the JSON log records (logger).
#pragma once

#include <string>
#include <string_view>

namespace utils {

enum class JsonEscape {
  kPlain,  // log records: "<", ">" and "&" stay readable
  kHtml,   // payloads: also "<", ">" and "&" as \u003c \u003e \u0026, as their readers have
           // always received them, so a payload can be embedded in HTML as it is
};

// Appends s in double quotes: '"' and '\' escaped, \n \r \t as such, the other control
// characters as \u00XX, U+2028 and U+2029 as \u2028 and \u2029 (valid JSON, but they end a
// JavaScript string literal), and each byte that starts no well-formed UTF-8 sequence as \ufffd.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape);

}  // namespace utils
