#include "opcda/access/sim/sim_file.h"
#include "utils/file_read.h"
#include "utils/strings.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

namespace opcda::access::sim {

namespace {

// Thrown inside the parser only; ParseSimFile turns it into an Error.
struct FileError {
  // Position of the offending node; ParseSimFile turns it into the line number of the message.
  YAML::Mark mark;
  std::string msg;
};

// The node must exist: asking an absent key's node for its mark throws a library exception
// instead, and `msg` is lost. Callers therefore pass the parent node where the key may be missing.
[[noreturn]] void Fail(const YAML::Node& at, std::string msg) {
  throw FileError{at.Mark(), std::move(msg)};
}

using utils::Lower;
using utils::Trim;

std::string Scalar(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar()) Fail(n, fmt::format("\"{}\" must be a single value", key));
  return n.Scalar();
}

// An absent key and an explicit null both read as empty text, so callers test for empty to find a
// missing required field.
std::string Text(const YAML::Node& n, std::string_view key) {
  if (!n || n.IsNull()) return {};
  return Scalar(n, key);
}

bool Bool(const YAML::Node& n, std::string_view key, bool def) {
  if (!n || n.IsNull()) return def;
  bool b = false;
  // The library's conversion also accepts words such as yes/no and on/off.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) {
    Fail(n, fmt::format("\"{}\" must be true or false", key));
  }
  return b;
}

double Number(const YAML::Node& n, std::string_view key, double def) {
  if (!n || n.IsNull()) return def;
  double d = 0;
  const std::string s = Scalar(n, key);
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed, so "1.5x" fails. from_chars does accept "inf" and "nan",
  // which is why finiteness is tested as well.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) {
    Fail(n, fmt::format("\"{}\" must be a number, not \"{}\"", key, s));
  }
  return d;
}

std::int64_t Millis(const YAML::Node& n, std::string_view key) {
  const double d = Number(n, key, 0);
  // The range is tested on the double, before the cast. "1e3" gives 1000, while "1.5" is refused
  // rather than rounded.
  if (d < 0 || d > 86'400'000.0 || std::trunc(d) != d) {
    Fail(n, fmt::format("\"{}\" must be a whole number of milliseconds from 0 to 86400000", key));
  }
  return static_cast<std::int64_t>(d);
}

// Refuses keys it does not know, so a misspelt optional key is an error instead of a silently used
// default.
void CheckKeys(const YAML::Node& map, std::string_view what,
               std::initializer_list<std::string_view> known) {
  if (!map.IsMap()) Fail(map, fmt::format("{} must be a mapping of keys to values", what));
  for (const auto& kv : map) {
    // A key that is itself a list or mapping falls back to "", which matches no known key and so
    // is reported too.
    const std::string key = kv.first.as<std::string>("");
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      Fail(kv.first,
           fmt::format("unknown key \"{}\" in {} (known: {})", key, what, fmt::join(known, ", ")));
    }
  }
}

Generator ParseGenerator(const YAML::Node& n) {
  CheckKeys(n, "generator", {"kind", "min", "max", "periodS", "step", "stepMs"});
  Generator g;
  const std::string kind = Text(n["kind"], "kind");
  static const std::pair<std::string_view, GeneratorKind> kKinds[] = {
      {"constant", GeneratorKind::Constant}, {"ramp", GeneratorKind::Ramp},
      {"sine", GeneratorKind::Sine},         {"random", GeneratorKind::Random},
      {"counter", GeneratorKind::Counter},   {"toggle", GeneratorKind::Toggle}};
  bool found = false;
  for (const auto& [name, k] : kKinds) {
    if (name == kind) {
      g.kind = k;
      found = true;
    }
  }
  if (!found) {
    Fail(n["kind"] ? n["kind"] : n,
         fmt::format("generator kind \"{}\" is not one of constant, ramp, sine, random, counter, "
                     "toggle",
                     kind));
  }
  // The kind has to be settled before this point: absent bounds become 0 for a counter, but keep
  // the Generator defaults for the other kinds.
  g.min = Number(n["min"], "min", g.kind == GeneratorKind::Counter ? 0 : g.min);
  g.max = Number(n["max"], "max", g.kind == GeneratorKind::Counter ? 0 : g.max);
  g.periodS = Number(n["periodS"], "periodS", g.periodS);
  g.step = Number(n["step"], "step", g.step);
  // Millis gives 0 for a missing key, so it is called only when the key is there; otherwise the
  // default would be overwritten. A key with a null value does become 0 and is refused below.
  if (n["stepMs"]) g.stepMs = Millis(n["stepMs"], "stepMs");
  if (g.periodS <= 0) Fail(n["periodS"], "\"periodS\" must be above 0");
  if (g.stepMs <= 0) Fail(n["stepMs"], "\"stepMs\" must be above 0");
  return g;
}

Variant ParseValue(const YAML::Node& n, VarType type) {
  if (!n || n.IsNull()) return {};
  if (type == VarType::Empty) Fail(n, "an item of type VT_EMPTY cannot have a value");
  const std::string s = Scalar(n, "value");
  Variant in{VarType::Bstr, s};
  // YAML spellings such as "yes" are decoded here because Coerce knows only true, false and
  // numbers. Text that does not decode stays a string, so "2" still reaches Coerce and becomes
  // true.
  if (type == VarType::Bool) {
    bool b = false;
    if (YAML::convert<bool>::decode(n, b)) in = Variant{VarType::Bool, b};
  }
  auto v = Coerce(in, type);
  if (!v) {
    Fail(n,
         fmt::format("value \"{}\" does not fit {}: {}", s, VarTypeName(type), v.error().Text()));
  }
  return *v;
}

// "good", "uncertain", "bad" or the word itself (decimal or 0x hex).
std::uint16_t ParseQuality(const YAML::Node& n) {
  if (!n || n.IsNull()) return 0xC0;
  const std::string s = Scalar(n, "quality");
  const std::string l = Lower(s);
  if (l == "good") return 0xC0;
  if (l == "uncertain") return 0x40;
  if (l == "bad") return 0x00;
  // `l` is already lower case, so "0XC0" works too. A bare "0x" is not taken as hex; it is parsed
  // as decimal, stops at the x and is refused.
  const bool hex = l.size() > 2 && l[0] == '0' && l[1] == 'x';
  const char* b = l.data() + (hex ? 2 : 0);
  const char* e = l.data() + l.size();
  unsigned v = 0;
  auto r = std::from_chars(b, e, v, hex ? 16 : 10);
  // `v` is wider than the result, so 70000 parses and has to be caught here before the cast would
  // cut it down. "192" and "0xC0" both give the same word as "good".
  if (r.ec != std::errc() || r.ptr != e || b == e || v > 0xFFFF) {
    Fail(n, fmt::format("\"quality\" must be good, uncertain, bad or a word from 0 to 0xFFFF, "
                        "not \"{}\"",
                        s));
  }
  return static_cast<std::uint16_t>(v);
}

// The fields of an item but its id; `what` names the item in errors.
void ParseItemFields(const YAML::Node& n, const std::string& what, ItemDef& it) {
  const std::string type = Text(n["type"], "type");
  if (type.empty()) {
    Fail(n, fmt::format("item \"{}\" needs a \"type\" (VT_I1, VT_R8, VT_BSTR, ...)", what));
  }
  if (!ParseVarType(type, it.type)) {
    Fail(n["type"], fmt::format("unknown VARIANT type \"{}\"", type));
  }
  it.value = ParseValue(n["value"], it.type);
  it.writable = Bool(n["writable"], "writable", true);
  it.addFails = Bool(n["addFails"], "addFails", false);
  it.quality = ParseQuality(n["quality"]);
  it.readFails = Bool(n["readFails"], "readFails", false);
  if (const YAML::Node g = n["generator"]; g && !g.IsNull()) it.generator = ParseGenerator(g);
  ItemText text{Text(n["units"], "units"), Text(n["description"], "description")};
  if (!text.units.empty() || !text.description.empty()) {
    it.text.text = std::make_shared<const ItemText>(std::move(text));
  }
}

ItemDef ParseItem(const YAML::Node& n) {
  CheckKeys(n, "an item",
            {"id", "type", "value", "writable", "addFails", "quality", "readFails", "generator",
             "units", "description"});
  ItemDef it;
  it.id = Text(n["id"], "id");
  if (it.id.empty()) Fail(n, "an item needs an \"id\"");
  ParseItemFields(n, it.id, it);
  return it;
}

// Only the first occurrence in a pattern is replaced; a later one stays in the id as plain text.
constexpr std::string_view kCounter = "{n}";

// Like Number, but parsed as an integer, so large values stay exact and a sign, fraction or
// exponent is refused.
std::uint64_t Whole(const YAML::Node& n, std::string_view key, std::uint64_t def,
                    std::uint64_t max) {
  if (!n || n.IsNull()) return def;
  const std::string s = Scalar(n, key);
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max) {
    Fail(n, fmt::format("\"{}\" must be a whole number from 0 to {}, not \"{}\"", key, max, s));
  }
  return v;
}

// How many items the file may define, and how many it may still add.
struct ItemBudget {
  // Kept unchanged for error messages.
  std::uint64_t limit;
  // Shared by all servers of the file and lowered before items are added.
  std::uint64_t left;
};

// A range of items that differ only in their ids: `pattern` with {n} replaced by first,
// first + stride, ... (count ids), appended to `out`.
void ParseRange(const YAML::Node& n, std::vector<ItemDef>& out, ItemBudget& budget) {
  CheckKeys(n, "an item range",
            {"pattern", "count", "first", "stride", "type", "value", "writable", "addFails",
             "quality", "readFails", "generator", "units", "description"});
  const std::string pattern = Text(n["pattern"], "pattern");
  const std::size_t at = pattern.find(kCounter);
  if (at == std::string::npos) {
    Fail(n["pattern"] ? n["pattern"] : n,
         fmt::format("\"pattern\" must contain {} where the number goes, not \"{}\"", kCounter,
                     pattern));
  }
  if (!n["count"]) Fail(n, fmt::format("item range \"{}\" needs a \"count\"", pattern));
  const std::uint64_t count = Whole(n["count"], "count", 0, kMaxSimItems);
  const std::uint64_t first = Whole(n["first"], "first", 0, std::uint64_t{1} << 48);
  const std::uint64_t stride = Whole(n["stride"], "stride", 1, std::uint64_t{1} << 32);
  if (stride == 0 && count > 1) Fail(n["stride"], "\"stride\" must be above 0");
  if (count > budget.left) {
    Fail(n["count"], fmt::format("more than {} items in the file", budget.limit));
  }
  budget.left -= count;
  ItemDef proto;
  ParseItemFields(n, pattern, proto);
  const std::string_view head = std::string_view(pattern).substr(0, at);
  const std::string_view tail = std::string_view(pattern).substr(at + kCounter.size());
  out.reserve(out.size() + count);
  char digits[24];
  for (std::uint64_t k = 0; k < count; ++k) {
    const auto r = std::to_chars(std::begin(digits), std::end(digits), first + k * stride);
    ItemDef& it = out.emplace_back(proto);
    it.id.reserve(head.size() + static_cast<std::size_t>(r.ptr - digits) + tail.size());
    it.id.assign(head).append(digits, r.ptr).append(tail);
  }
}

ServerDef ParseServer(const YAML::Node& n, ItemBudget& budget) {
  CheckKeys(n, "a server",
            {"progId", "clsid", "host", "running", "connectDelayMs", "readDelayMs", "initialDataMs",
             "readHangs", "statusHangs", "closeDelayMs", "items", "description", "browseFails",
             "reportsSilent"});
  ServerDef s;
  s.progId = Text(n["progId"], "progId");
  s.clsid = Text(n["clsid"], "clsid");
  s.host = Text(n["host"], "host");
  s.description = Text(n["description"], "description");
  s.browseFails = Bool(n["browseFails"], "browseFails", false);
  if (s.progId.empty() && s.clsid.empty()) Fail(n, "a server needs a \"progId\" or a \"clsid\"");
  s.running = Bool(n["running"], "running", true);
  s.connectDelayMs = Millis(n["connectDelayMs"], "connectDelayMs");
  s.readDelayMs = Millis(n["readDelayMs"], "readDelayMs");
  s.initialDataMs = Millis(n["initialDataMs"], "initialDataMs");
  s.readHangs = Bool(n["readHangs"], "readHangs", false);
  s.statusHangs = Bool(n["statusHangs"], "statusHangs", false);
  s.closeDelayMs = Millis(n["closeDelayMs"], "closeDelayMs");
  s.reportsSilent = Bool(n["reportsSilent"], "reportsSilent", false);
  const YAML::Node items = n["items"];
  if (items && !items.IsNull()) {
    if (!items.IsSequence()) Fail(items, "\"items\" must be a list");
    // Where each entry's items end, to name the entry of a duplicate.
    std::vector<std::pair<std::size_t, YAML::Mark>> ends;
    for (const auto& in : items) {
      if (in.IsMap() && in["pattern"]) {
        ParseRange(in, s.items, budget);
      } else {
        if (budget.left == 0) {
          Fail(in, fmt::format("more than {} items in the file", budget.limit));
        }
        --budget.left;
        s.items.push_back(ParseItem(in));
      }
      ends.emplace_back(s.items.size(), in.Mark());
    }
    // The ids point into s.items, which no longer grows.
    std::unordered_set<std::string_view> seen;
    seen.reserve(s.items.size());
    for (std::size_t i = 0, entry = 0; i < s.items.size(); ++i) {
      while (ends[entry].first <= i) ++entry;
      if (!seen.insert(s.items[i].id).second) {
        throw FileError{ends[entry].second,
                        fmt::format("item \"{}\" is listed twice", s.items[i].id)};
      }
    }
  }
  return s;
}

using Num = access::Number;  // Number() here reads a YAML number

const utils::Error kTypeMismatch("0x80020005 type mismatch");
const utils::Error kOverflow("0x8002000A out of present range");

// ParseNumber, with a double only when finite.
bool ParseNum(std::string_view text, Num& out) {
  return ParseNumber(text, out) && (out.kind != Num::kDouble || std::isfinite(out.d));
}

// A number in a numeric, boolean or text VARIANT: exact integers where the payload has one.
bool NumOf(const Variant& in, Num& n) {
  if (auto i = std::get_if<std::int64_t>(&in.payload)) {
    n.kind = Num::kSigned;
    n.i = *i;
    return true;
  }
  if (auto u = std::get_if<std::uint64_t>(&in.payload)) {
    n.kind = Num::kUnsigned;
    n.u = *u;
    return true;
  }
  if (auto d = std::get_if<double>(&in.payload)) {
    n.kind = Num::kDouble;
    n.d = *d;
    return std::isfinite(*d);
  }
  if (auto b = std::get_if<bool>(&in.payload)) {
    n.kind = Num::kSigned;
    n.i = *b ? 1 : 0;
    return true;
  }
  if (auto s = std::get_if<std::string>(&in.payload)) return ParseNum(*s, n);
  return false;
}

double ToDouble(const Num& n) {
  switch (n.kind) {
    case Num::kSigned:
      return static_cast<double>(n.i);
    case Num::kUnsigned:
      return static_cast<double>(n.u);
    default:
      return n.d;
  }
}

utils::Result<Variant> ToInt(const Num& n, VarType to, const IntRange& r) {
  if (n.kind == Num::kDouble) {
    // Rounds in the current mode, by default halves to even: 2.5 becomes 2 and 3.5 becomes 4.
    // Rounding comes before the range test, so 255.4 still fits an unsigned byte while 255.5
    // becomes 256 and overflows.
    const double d = std::nearbyint(n.d);
    if (r.isSigned) {
      // -lo is a power of two, so the bound is exact.
      if (d < static_cast<double>(r.lo) || d >= -static_cast<double>(r.lo)) return kOverflow;
      return Variant{to, static_cast<std::int64_t>(d)};
    }
    // For UINT64_MAX the conversion already rounds up to 2^64 and adding 1 changes nothing, so the
    // bound is right for 64 bits too. The test must precede the cast, which is undefined outside
    // the range.
    if (d < 0 || d >= static_cast<double>(r.hi) + 1.0) return kOverflow;
    return Variant{to, static_cast<std::uint64_t>(d)};
  }
  if (n.kind == Num::kSigned) {
    // For unsigned targets `lo` is 0, so this also refuses negatives. The sign is checked before
    // the cast, as -1 would otherwise turn into a huge number.
    if (n.i < r.lo || (n.i > 0 && static_cast<std::uint64_t>(n.i) > r.hi)) return kOverflow;
    if (r.isSigned) return Variant{to, n.i};
    return Variant{to, static_cast<std::uint64_t>(n.i)};
  }
  if (n.u > r.hi) return kOverflow;
  if (r.isSigned) return Variant{to, static_cast<std::int64_t>(n.u)};
  return Variant{to, n.u};
}

}  // namespace

// Two servers are the same when all three parts match without regard to case, so one ProgID may
// appear on several hosts. The line break keeps the parts apart: "ab" with "c" differs from "a"
// with "bc".
std::string ServerIdentity(const ServerDef& s) {
  return Lower(s.progId) + '\n' + Lower(s.clsid) + '\n' + Lower(s.host);
}

utils::Result<Variant> Coerce(const Variant& in, VarType to) {
  if (in.vt == VarType::Empty || in.vt == VarType::Null) return Variant{};
  if (to == VarType::Empty || to == VarType::Null) return kTypeMismatch;
  if (in.vt == to) return in;
  if (to == VarType::Bstr) {
    const utils::Any a = ToAny(in);
    if (const auto* t = a.As<utils::DateTime>()) return Variant{to, FormatIsoTime(*t)};
    if (auto b = std::get_if<bool>(&in.payload))
      return Variant{to, std::string(*b ? "true" : "false")};
    return Variant{to, utils::ToText(a)};
  }
  if (to == VarType::Date) {
    if (auto s = std::get_if<std::string>(&in.payload)) {
      utils::DateTime t;
      if (ParseIsoTime(Trim(*s), t)) return Variant{to, DateTimeToOleDate(t)};
      Num n;
      if (!ParseNum(*s, n)) return kTypeMismatch;
      return Variant{to, ToDouble(n)};
    }
    Num n;
    if (!NumOf(in, n)) return kTypeMismatch;
    return Variant{to, ToDouble(n)};
  }
  if (to == VarType::Bool) {
    if (auto s = std::get_if<std::string>(&in.payload)) {
      const std::string l = Lower(Trim(*s));
      if (l == "true") return Variant{to, true};
      if (l == "false") return Variant{to, false};
    }
    Num n;
    if (!NumOf(in, n)) return kTypeMismatch;
    return Variant{to, ToDouble(n) != 0};
  }
  Num n;
  if (!NumOf(in, n)) return kTypeMismatch;
  if (IntRange r{}; IntRangeOf(to, r)) return ToInt(n, to, r);
  const double d = ToDouble(n);
  switch (to) {
    case VarType::R4:
      if (std::fabs(d) > FLT_MAX) return kOverflow;
      return Variant{to, static_cast<double>(static_cast<float>(d))};
    case VarType::R8:
    case VarType::Cy:
    case VarType::Decimal:
      return Variant{to, d};
    case VarType::Error:
      return Variant{to, static_cast<std::int64_t>(d)};
    default:
      return kTypeMismatch;
  }
}

std::string FormatIsoTime(const utils::DateTime& t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t.time);
  // Rounding down, not toward zero, keeps the time of day positive before 1970: -1500 ms falls on
  // 1969-12-31 at 23:59:58.5.
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto f = hms.subseconds().count(); f != 0) {
    // Padding to three digits comes before the zeros are cut, so 50 ms gives ".05" and 500 ms
    // gives ".5". The part is not zero here, so the cutting stops at a digit.
    std::string frac = fmt::format("{:03}", f);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  return out + 'Z';
}

bool ParseIsoTime(std::string_view s, utils::DateTime& out) {
  using namespace std::chrono;
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return false;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::int64_t scale = 100'000'000;
    const std::size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  minutes offset{0};
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
      int oh = 0, om = 0;
      if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return false;
      offset = minutes(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    } else {
      return false;
    }
  }
  // A time the nanosecond clock cannot hold (before 1678 or after 2261) is not a time here.
  const std::int64_t secs = std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 +
                            std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + sec -
                            std::int64_t{offset.count()} * 60;
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return false;
  out.time = sys_time<nanoseconds>(seconds(secs)) + frac;
  return true;
}

utils::Result<SimFile> ParseSimFile(const std::string& text, const std::string& fileName,
                                    std::uint64_t maxItems) {
  auto err = [&](const YAML::Mark& mark, const std::string& msg) {
    // Errors without a position leave the line out; otherwise the library counts lines from 0,
    // hence the + 1.
    if (mark.is_null()) return utils::Error(fmt::format("sim file {}: {}", fileName, msg));
    return utils::Error(fmt::format("sim file {} line {}: {}", fileName, mark.line + 1, msg));
  };
  try {
    const YAML::Node root = YAML::Load(text);
    SimFile out;
    // An empty file is valid and defines no servers.
    if (!root || root.IsNull()) return out;
    CheckKeys(root, "the file", {"servers"});
    const YAML::Node servers = root["servers"];
    if (!servers || servers.IsNull()) return out;
    if (!servers.IsSequence()) Fail(servers, "\"servers\" must be a list");
    std::set<std::string> seen;
    // A caller can lower the item limit but not raise it above kMaxSimItems.
    const std::uint64_t limit = std::min(maxItems, kMaxSimItems);
    ItemBudget budget{limit, limit};
    for (const auto& n : servers) {
      ServerDef s = ParseServer(n, budget);
      // The identity is taken before `s` is moved into the result.
      if (!seen.insert(ServerIdentity(s)).second) {
        Fail(n, fmt::format("server \"{}\" on host \"{}\" is listed twice",
                            s.progId.empty() ? s.clsid : s.progId, s.host));
      }
      out.servers.push_back(std::move(s));
    }
    return out;
  } catch (const FileError& e) {
    return err(e.mark, e.msg);
  } catch (const YAML::Exception& e) {
    // This handler has to stand before the std::exception one, its base class. `msg` is used
    // rather than what(), which would repeat the position.
    return err(e.mark, e.msg);
  } catch (const std::exception& e) {
    return err(YAML::Mark::null_mark(), e.what());
  }
}

utils::Result<SimFile> LoadSimFile(const std::string& path) {
  auto text = utils::ReadRegularFile(path, kMaxSimFileBytes);
  if (!text) return utils::Error(fmt::format("sim file {}: {}", path, text.error().Text()));
  auto parsed = ParseSimFile(*text, path);
#if defined(__GLIBC__)
  // The parse tree of a large file takes many times the file's size and is gone by now; hand
  // its pages back rather than keep them in the allocator for the life of the process.
  ::malloc_trim(0);
#endif
  return parsed;
}

}  // namespace opcda::access::sim
