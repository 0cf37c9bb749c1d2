#include "logger/record.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "logger/handover.h"
#include "platform/local_time.h"
#include "utils/json/json.h"
#include "utils/json_string.h"
#include "utils/utf8.h"

namespace logger::detail {

namespace {

// Null means the system clock. Relaxed order is enough, as the pointer publishes no other data.
std::atomic<NowFunc> gNow{nullptr};

constexpr char kHex[] = "0123456789abcdef";

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

LocalTime ToLocal(SysClock::time_point t) {
  using namespace std::chrono;
  LocalTime lt;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down rather than toward zero, so nanos stays within 0 to 999999999 even before 1970: -1
  // ns gives second -1 and nanos 999999999.
  auto secs = floor<seconds>(ns);
  lt.nanos = static_cast<long>((ns - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  const platform::LocalTime local = platform::ToLocalTime(tt);
  lt.tm = local.tm;
  lt.offset = local.offset;
  return lt;
}

// Collects digits lowest first, pads with zeros to width, then copies them out in reverse: 7 at
// width 3 is stored as "700" and written as "007". v must not be negative and width must not
// exceed the buffer; a longer number is written in full.
void AppendDigits(std::string& out, long v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out += buf[--n];
}

void AppendDateTime(std::string& out, const std::tm& tm, char dateSep, char dateTimeSep) {
  // tm counts years from 1900 and months from 0: 124 and 2 are written as 2024 and 03.
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out += dateSep;
  AppendDigits(out, tm.tm_mon + 1L, 2);
  out += dateSep;
  AppendDigits(out, tm.tm_mday, 2);
  out += dateTimeSep;
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
}

void AppendOffset(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already out, so the division works on the magnitude: -12600 gives 210 minutes,
  // written as -03:30. Seconds below a whole minute are dropped.
  long mins = (offset < 0 ? -offset : offset) / 60;
  AppendDigits(out, mins / 60, 2);
  out += ':';
  AppendDigits(out, mins % 60, 2);
}

// Printable as a text reader sees it: not a control, format, separator or private-use
// character and not a noncharacter.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || utils::IsUnicodeSpace(r)) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0xFEFF) return false;
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0xD800 && r <= 0xF8FF) || r >= 0xF0000) return false;  // surrogates, private use
  // The mask matches the last two code points of every plane, such as 0x1FFFF, whose masked value
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

// Writes exactly this many hex digits, highest first: kind 'x', value 0x1B and 2 digits give \x1b.
void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

template <class F>
void AppendShortest(std::string& out, F v) {
  // JSON has no number for NaN or the infinities, so they become quoted strings to keep the line
  // parseable.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  // Gives the shortest text that reads back as the same value of type F. Keeping F matters: 0.1f
  // is written as 0.1, while widened to double it would show the float's rounding error.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJsonValue(std::string& out, const utils::Any& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, utils::Any::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          AppendShortest(out, x);
        } else if constexpr (std::is_integral_v<T>) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          utils::AppendJsonString(out, x, utils::JsonEscape::kPlain);
        } else if constexpr (std::is_same_v<T, utils::DateTime>) {
          out += '"';
          AppendTimeNano(out, SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
                                  x.time.time_since_epoch())));
          out += '"';
        } else {
          // Bytes, lists and maps: their JSON encoding; the plain text when it has none.
          auto enc = utils::json::Encode(v);
          if (enc.ok()) {
            out += *enc;
          } else {
            utils::AppendJsonString(out, utils::ToText(v), utils::JsonEscape::kPlain);
          }
        }
      },
      v.storage());
}

void AppendTextValue(std::string& out, const utils::Any& v) {
  if (const std::string* s = v.String()) {
    AppendTextString(out, *s);
  } else if (const auto* dt = v.As<utils::DateTime>()) {
    // Needs no quoting check: the rendered time holds no space, quote or equals sign.
    AppendTimeMillis(out, SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
                              dt->time.time_since_epoch())));
  } else {
    AppendTextString(out, utils::ToText(v));
  }
}

class StreamOutput : public Output {
 public:
  explicit StreamOutput(std::FILE* f) : f_(f) {}
  void Write(std::string_view record) override {
    handover_.Write(
        record, [this](std::string_view r) { std::fwrite(r.data(), 1, r.size(), f_); },
        [this] { std::fflush(f_); });
  }
  void Flush() override {
    handover_.WaitIdle();
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  Handover handover_;
};

}  // namespace

void SetNowForTest(NowFunc now) { gNow.store(now, std::memory_order_relaxed); }

SysClock::time_point Now() {
  // Loaded once, so the pointer tested is also the one called.
  NowFunc f = gNow.load(std::memory_order_relaxed);
  return f ? f() : SysClock::now();
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void AppendTimeNano(std::string& out, SysClock::time_point t) {
  LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, '-', 'T');
  // Zero must be kept out of the loop below, which would never end on it. Trailing zeros are cut
  // while digits keeps the place value: 5000000 ns becomes 5 with 3 digits, written as .005.
  if (lt.nanos != 0) {
    int digits = 9;
    long frac = lt.nanos;
    while (frac % 10 == 0) frac /= 10, --digits;
    out += '.';
    AppendDigits(out, frac, digits);
  }
  AppendOffset(out, lt.offset);
}

void AppendTimeMillis(std::string& out, SysClock::time_point t) {
  LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, '-', 'T');
  out += '.';
  // Truncates rather than rounds: 1999999 ns is written as .001.
  AppendDigits(out, lt.nanos / 1000000, 3);
  AppendOffset(out, lt.offset);
}

void AppendTimePreInit(std::string& out, SysClock::time_point t) {
  LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, '/', ' ');
}

bool NeedsQuoting(std::string_view s) {
  // Quoted so that an empty value shows as key="" rather than as nothing.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // These would blur where a key or value ends. A backslash alone doesn't force quotes, so
      // C:\tmp is written bare, yet it is doubled once something else in the text does.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const utils::Utf8Char c = utils::DecodeUtf8(s, i);
    if (c.rune == utils::kReplacementChar || utils::IsUnicodeSpace(c.rune) ||
        !IsPrintRune(c.rune)) {
      return true;
    }
    i += c.size;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, len, valid] = utils::DecodeUtf8(s, i);
    if (!valid) {
      // Unlike the JSON form, this keeps the original byte readable, as in \xff.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r) || r == ' ') {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
}

void AppendField(std::string& out, Form form, const Field& field) {
  if (form == Form::Json) {
    out += ',';
    utils::AppendJsonString(out, field.key, utils::JsonEscape::kPlain);
    out += ':';
    AppendJsonValue(out, field.value);
  } else {
    out += ' ';
    AppendTextString(out, field.key);
    out += '=';
    AppendTextValue(out, field.value);
  }
}

// All callers share one writer, and so one lock, for the stream. The pointer is allocated and
// never freed, which keeps it usable while statics are being destroyed.
std::shared_ptr<Output> StdoutOutput() {
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<StreamOutput>(stdout));
  return *out;
}

std::shared_ptr<Output> StderrOutput() {
  static const auto* out = new std::shared_ptr<Output>(std::make_shared<StreamOutput>(stderr));
  return *out;
}

}  // namespace logger::detail
