#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "logger/record.h"
#include "logger/rotating_file.h"
#include "logger/stats.h"
#include "utils/json_string.h"

namespace logger {

using detail::Form;

struct Logger::State {
  // A derived or pre-init logger owns its writer. A configured default logger only refers to
  // it: the default loggers are never freed, and their writer (a log file) must close as soon
  // as InitLogger has replaced them.
  std::shared_ptr<detail::Output> out;
  std::weak_ptr<detail::Output> defaultOut;
  Form form = Form::PreInit;
  // Shared by every logger derived from one InitLogger; null for the pre-init logger,
  // whose threshold is fixed at INFO.
  std::shared_ptr<std::atomic<int>> level;
  logger::Syslog syslog;
  // The attached fields, rendered once in this logger's form.
  std::string fields;

  // Null once this default logger was replaced.
  std::shared_ptr<detail::Output> Writer() const { return out ? out : defaultOut.lock(); }
};

namespace {

const utils::ContextKey traceIDKey{"logger.traceID"};
const utils::ContextKey userIDKey{"logger.userID"};
const utils::ContextKey tagKey{"logger.tag"};
const utils::ContextKey stackKey{"logger.stack"};
const utils::ContextKey spanKey{"logger.span"};
const utils::ContextKey serviceKey{"logger.service"};
const utils::ContextKey moduleKey{"logger.module"};
const utils::ContextKey projectKey{"logger.project"};
const utils::ContextKey extraKey{"logger.extra"};
const utils::ContextKey groupKey{"logger.group"};

constexpr const char* kSyslogType = "__syslog__";

const Logger* MakePreInit() {
  auto st = std::make_shared<Logger::State>();
  st->out = detail::StderrOutput();
  st->form = Form::PreInit;
  return new Logger(std::move(st));
}

// The default logger is read on every record's level check from every thread, so it is a plain
// pointer: no reference count to contend for. Default loggers are therefore never freed (a
// handful per process); what they hold of weight, the writer, is owned here and released
// when a new default replaces them. Never destroyed, so records written while statics are
// torn down still have a logger.
struct Defaults {
  Defaults() { made.emplace_back(current.load()); }
  std::atomic<const Logger*> current{MakePreInit()};
  std::mutex mu;  // serialises replacements
  // Every default logger there was: one saved and restored is the default twice.
  std::vector<std::unique_ptr<const Logger>> made;
  std::shared_ptr<detail::Output> writer;  // the current default's, when it does not own one
};

Defaults& TheDefaults() {
  static auto* defaults = new Defaults;
  return *defaults;
}

class SinkOutput final : public detail::Output {
 public:
  explicit SinkOutput(std::shared_ptr<RecordSink> sink) : sink_(std::move(sink)) {}
  void Write(std::string_view record) override { sink_->Write(record); }

 private:
  const std::shared_ptr<RecordSink> sink_;
};

// Makes the default a new logger of cfg's level, form and syslog identity that writes to out.
void Install(const Config& cfg, std::shared_ptr<detail::Output> out) {
  auto st = std::make_shared<Logger::State>();
  st->level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  st->form = cfg.Format == "json" ? Form::Json : Form::Text;
  st->syslog = cfg.Syslog;
  st->defaultOut = out;
  Defaults& d = TheDefaults();
  {
    std::lock_guard lk(d.mu);
    d.made.emplace_back(new Logger(std::move(st)));
    d.current.store(d.made.back().get(), std::memory_order_release);
    d.writer.swap(out);
  }
  // The old writer closes here, or once the records being written through it are done.
  out.reset();
}

std::string TextUnder(const utils::Context& ctx, const utils::ContextKey& key) {
  const std::string* s = ctx.ValueAs<std::string>(&key);
  return s ? *s : std::string();
}

void AppendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

Stats& ProcessStats() {
  static Stats* stats = new Stats;
  return *stats;
}

Level getLevel(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Level::Error;
    case WarnLevel:
      return Level::Warn;
    case InfoLevel:
      return Level::Info;
    case DebugLevel:
      return Level::Debug;
  }
  return Level::Info;
}

bool Logger::Enabled(Level level) const {
  int threshold = state_->level ? state_->level->load(std::memory_order_relaxed)
                                : static_cast<int>(Level::Info);
  return static_cast<int>(level) >= threshold;
}

void Logger::Write(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Emit(level, msg);
}

void Logger::Emit(Level level, std::string_view msg) const {
  const State& st = *state_;
  const std::shared_ptr<detail::Output> out = st.Writer();
  if (!out) {
    // Replaced while this record was on its way: it goes where the default logs now.
    const Logger* now = Default();
    if (now->state_ != state_) now->Emit(level, msg);
    return;
  }
  ProcessStats().records[static_cast<std::size_t>(level) & 3].Inc();
  // A buffer of this record's own: a per-thread one would be destroyed at thread exit, which
  // mingw-w64 does after releasing its storage.
  std::string rec;
  rec.reserve(256 + msg.size() + st.fields.size());
  auto now = detail::Now();
  switch (st.form) {
    case Form::Json:
      rec += "{\"time\":\"";
      detail::AppendTimeNano(rec, now);
      rec += "\",\"level\":\"";
      rec += detail::LevelName(level);
      rec += "\",\"msg\":";
      utils::AppendJsonString(rec, msg, utils::JsonEscape::kPlain);
      rec += st.fields;
      rec += "}\n";
      break;
    case Form::Text:
      rec += "time=";
      detail::AppendTimeMillis(rec, now);
      rec += " level=";
      rec += detail::LevelName(level);
      rec += " msg=";
      detail::AppendTextString(rec, msg);
      rec += st.fields;
      rec += '\n';
      break;
    case Form::PreInit:
      detail::AppendTimePreInit(rec, now);
      rec += ' ';
      rec += detail::LevelName(level);
      rec += ' ';
      rec += msg;
      rec += st.fields;
      rec += '\n';
      break;
  }
  out->Write(rec);
}

void Logger::Flush() const {
  auto out = state_->Writer();
  if (!out) out = Default()->state_->Writer();
  if (out) out->Flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void Logger::Fatal(const std::string& msg) const {
  Emit(Level::Error, msg);
  Flush();
  // No static destruction: other threads may still be running.
  std::_Exit(1);
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  // A derived logger keeps its writer, even past a replacement of the default it came from.
  auto out = state_->Writer();
  if (!out) return Default()->WithFields(std::move(fields));
  auto st = std::make_shared<State>(*state_);
  st->out = std::move(out);
  st->defaultOut.reset();
  for (const Field& f : fields) detail::AppendField(st->fields, st->form, f);
  return Logger(std::move(st));
}

Logger Logger::WithContext(const utils::Context& ctx) const { return WithFields(getFields(ctx)); }

void Logger::SetLevel(LogLevel level) const {
  if (state_->level) state_->level->store(static_cast<int>(getLevel(level)));
}

bool Logger::IsLevelEnabled(LogLevel level) const { return Enabled(getLevel(level)); }

const logger::Syslog& Logger::GetSyslog() const { return state_->syslog; }

const Logger* Default() { return TheDefaults().current.load(std::memory_order_acquire); }

utils::Status InitLogger(const Config& cfg) {
  std::shared_ptr<detail::Output> out;
  if (cfg.Output == "stderr") {
    out = detail::StderrOutput();
  } else if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    detail::RotationOptions opt;
    opt.path = cfg.OutputFile;
    opt.maxBytes = detail::RotationBytes(cfg.RotationSize);
    opt.maxBackups = cfg.RotationCount;
    opt.maxAgeDays = cfg.MaxAge;
    auto file = std::make_shared<detail::RotatingFile>(std::move(opt));
    if (auto err = file->Open()) return err;
    out = std::move(file);
  } else {
    out = detail::StdoutOutput();
  }
  Install(cfg, std::move(out));
  return {};
}

utils::Status InitLogger(const Config& cfg, std::shared_ptr<RecordSink> sink) {
  Install(cfg, std::make_shared<SinkOutput>(std::move(sink)));
  return {};
}

SavedDefault SaveDefault() {
  Defaults& d = TheDefaults();
  std::lock_guard lk(d.mu);
  return SavedDefault{d.current.load(std::memory_order_acquire), d.writer};
}

void RestoreDefault(const SavedDefault& saved) {
  if (saved.logger == nullptr) return;
  std::shared_ptr<detail::Output> writer = saved.writer;
  Defaults& d = TheDefaults();
  {
    std::lock_guard lk(d.mu);
    d.current.store(saved.logger, std::memory_order_release);
    d.writer.swap(writer);
  }
  writer.reset();
}

void WriteStandardLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Default()->Write(Level::Info, line);
}

utils::Context NewServiceContext(const utils::Context& ctx, std::string service) {
  return ctx.WithValue(&serviceKey, std::move(service));
}
utils::Context NewProjectContext(const utils::Context& ctx, std::string projectId) {
  return ctx.WithValue(&projectKey, std::move(projectId));
}
utils::Context NewGroupContext(const utils::Context& ctx, std::string group) {
  return ctx.WithValue(&groupKey, std::move(group));
}
utils::Context NewModuleContext(const utils::Context& ctx, std::string module) {
  return ctx.WithValue(&moduleKey, std::move(module));
}
utils::Context NewExtraKeyContext(const utils::Context& ctx, std::string val) {
  return ctx.WithValue(&extraKey, std::move(val));
}
utils::Context NewTraceIDContext(const utils::Context& ctx, std::string traceId) {
  return ctx.WithValue(&traceIDKey, std::move(traceId));
}
utils::Context NewUserIDContext(const utils::Context& ctx, std::string userId) {
  return ctx.WithValue(&userIDKey, std::move(userId));
}
utils::Context NewTagContext(const utils::Context& ctx, std::string tag) {
  return ctx.WithValue(&tagKey, std::move(tag));
}
utils::Context NewStackContext(const utils::Context& ctx, utils::Error err) {
  return ctx.WithValue(&stackKey, std::move(err));
}
utils::Context NewSpanContext(const utils::Context& ctx, SpanContext span) {
  return ctx.WithValue(&spanKey, span);
}

std::string FromServiceContext(const utils::Context& ctx) {
  if (const std::string* s = ctx.ValueAs<std::string>(&serviceKey)) return *s;
  return Default()->GetSyslog().ServiceName;
}
std::string FromProjectContext(const utils::Context& ctx) {
  if (const std::string* s = ctx.ValueAs<std::string>(&projectKey)) return *s;
  return Default()->GetSyslog().ProjectId;
}
std::string FromModuleContext(const utils::Context& ctx) { return TextUnder(ctx, moduleKey); }
std::string FromExtraKeyContext(const utils::Context& ctx) { return TextUnder(ctx, extraKey); }
std::string FromGroupContext(const utils::Context& ctx) { return TextUnder(ctx, groupKey); }
std::string FromTraceIDContext(const utils::Context& ctx) { return TextUnder(ctx, traceIDKey); }
std::string FromUserIDContext(const utils::Context& ctx) { return TextUnder(ctx, userIDKey); }
std::string FromTagContext(const utils::Context& ctx) { return TextUnder(ctx, tagKey); }
std::optional<utils::Error> FromStackContext(const utils::Context& ctx) {
  if (const utils::Error* e = ctx.ValueAs<utils::Error>(&stackKey)) return *e;
  return std::nullopt;
}
std::optional<SpanContext> FromSpanContext(const utils::Context& ctx) {
  if (const SpanContext* s = ctx.ValueAs<SpanContext>(&spanKey)) return *s;
  return std::nullopt;
}

std::vector<Field> getFields(const utils::Context& ctx) {
  std::vector<Field> out;
  auto add = [&out](const char* key, std::string value) {
    if (!value.empty()) out.push_back(Field{key, utils::Any(std::move(value))});
  };
  add("trace_id", FromTraceIDContext(ctx));
  add("user_id", FromUserIDContext(ctx));
  add("tag", FromTagContext(ctx));
  if (auto err = FromStackContext(ctx)) add("stack", err->Text());
  if (auto span = FromSpanContext(ctx)) {
    if (!AllZero(span->traceId)) {
      std::string hex;
      AppendHex(hex, span->traceId.data(), span->traceId.size());
      add("traceId", std::move(hex));
    }
    if (!AllZero(span->spanId)) {
      std::string hex;
      AppendHex(hex, span->spanId.data(), span->spanId.size());
      add("spanId", std::move(hex));
    }
  }
  std::string service = FromServiceContext(ctx);
  if (!service.empty()) {
    add("logType", kSyslogType);
    add("service", std::move(service));
  }
  add("module", FromModuleContext(ctx));
  add("projectId", FromProjectContext(ctx));
  add("key", FromExtraKeyContext(ctx));
  add("group", FromGroupContext(ctx));
  return out;
}

}  // namespace logger
