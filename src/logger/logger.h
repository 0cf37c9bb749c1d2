// Structured logger: one process-wide default logger, derived loggers carrying fields,
// one shared adjustable threshold, JSON or key=value lines to stdout, stderr or a
// size-rotated file. Every operation may be called from any thread at any time.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/fmt.h"

namespace logger {

// Configured level numbers; 6 and above map to INFO.
enum LogLevel : std::uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
};

// Level of a record, ordered.
enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = InfoLevel;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  std::int32_t MaxAge = 0;
  std::int32_t RotationTime = 0;
  std::int64_t RotationSize = 0;
  std::uint32_t RotationCount = 0;
  logger::Syslog Syslog;
};

struct Field {
  std::string key;
  utils::Any value;
};

namespace detail {
// Text form of one operand of the "ln" operations.
inline std::string TextOf(std::string_view s) { return std::string(s); }
inline std::string TextOf(const std::string& s) { return s; }
inline std::string TextOf(const char* s) { return s; }
inline std::string TextOf(const utils::Error& e) { return e.Text(); }
inline std::string TextOf(const utils::Any& v) { return utils::ToText(v); }
inline std::string TextOf(bool b) { return b ? "true" : "false"; }
// clang-format off
template <class T>
  requires std::is_arithmetic_v<T>
std::string TextOf(T v) {
  return utils::ToText(utils::Any(v));
}
// clang-format on
template <class T>
std::string TextOf(const std::optional<T>& v) {
  return v ? TextOf(*v) : std::string("<nil>");
}

template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += TextOf(args), first = false), ...);
  return out;
}

inline utils::Any FieldValueOf(const utils::Error& e) { return utils::Any(e.Text()); }
inline utils::Any FieldValueOf(const std::optional<utils::Error>& e) {
  return e ? utils::Any(e->Text()) : utils::Any();
}
inline utils::Any FieldValueOf(const char* s) { return utils::Any(std::string(s)); }
// clang-format off
template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, utils::Error> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::optional<utils::Error>> &&
           !std::is_array_v<std::remove_cvref_t<T>>)
utils::Any FieldValueOf(T&& v) {
  return utils::Any(std::forward<T>(v));
}
// clang-format on

template <class K, class V, class... Rest>
void CollectFields(std::vector<Field>& out, K&& k, V&& v, Rest&&... rest) {
  out.push_back(Field{std::string(std::forward<K>(k)), FieldValueOf(std::forward<V>(v))});
  if constexpr (sizeof...(Rest) > 0) CollectFields(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

class Logger {
 public:
  // Logs through the record writer. Callers use the typed operations below.
  void Write(Level level, std::string_view msg) const;
  // True when a record of this level would be written now.
  bool Enabled(Level level) const;

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  // Writes an ERROR record, then ends the process with exit status 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  template <class... A>
  void Debugln(const A&... a) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, detail::Join(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, detail::Join(a...));
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, detail::Join(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    Write(Level::Error, detail::Join(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    if (Enabled(Level::Info)) Write(Level::Info, detail::Join(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Fatal(detail::Join(a...));
  }

  // As WithContext(ctx) then the matching "f" operation.
  template <class... A>
  void DebugContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) WithContext(ctx).Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) WithContext(ctx).Infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) WithContext(ctx).Warnf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const utils::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    WithContext(ctx).Errorf(f, std::forward<A>(a)...);
  }

  // A new logger with the receiver's fields plus these; the receiver is unchanged.
  Logger WithFields(std::vector<Field> fields) const;
  // Alternating keys and values: WithField("clientKey", key, "iter", 3).
  template <class... A>
  Logger WithField(A&&... a) const {
    std::vector<Field> fields;
    if constexpr (sizeof...(A) > 0) detail::CollectFields(fields, std::forward<A>(a)...);
    return WithFields(std::move(fields));
  }
  Logger NewData(utils::Any data) const { return WithField("data", std::move(data)); }
  Logger WithContext(const utils::Context& ctx) const;

  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const;

  const logger::Syslog& GetSyslog() const;

  // Returns once every record handed to this logger's sink so far is written out, including
  // those another thread was still writing: call before ending the process without unwinding.
  void Flush() const;

  struct State;
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  [[noreturn]] void Fatal(const std::string& msg) const;
  // Writes one record regardless of the threshold.
  void Emit(Level level, std::string_view msg) const;
  std::shared_ptr<const State> state_;
};

namespace detail {
class Output;
}  // namespace detail

// Where records go instead of a stream or a file: an embedding program's own log, a test's
// capture. Write gets one whole record, its line feed included, from any thread, from several
// at once.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Write(std::string_view record) = 0;
};

// The default logger of one moment, to make it the default again later (a test's capture puts
// back the logger it replaced). While it is kept, its writer stays open.
struct SavedDefault {
  const Logger* logger = nullptr;
  std::shared_ptr<detail::Output> writer;
};

// The record level a configured level number maps to.
Level getLevel(LogLevel level);

// The current default logger (the pre-initialisation logger until InitLogger). Cheap from any
// thread: no reference is counted. Never null, and valid for the life of the process. A
// replaced default does not keep its log file open: once nothing else writes to that file, its
// records go where the new default's go.
const Logger* Default();
// Builds the writer from cfg and makes it the default logger. A log file that cannot be
// opened for writing is an error naming the path and the reason; the default logger is then
// left as it was.
utils::Status InitLogger(const Config& cfg);
// As InitLogger(cfg), with the records going to sink (cfg's Output and OutputFile unread).
utils::Status InitLogger(const Config& cfg, std::shared_ptr<RecordSink> sink);
// The default logger now, and back to it: whatever became the default in between is replaced
// as InitLogger replaces it.
SavedDefault SaveDefault();
void RestoreDefault(const SavedDefault& saved);
// One line that another component wrote to its standard log facility (gRPC, broker
// libraries): written as an INFO record of the default logger, a trailing line feed removed.
void WriteStandardLine(std::string_view line);

// Package-level forms acting on Default().
inline void SetLevel(LogLevel level) { Default()->SetLevel(level); }
inline bool IsLevelEnabled(LogLevel level) { return Default()->IsLevelEnabled(level); }
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default()->Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Default()->Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default()->Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default()->Errorf(f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default()->Fatalf(f, std::forward<A>(a)...);
}
template <class... A>
void Debugln(const A&... a) {
  Default()->Debugln(a...);
}
template <class... A>
void Infoln(const A&... a) {
  Default()->Infoln(a...);
}
template <class... A>
void Warnln(const A&... a) {
  Default()->Warnln(a...);
}
template <class... A>
void Errorln(const A&... a) {
  Default()->Errorln(a...);
}
template <class... A>
void Println(const A&... a) {
  Default()->Println(a...);
}
template <class... A>
Logger WithField(A&&... a) {
  return Default()->WithField(std::forward<A>(a)...);
}
inline Logger WithContext(const utils::Context& ctx) { return Default()->WithContext(ctx); }
inline void Flush() { Default()->Flush(); }

// A distributed-tracing span (W3C Trace Context identifiers).
struct SpanContext {
  std::array<std::uint8_t, 16> traceId{};
  std::array<std::uint8_t, 8> spanId{};
};

// Context values read by getFields.
utils::Context NewServiceContext(const utils::Context& ctx, std::string service);
utils::Context NewProjectContext(const utils::Context& ctx, std::string projectId);
utils::Context NewGroupContext(const utils::Context& ctx, std::string group);
utils::Context NewModuleContext(const utils::Context& ctx, std::string module);
utils::Context NewExtraKeyContext(const utils::Context& ctx, std::string val);
utils::Context NewTraceIDContext(const utils::Context& ctx, std::string traceId);
utils::Context NewUserIDContext(const utils::Context& ctx, std::string userId);
utils::Context NewTagContext(const utils::Context& ctx, std::string tag);
utils::Context NewStackContext(const utils::Context& ctx, utils::Error err);
utils::Context NewSpanContext(const utils::Context& ctx, SpanContext span);
std::string FromServiceContext(const utils::Context& ctx);
std::string FromProjectContext(const utils::Context& ctx);
std::string FromModuleContext(const utils::Context& ctx);
std::string FromExtraKeyContext(const utils::Context& ctx);
std::string FromGroupContext(const utils::Context& ctx);
std::string FromTraceIDContext(const utils::Context& ctx);
std::string FromUserIDContext(const utils::Context& ctx);
std::string FromTagContext(const utils::Context& ctx);
std::optional<utils::Error> FromStackContext(const utils::Context& ctx);
std::optional<SpanContext> FromSpanContext(const utils::Context& ctx);
// The identity fields of ctx, in the fixed order.
std::vector<Field> getFields(const utils::Context& ctx);

}  // namespace logger
