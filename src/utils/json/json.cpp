#include "utils/json/json.h"
#include "utils/json_string.h"
#include "utils/strings.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace utils::json {

namespace {

// The member to bind, or null when absent or JSON null (nothing to do).
const Json* Member(const Json& obj, std::string_view key) {
  // Folding absent and null into one null pointer is what lets the Bind overloads that use this
  // return success with the field's earlier value intact.
  const Json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

template <class I>
Status BindInteger(const Json& obj, std::string_view key, I& out, std::string_view type) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const auto x = v->get<std::int64_t>();
    if (!std::in_range<I>(x)) return MismatchError(key, *v, type);
    out = static_cast<I>(x);
    return {};
  }
  if (v->is_number_unsigned()) {
    const auto x = v->get<std::uint64_t>();
    if (!std::in_range<I>(x)) return MismatchError(key, *v, type);
    out = static_cast<I>(x);
    return {};
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Exact bounds: min is a power of two; max + 1 is one as well (2 to the value bits).
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);
    if (std::trunc(d) != d || d < lo || d >= hi) return MismatchError(key, *v, type);
    out = static_cast<I>(d);
    return {};
  }
  return MismatchError(key, *v, type);
}

void AppendBase64(std::string& out, const Bytes& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first.
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are placed at the top of the 24 bits and padded to four characters.
  // The single byte 0x4d gives indexes 19 and 16, so the text is TQ==; two bytes give three
  // characters and one '='.
  if (const std::size_t rest = b.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (rest == 2) v |= std::uint32_t(b[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit integer text has 20 characters, sign included, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text of a float kind: plain notation for 1e-6 <= |x| < 1e21, exponent otherwise,
// with a one-digit negative exponent written without its leading zero (1e-07 -> 1e-7).
// Plain notation pads the shortest digits with zeros (2^64 -> 18446744073709552000), which
// std::chars_format::fixed would not do.
template <class F>
void AppendFloating(std::string& out, F v) {
  const F a = std::fabs(v);
  // Whole numbers below 2^mantissa print as their integer (the shortest digits are all of
  // them), so they skip the scientific round trip; -0 keeps its sign below.
  constexpr F kExactWhole = std::is_same_v<F, float> ? F(16777216.0f) : F(9007199254740992.0);
  if (a < kExactWhole && (v != 0 || !std::signbit(v))) {
    // The magnitude test has to come before this cast, since converting an out-of-range double or
    // a NaN to an integer is undefined.
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<F>(i) == v) {
      AppendInt(out, i);
      return;
    }
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Zero is excluded because it is below 1e-6 yet belongs in plain notation; negative zero arrives
  // here as -0e+00 and ends up as -0.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // buf is [-]d[.ddd]e(+|-)xx
  const std::string_view s(buf, n);
  const std::size_t epos = s.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped by hand.
  std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + n, exp);
  std::size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[32];
  std::size_t nd = 0;
  for (; i < epos; ++i) {
    if (s[i] != '.') digits[nd++] = s[i];
  }
  // The decimal point lies left of all digits: 1.23e-03 has exp -3, so two zeros follow "0." and
  // then 123, giving 0.00123.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp) + 1 - nd, '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has digits 125 and exp 1, so two digits go
    // before it and the result is 12.5.
    out.append(digits, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
  }
}

// Meant for non-finite values: whatever is not NaN is named by its sign as an infinity.
template <class F>
Error Unsupported(F v) {
  return Error(std::string("json: unsupported value: ") +
               (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; always UTC.
Status AppendTime(std::string& out, const DateTime& t) {
  using namespace std::chrono;
  // Split in integers: converting the floored day back to nanoseconds overflows near the
  // ends of the range (years 1677 and 2262).
  const std::int64_t total = t.time.time_since_epoch().count();
  std::int64_t ns = total % 1'000'000'000;
  std::int64_t secs = total / 1'000'000'000;
  // Integer division truncates toward zero, so times before 1970 need a borrow here and again for
  // the day. One nanosecond before the epoch becomes second -1 with 999999999 ns, then day -1 at
  // second 86399: 1969-12-31T23:59:59.999999999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::int64_t day = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  const year_month_day ymd{sys_days{std::chrono::days{day}}};
  const int y = static_cast<int>(ymd.year());
  // Checked before anything is appended, so a refused time adds no text of its own to out.
  if (y < 0 || y > 9999) {
    return Error("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const hours h{sod / 3600};
  const minutes m{sod % 3600 / 60};
  const seconds s{sod % 60};
  out += fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros significant: 5000000 ns becomes 005000000 and
    // then 005. Since ns is not zero, the trimming stops at a nonzero digit.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "Z\"";
  return {};
}

// Deepest nesting of arrays and objects in text, counted outside strings; stops counting
// once past limit. The text need not be valid JSON: the parser judges that afterwards.
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // The character after a backslash is skipped, so an escaped quote does not end the string
        // and brackets behind it are not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // A new maximum is recorded and compared in one condition, so the scan ends with limit + 1
      // at the first bracket too deep. A stray closing bracket is ignored below, because
      // decrementing zero would wrap the unsigned depth.
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error MismatchError(std::string_view key, const Json& got, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(got),
                           key, type));
}

Result<Json> Parse(std::string_view text) { return Parse(text, {}); }

namespace {
struct Abandoned {};

// The library's tree builder, asking `abandon` every few thousand events. Its own callback
// parser is not used: after each object it scans the whole enclosing array for discarded
// values, which made 100,000 devices in one table a parse of minutes.
class AbandoningBuilder {
 public:
  AbandoningBuilder(Json& root, const std::function<bool()>& abandon)
      : dom_(root, true), abandon_(abandon) {}

  bool null() { return tick() && dom_.null(); }
  bool boolean(bool v) { return tick() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return tick() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return tick() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return tick() && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return tick() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return tick() && dom_.binary(v); }
  bool start_object(std::size_t n) { return tick() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return tick() && dom_.key(k); }
  bool end_object() { return tick() && dom_.end_object(); }
  bool start_array(std::size_t n) { return tick() && dom_.start_array(n); }
  bool end_array() { return tick() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool tick() {
    if (++events_ % 4096 == 0 && abandon_()) throw Abandoned{};
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::function<bool()>& abandon_;
  std::size_t events_ = 0;
};
}  // namespace

Result<Json> Parse(std::string_view text, const std::function<bool()>& abandon) {
  // Everything built from a tree (values, their copies, their encoding) recurses over it, so
  // a deep document is refused before it becomes one.
  if (NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Error(fmt::format("json: nesting deeper than {} levels", kMaxDepth));
  }
  try {
    std::string repaired;
    if (!ValidUtf8(text)) {
      repaired = RepairUtf8(text);
      text = repaired;
    }
    if (!abandon) return Json::parse(text);
    Json root;
    AbandoningBuilder builder(root, abandon);
    Json::sax_parse(text, &builder);
    return root;
  } catch (const Abandoned&) {
    return Error(kAbandonedText);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view msg = e.what();
    if (!msg.empty() && msg.front() == '[') {
      if (auto p = msg.find("] "); p != std::string_view::npos) msg.remove_prefix(p + 2);
    }
    return Error("json: " + std::string(msg));
  }
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // The scan runs when the exact lookup missed and costs one comparison per member. Members are
  // held in sorted key order, not document order, so for "name" an object with both "Name" and
  // "NAME" yields "NAME".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Recurses once per nesting level, so the stack depth follows the tree; trees from Parse are
// bounded by kMaxDepth. Null becomes an empty Any.
Any ToAny(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return Any(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers lose precision beyond 2^53: 9007199254740993 reads as 9007199254740992. A field
      // that needs all its digits has to be bound through an integer overload.
      return Any(j.get<double>());
    case Json::value_t::string:
      return Any(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      AnyList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(ToAny(e));
      return Any(std::move(l));
    }
    case Json::value_t::object: {
      AnyMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), ToAny(it.value()));
      return Any(std::move(m));
    }
    case Json::value_t::binary: {
      const auto& b = j.get_binary();
      return Any(Bytes(b.begin(), b.end()));
    }
    default:
      return Any();
  }
}

// No conversion between kinds takes place: a number is not turned into text, nor text into a
// number or bool by the other overloads.
Status Bind(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return MismatchError(key, *v, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

Status Bind(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return MismatchError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status Bind(const Json& obj, std::string_view key, std::int32_t& out) {
  // The type name serves the error text alone; the range comes from the type of out.
  return BindInteger(obj, key, out, "int32");
}

Status Bind(const Json& obj, std::string_view key, std::int64_t& out) {
  return BindInteger(obj, key, out, "int64");
}

Status Bind(const Json& obj, std::string_view key, std::uint32_t& out) {
  return BindInteger(obj, key, out, "uint32");
}

Status Bind(const Json& obj, std::string_view key, std::uint64_t& out) {
  return BindInteger(obj, key, out, "uint64");
}

Status Bind(const Json& obj, std::string_view key, double& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return MismatchError(key, *v, "float64");
  // Integers are accepted too, and large ones are rounded to the nearest double.
  out = v->get<double>();
  return {};
}

namespace {
template <class T>
Status BindOptional(const Json& obj, std::string_view key, std::optional<T>& out) {
  // This test cannot be left to Bind, which also succeeds for an absent member; out would then be
  // set to a default value and no longer show that the member was missing.
  if (Member(obj, key) == nullptr) return {};
  T v{};
  // Binding goes into a temporary, so a mismatch neither fills an empty optional nor disturbs a
  // set one.
  if (Status st = Bind(obj, key, v)) return st;
  out = std::move(v);
  return {};
}
}  // namespace

Status Bind(const Json& obj, std::string_view key, std::optional<bool>& out) {
  return BindOptional(obj, key, out);
}

Status Bind(const Json& obj, std::string_view key, std::optional<std::int32_t>& out) {
  return BindOptional(obj, key, out);
}

Status Bind(const Json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  return BindOptional(obj, key, out);
}

Status Bind(const Json& obj, std::string_view key, std::optional<double>& out) {
  return BindOptional(obj, key, out);
}

Status Bind(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  return BindOptional(obj, key, out);
}

Status Bind(const Json& obj, std::string_view key, Any& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  // Any kind of value is acceptable here, so this overload has no mismatch case.
  out = ToAny(*v);
  return {};
}

Status Bind(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return MismatchError(key, *v, "[]string");
  // The list is collected aside and moved into out at the end, so one bad element leaves the old
  // list intact. A null element becomes an empty string to keep positions: ["a",null,"b"] gives
  // three entries.
  std::vector<std::string> r;
  r.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      r.emplace_back();
    } else if (e.is_string()) {
      r.push_back(e.get<std::string>());
    } else {
      return MismatchError(key, e, "string");
    }
  }
  out = std::move(r);
  return {};
}

Status Bind(const Json& obj, std::string_view key, AnyMap& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return MismatchError(key, *v, "map[string]interface {}");
  AnyMap m;
  for (auto it = v->begin(); it != v->end(); ++it) m.emplace(it.key(), ToAny(it.value()));
  // The new map replaces the old contents; the two are not merged.
  out = std::move(m);
  return {};
}

// Must run before each key or value is appended. A value right after its key consumes the flag and
// gets no comma; otherwise a comma is written unless the innermost container is still empty. For
// {"a":1,"b":2} the comma comes from Key("b"). Outside any container nothing is inserted.
void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  // The separator belongs to the parent, so it is settled before the new level is pushed; the
  // other order would clear the child's flag.
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  // The guard keeps an unmatched End call from popping an empty vector, which is undefined.
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  utils::AppendJsonString(out_, key, utils::JsonEscape::kHtml);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  utils::AppendJsonString(out_, s, utils::JsonEscape::kHtml);
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Int(std::int64_t v) {
  Separate();
  AppendInt(out_, v);
}

void Writer::Uint(std::uint64_t v) {
  Separate();
  AppendInt(out_, v);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // Returning before Separate leaves a preceding key without its value, so the buffer is not
    // usable JSON once an error is recorded. Later errors do not replace the first.
    if (!err_) err_ = Unsupported(v);
    return;
  }
  Separate();
  AppendFloating(out_, v);
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    if (!err_) err_ = Unsupported(v);
    return;
  }
  Separate();
  // The value stays a float, so the digits are the shortest for single precision: 0.1f prints 0.1,
  // while widened to double it would print 0.10000000149011612.
  AppendFloating(out_, v);
}

void Writer::Bytes(const utils::Bytes& b) {
  Separate();
  AppendBase64(out_, b);
}

// The text is inserted unchecked and unescaped, so the caller must pass exactly one complete JSON
// value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

void Writer::Value(const Any& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Any::Null>) {
          Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool is an integral type in C++, so its branch has to precede the integer ones or true
          // would be written as 1.
          Bool(x);
        } else if constexpr (std::is_same_v<T, float>) {
          Float(x);
        } else if constexpr (std::is_same_v<T, double>) {
          Double(x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          Int(x);
        } else if constexpr (std::is_integral_v<T>) {
          Uint(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          String(x);
        } else if constexpr (std::is_same_v<T, utils::Bytes>) {
          Bytes(x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // AppendTime writes straight to the buffer, so the separator that other branches get
          // from their Writer method is added here.
          Separate();
          if (Status st = AppendTime(out_, x); st && !err_) err_ = std::move(st);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const AnyList>>) {
          // A null pointer is written as null, which keeps it apart from an empty list, written as
          // []. The map branch does the same.
          if (!x) {
            Null();
            return;
          }
          BeginArray();
          for (const auto& e : *x) Value(e);
          EndArray();
        } else {
          if (!x) {
            Null();
            return;
          }
          BeginObject();
          for (const auto& [k, e] : *x) {
            Key(k);
            Value(e);
          }
          EndObject();
        }
      },
      v.storage());
}

Result<std::string> Encode(const Any& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  // On failure the partly written text is dropped and the first error is returned alone.
  if (w.Err()) return *w.Err();
  return out;
}

void AppendDouble(std::string& out, double v) { AppendFloating(out, v); }

}  // namespace utils::json
