// The one JSON module. Reading parses with nlohmann/json into a tree and binds records
// with case-insensitive keys (an exact match preferred), ignoring unknown keys; untyped
// numbers read as doubles. Writing goes through Writer: record fields in the order the
// caller writes them, map keys sorted, shortest round-trip doubles (exponent only below
// 1e-6 or from 1e21), "<>&" escaped as \u003c \u003e \u0026, bytes as base64, and a
// non-finite number makes the encoding fail.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/any.h"
#include "utils/error.h"
#include "utils/utf8.h"

namespace utils::json {

using Json = nlohmann::json;

using utils::RepairUtf8;
using utils::ValidUtf8;

// Deepest nesting of arrays and objects Parse accepts.
inline constexpr std::size_t kMaxDepth = 64;

// Parses a whole document. The error text says what is wrong and where; a document nested
// deeper than kMaxDepth is refused.
Result<Json> Parse(std::string_view text);
// Parse that gives up, with kAbandonedText, once `abandon` answers true (asked every few
// thousand values, so that a large document can be left within milliseconds).
Result<Json> Parse(std::string_view text, const std::function<bool()>& abandon);
inline constexpr const char* kAbandonedText = "json: reading abandoned";

// The member of obj under key: the exact key first, else the first key equal without regard
// to letter case. Null when obj is not an object or has no such key.
const Json* Find(const Json& obj, std::string_view key);

// Any value of a JSON tree: numbers as double, arrays as lists, objects as maps.
Any ToAny(const Json& j);

// Binding: each reads obj[key] (per Find) into out. An absent key or a JSON null leaves out
// unchanged and succeeds. A value of the wrong kind fails with a text that names the key and
// the expected type. Numbers bound to integer fields must be integral and in range.
Status Bind(const Json& obj, std::string_view key, std::string& out);
Status Bind(const Json& obj, std::string_view key, bool& out);
Status Bind(const Json& obj, std::string_view key, std::int32_t& out);
Status Bind(const Json& obj, std::string_view key, std::int64_t& out);
Status Bind(const Json& obj, std::string_view key, std::uint32_t& out);
Status Bind(const Json& obj, std::string_view key, std::uint64_t& out);
Status Bind(const Json& obj, std::string_view key, double& out);
Status Bind(const Json& obj, std::string_view key, std::optional<bool>& out);
Status Bind(const Json& obj, std::string_view key, std::optional<std::int32_t>& out);
Status Bind(const Json& obj, std::string_view key, std::optional<std::int64_t>& out);
Status Bind(const Json& obj, std::string_view key, std::optional<double>& out);
Status Bind(const Json& obj, std::string_view key, std::optional<std::string>& out);
Status Bind(const Json& obj, std::string_view key, Any& out);
Status Bind(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status Bind(const Json& obj, std::string_view key, AnyMap& out);

// The kind of a value as error texts name it: null, bool, number, string, array or object.
const char* KindName(const Json& j);

// The error a binding returns for a value of the wrong kind, for binders of nested records:
// json: cannot unmarshal <kind> into field "<key>" of type <type>
Error MismatchError(std::string_view key, const Json& got, std::string_view type);

// Binds obj[key] as a nested record through bind(const Json&, T&); absent or null leaves out
// as it is.
template <class T, class F>
Status BindRecord(const Json& obj, std::string_view key, std::string_view type, T& out, F bind) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return MismatchError(key, *v, type);
  return bind(*v, out);
}

// Binds obj[key] as a list of records, each through bind(const Json&, T&); a null element
// stays a value-initialised record. Absent or null leaves out as it is; on success out holds
// the list. A value of the wrong kind names listType, an element of the wrong kind itemType.
template <class T, class F>
Status BindRecords(const Json& obj, std::string_view key, std::string_view listType,
                   std::string_view itemType, std::vector<T>& out, F bind) {
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return MismatchError(key, *v, listType);
  std::vector<T> list(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (e.is_null()) continue;
    if (!e.is_object()) return MismatchError(key, e, itemType);
    if (auto st = bind(e, list[i])) return st;
  }
  out = std::move(list);
  return {};
}

// Streaming writer appending to a caller-owned buffer (reuse it across messages).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);              // non-finite: records the error, writes nothing
  void Float(float v);                // shortest form of the single-precision value
  void Bytes(const utils::Bytes& b);  // base64 string
  void Value(const Any& v);           // any value; maps with sorted keys
  void Raw(std::string_view json);    // already-encoded JSON

  // The first error met, if any ("json: unsupported value: NaN" and the like).
  const Status& Err() const { return err_; }

 private:
  void Separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
  Status err_;
};

// Encodes one value.
Result<std::string> Encode(const Any& v);

// Shortest round-trip text of a double in JSON number form (no error handling: finite only).
void AppendDouble(std::string& out, double v);

}  // namespace utils::json
