#include "driver/config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>

#include "conn/mq/topic.h"
#include "platform/local_time.h"
#include "utils/strings.h"

namespace driver {

namespace {

namespace fs = std::filesystem;

using utils::Lower;
using utils::Trim;
using utils::Upper;

// One raw value as a source holds it. Only the file can hold something that is not text.
struct Raw {
  enum Kind { Text, Null, Map, Sequence } kind = Text;
  std::string text;
};

struct Flag {
  const char* name = nullptr;
  const char* def = nullptr;
  const char* help = nullptr;
  const char* key = nullptr;  // the key it feeds; null: the key of its own name
  const char* Key() const { return key != nullptr ? key : name; }
};

// Registered in this order; the usage lists them sorted by name.
constexpr Flag kFlags[] = {
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
    {"groupId", "", "组id"},
    {"config", "./etc/", "配置文件"},
    {"start", "", "启动配置文件 (JSON), 代替平台的启动配置", "start.file"},
};

constexpr const char* kConfigName = "config";
constexpr const char* kExtensions[] = {"json",  "toml", "yaml", "yml",    "properties",
                                       "props", "prop", "hcl",  "tfvars", "dotenv",
                                       "env",   "ini",  ""};

// Every source the loader reads, for one load.
struct Store {
  std::map<std::string, std::string> flags;         // given on the command line
  std::map<std::string, std::string> flagDefaults;  // every registered flag
  std::map<std::string, Raw> file;                  // flattened, lower-case dotted keys
  std::map<std::string, std::string> defaults;      // built-in
  EnvLookup env;
};

// ---- lenient conversion ----------------------------------------------------------------

utils::Status ParseError(std::string_view key, std::string_view type, std::string_view text,
                         std::string_view why) {
  return utils::Error(fmt::format("cannot parse '{}' as {}: \"{}\" {}", key, type, text, why));
}

utils::Status NotAValue(std::string_view key, std::string_view type) {
  return utils::Error(fmt::format("cannot parse '{}' as {}: not a single value", key, type));
}

// Integer text: decimal, or hexadecimal/octal/binary behind 0x/0o/0b, an optional sign;
// a decimal fraction or exponent is cut towards zero; true/false are 1/0; empty is 0.
std::optional<long double> ParseNumberText(const std::string& in, bool& integral) {
  std::string s = Trim(in);
  integral = true;
  if (s.empty()) return 0.0L;
  auto ls = Lower(s);
  if (ls == "true") return 1.0L;
  if (ls == "false") return 0.0L;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) body.remove_prefix(2);
  }
  if (body.empty()) return std::nullopt;
  unsigned long long u = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    long double v = static_cast<long double>(u);
    return neg ? -v : v;
  }
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (base != 10) return std::nullopt;
  // A fraction or an exponent: a floating-point number cut towards zero.
  errno = 0;
  char* end = nullptr;
  long double d = std::strtold(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  integral = false;
  return std::trunc(d);
}

std::optional<bool> ParseBool(const std::string& in);

template <class T>
utils::Status Convert(const Raw& raw, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (raw.kind != Raw::Text) return NotAValue(key, "string");
    out = raw.text;
    return std::nullopt;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> v{};
    if (auto err = Convert(raw, key, v)) return err;
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (raw.kind != Raw::Text) return NotAValue(key, "bool");
    auto b = Trim(raw.text).empty() ? std::optional<bool>(false) : ParseBool(raw.text);
    if (!b) return ParseError(key, "bool", raw.text, "(not true or false)");
    out = *b;
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (raw.kind != Raw::Text) return NotAValue(key, "float64");
    const std::string t = Trim(raw.text);
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && end == t.c_str() + t.size() && errno != ERANGE) {
      out = d;
      return std::nullopt;
    }
    if (auto b = ParseBool(t)) {
      out = *b ? 1 : 0;
      return std::nullopt;
    }
    return ParseError(key, "float64", raw.text, "(not a number)");
  } else {
    static_assert(std::is_integral_v<T>);
    constexpr auto type = std::is_signed_v<T> ? (sizeof(T) == 8 ? "int64" : "int32")
                                              : (sizeof(T) == 8 ? "uint64" : "uint32");
    if (raw.kind != Raw::Text) return NotAValue(key, type);
    bool integral = true;
    auto v = ParseNumberText(raw.text, integral);
    if (!v) return ParseError(key, type, raw.text, "(not a number)");
    if (*v < static_cast<long double>(std::numeric_limits<T>::min()) ||
        *v > static_cast<long double>(std::numeric_limits<T>::max())) {
      return ParseError(key, type, raw.text, "(out of range)");
    }
    out = static_cast<T>(*v);
    return std::nullopt;
  }
}

std::optional<bool> ParseBool(const std::string& in) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  std::string s = Trim(in);
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// ---- sources ---------------------------------------------------------------------------

std::string EnvName(const std::string& key) { return Upper(key); }

bool Known(const Store& s, const std::string& key) {
  return s.flagDefaults.count(key) || s.file.count(key) || s.defaults.count(key);
}

// The value of one key by precedence: flag given, environment, file, default, flag default.
std::optional<Raw> Lookup(const Store& s, const std::string& lowerKey) {
  if (auto it = s.flags.find(lowerKey); it != s.flags.end()) return Raw{Raw::Text, it->second};
  if (s.env && Known(s, lowerKey)) {
    // An empty variable counts as unset, so it cannot blank out the file.
    if (auto v = s.env(EnvName(lowerKey)); v && !v->empty()) return Raw{Raw::Text, *v};
  }
  if (auto it = s.file.find(lowerKey); it != s.file.end() && it->second.kind != Raw::Null) {
    return it->second;
  }
  if (auto it = s.defaults.find(lowerKey); it != s.defaults.end()) {
    return Raw{Raw::Text, it->second};
  }
  if (auto it = s.flagDefaults.find(lowerKey); it != s.flagDefaults.end()) {
    return Raw{Raw::Text, it->second};
  }
  return std::nullopt;
}

// Nested mappings become dotted keys; later duplicates (in any letter case) win.
utils::Status Flatten(const YAML::Node& node, const std::string& prefix,
                      std::map<std::string, Raw>& out) {
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) return utils::Error("yaml: mapping key is not a scalar");
    std::string key = prefix + Lower(entry.first.Scalar());
    const YAML::Node& v = entry.second;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        out[key] = Raw{Raw::Map, {}};
        if (auto err = Flatten(v, key + ".", out)) return err;
        break;
      case YAML::NodeType::Sequence:
        out[key] = Raw{Raw::Sequence, {}};
        break;
      case YAML::NodeType::Scalar:
        out[key] = Raw{Raw::Text, v.Scalar()};
        break;
      default:
        out[key] = Raw{Raw::Null, {}};
        break;
    }
  }
  return std::nullopt;
}

std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// Finds and parses the configuration file of dir.
utils::Status ReadConfigFile(const std::string& dir, std::map<std::string, Raw>& out) {
  fs::path found;
  for (const char* ext : kExtensions) {
    fs::path p = fs::path(dir) / (std::string(kConfigName) + (*ext ? std::string(".") + ext : ""));
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      found = p;
      break;
    }
  }
  if (found.empty()) {
    std::error_code ec;
    auto abs = fs::absolute(dir, ec);
    return utils::Error(fmt::format("Config File \"{}\" Not Found in \"[{}]\"", kConfigName,
                                    ec ? dir : abs.lexically_normal().string()));
  }
  std::ifstream in(found, std::ios::binary);
  if (!in) {
    return utils::Error(fmt::format("open {}: {}", found.string(), std::strerror(errno)));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return utils::Error(fmt::format("read {}: read failed", found.string()));
  try {
    YAML::Node root = YAML::Load(content.str());
    if (root.IsNull()) return std::nullopt;
    if (!root.IsMap()) {
      return utils::Error(fmt::format("While parsing config: {} is not a mapping of keys",
                                      found.filename().string()));
    }
    return Flatten(root, "", out);
  } catch (const YAML::Exception& e) {
    return utils::Error(OneLine(fmt::format("While parsing config: {}", e.what())));
  }
}

// ---- rows: conversion and ranges -----------------------------------------------------

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Converts raw into the row's field; a value a lenient row cannot take leaves it zero.
utils::Status SetField(const settings::Row& row, const Raw& raw) {
  const std::string& key = row.key.name;
  auto err = std::visit(Overloaded{[&](const settings::Enum32& e) {
                                     std::uint32_t v = 0;
                                     auto bad = Convert(raw, key, v);
                                     if (!bad) e.store(e.field, v);
                                     return bad;
                                   },
                                   [&](auto* field) { return Convert(raw, key, *field); }},
                        row.field);
  if (!err || row.key.onBad == settings::OnBadValue::Refuse) return err;
  std::visit(Overloaded{[](const settings::Enum32& e) { e.store(e.field, 0); },
                        [](auto* field) { *field = {}; }},
             row.field);
  return std::nullopt;
}

// The number a row's field holds; none for text, truth values and fractions.
std::optional<std::int64_t> IntegerOf(const settings::Field& field) {
  return std::visit(
      Overloaded{
          [](std::string*) -> std::optional<std::int64_t> { return std::nullopt; },
          [](bool*) -> std::optional<std::int64_t> { return std::nullopt; },
          [](double*) -> std::optional<std::int64_t> { return std::nullopt; },
          [](const settings::Enum32&) -> std::optional<std::int64_t> { return std::nullopt; },
          [](auto* v) -> std::optional<std::int64_t> {
            if constexpr (std::is_unsigned_v<std::remove_pointer_t<decltype(v)>>) {
              if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(*v);
          }},
      field);
}

// The range of a number, the check of a text.
utils::Status CheckValue(const settings::Row& row) {
  if (row.key.valid) {
    if (auto* text = std::get_if<std::string*>(&row.field)) {
      if (auto why = row.key.valid(**text); !why.empty()) {
        return utils::Error(fmt::format("{}: {}", row.key.name, why));
      }
    }
  }
  if (!row.key.range) return std::nullopt;
  const auto v = IntegerOf(row.field);
  const settings::Range& r = *row.key.range;
  if (!v || (r.zeroTakesDefault && *v == 0) || (*v >= r.min && *v <= r.max)) return std::nullopt;
  return utils::Error(fmt::format("{}: {} {} ({}-{})", row.key.name, *v, r.says, r.min, r.max));
}

// ---- the keys of the record ------------------------------------------------------------

using settings::Row;

// The six keys of a connection's TLS, under prefix.
void AddTLSRows(settings::Section& rows, const std::string& prefix, mq::TLSConfig& t) {
  rows.push_back(Row(prefix + ".enable", &t.Enable, "false", "",
                     "TLS on; it is also on whenever `caFile` is set ([TLS](#tls))"));
  rows.push_back(Row(prefix + ".caFile", &t.CAFile, "", "",
                     "PEM file of the authorities that sign the server's certificate; empty: the "
                     "system's"));
  rows.push_back(Row(prefix + ".certFile", &t.CertFile, "", "",
                     "PEM client certificate (chain), for servers that require one"));
  rows.push_back(Row(prefix + ".keyFile", &t.KeyFile, "", "",
                     "its private key; empty: the key is in `certFile`"));
  rows.push_back(Row(prefix + ".keyPassword", &t.KeyPassword, "", "",
                     "password of an encrypted `keyFile` (better in the environment)"));
  rows.push_back(Row(prefix + ".insecureSkipVerify", &t.InsecureSkipVerify, "false", "",
                     "accept any server certificate and name: for a first test only"));
}

}  // namespace

// A default a lower layer also applies to a field left at zero comes from that layer's
// constant. Ports outside 1-65535 would be cut to another port by the libraries.
settings::Section FrameSettings(Config& c) {
  constexpr std::int64_t kPortMax = 65535;
  const char* const notAPort = "is not a port";
  settings::Section rows = {
      Row("serviceId", &c.ServiceID, std::nullopt, "", "id of this driver instance (required)"),
      Row("groupId", &c.GroupID, "", "",
          "driver group; empty: the first one a start configuration carries"),
      // Every message's topic (or routing key) has the project as a level.
      Row("project", &c.Project, "default", "",
          "project id; a level of every topic, so no `/`, `+`, `#` or control characters")
          .Valid([](const std::string& project) {
            auto why = mq::LevelFault(project);
            if (why.empty()) return why;
            if (why.rfind("holds ", 0) == 0) why += ", which ids may not hold";
            return mq::ShowLevel(project) + " " + why;
          }),
      Row("driver.id", &c.Driver.ID, std::nullopt, "", "driver type id (required)"),
      Row("driver.name", &c.Driver.Name, std::nullopt, "", "driver type name (required)"),
      Row("driver.timeout", &c.Driver.Timeout, "600", "s",
          "allowed for each operation the platform requests"),
      Row("driverGrpc.host", &c.DriverGrpc.Host, "127.0.0.1", "",
          "host of the platform's driver-management service"),
      Row("driverGrpc.port", &c.DriverGrpc.Port, "9224", "", "its gRPC port")
          .Within(1, kPortMax, notAPort),
      Row("driverGrpc.health.requestTime", &c.DriverGrpc.Health.RequestTime, "10", "s",
          "per health request; `0`: the default, negative: 1"),
      Row("driverGrpc.health.retry", &c.DriverGrpc.Health.Retry, "3", "",
          "further attempts after a failed health request; `0`: the default, negative: 1"),
      Row("driverGrpc.waitTime", &c.DriverGrpc.WaitTime, "5", "s",
          "between health checks and retries; `0`: the default, negative: 1"),
  };
  AddTLSRows(rows, "driverGrpc.tls", c.DriverGrpc.TLS);
  const logger::Config logDefaults;
  settings::Section more = {
      Row("driverGrpc.maxReceiveMB", &c.DriverGrpc.MaxReceiveMB, "64", "MiB",
          "largest request taken from the platform; at most 1023"),
      Row("log.level", settings::EnumField(c.Log.Level),
          std::to_string(static_cast<int>(logDefaults.Level)), "",
          "2 error, 3 warning, 4 info, 5 debug"),
      Row("log.format", &c.Log.Format, logDefaults.Format, "",
          "`json`, or anything else for key=value text"),
      Row("log.output", &c.Log.Output, logDefaults.Output, "", "`stdout`, `stderr` or `file`"),
      Row("log.outputFile", &c.Log.OutputFile, std::nullopt, "",
          "the log file, written when `log.output` is `file`"),
      Row("log.maxAge", &c.Log.MaxAge, std::nullopt, "days",
          "after which rotated files are deleted; `0`: kept"),
      Row("log.rotationTime", &c.Log.RotationTime, std::nullopt, "", "read, not used"),
      Row("log.rotationSize", &c.Log.RotationSize, std::nullopt, "MB",
          "size at which the file is rotated; `0`: never"),
      Row("log.rotationCount", &c.Log.RotationCount, std::nullopt, "", "rotated files kept"),
      Row("mq.type", &c.MQ.Type, "mqtt", "", "the broker: `mqtt` or `rabbit`, any letter case"),
      Row("mq.requireAtStart", &c.MQ.RequireAtStart, "false", "",
          "`true`: a broker that cannot be reached at start ends the start (status 1) instead of "
          "being tried in the background"),
      Row("mq.reconnectMaxSeconds", &c.MQ.ReconnectMaxSeconds,
          std::to_string(mq::kDefaultReconnectMaxSeconds), "s",
          "longest wait between two connection attempts; `0`: the default"),
      Row("mq.mqtt.host", &c.MQ.MQTT.Host, "127.0.0.1", "", "host of the MQTT broker"),
      Row("mq.mqtt.port", &c.MQ.MQTT.Port, "1883", "", "its port").Within(1, kPortMax, notAPort),
      Row("mq.mqtt.username", &c.MQ.MQTT.Username, "admin", "", "user name"),
      // No built-in password: it is a deployment setting. The empty default makes the key
      // known, so the password can come from the environment alone.
      Row("mq.mqtt.password", &c.MQ.MQTT.Password, "", "",
          "no built-in password: set it here or, better, in `MQ.MQTT.PASSWORD`"),
      Row("mq.mqtt.keepAlive", &c.MQ.MQTT.KeepAlive, std::to_string(mq::kDefaultKeepAlive), "s",
          "keep-alive interval; `0`: the default; under 5 counts as 5 (the MQTT library's "
          "least)"),
      Row("mq.mqtt.connectTimeout", &c.MQ.MQTT.ConnectTimeout,
          std::to_string(mq::kDefaultConnectTimeout), "s",
          "allowed for a connection; `0`: the default"),
      Row("mq.mqtt.protocolVersion", &c.MQ.MQTT.ProtocolVersion,
          std::to_string(mq::kDefaultProtocolVersion), "",
          "`4` is MQTT 3.1.1, `3` MQTT 3.1; MQTT 5 is not supported"),
      Row("mq.mqtt.bufferSize", &c.MQ.MQTT.BufferSize, std::to_string(mq::kDefaultBufferSize),
          "messages",
          "what the outbox holds in memory, the rest waits on disk "
          "([Delivery](#delivery-the-outbox-and-its-store))"),
      Row("mq.mqtt.qos", &c.MQ.MQTT.Qos, "1", "",
          "`1`: kept until the broker acknowledges; `0`: until written"),
  };
  rows.insert(rows.end(), more.begin(), more.end());
  AddTLSRows(rows, "mq.mqtt.tls", c.MQ.MQTT.TLS);
  more = {
      Row("mq.rabbit.host", &c.MQ.Rabbit.Host, "127.0.0.1", "", "host of the AMQP broker"),
      Row("mq.rabbit.port", &c.MQ.Rabbit.Port, "5672", "", "its port")
          .Within(1, kPortMax, notAPort),
      Row("mq.rabbit.username", &c.MQ.Rabbit.Username, "admin", "", "user name"),
      Row("mq.rabbit.password", &c.MQ.Rabbit.Password, "", "",
          "no built-in password: set it here or, better, in `MQ.RABBIT.PASSWORD`"),
      Row("mq.rabbit.vHost", &c.MQ.Rabbit.VHost, std::nullopt, "", "virtual host"),
      Row("mq.rabbit.exchange", &c.MQ.Rabbit.Exchange, std::nullopt, "",
          "used when the publishing context names none"),
      Row("mq.rabbit.queue", &c.MQ.Rabbit.Queue, std::nullopt, "", "queue"),
      Row("mq.rabbit.persistent", &c.MQ.Rabbit.Persistent, "false", "",
          "`true`: delivery mode 2 (the broker keeps queued messages on disk)"),
      Row("mq.store.path", &c.MQ.Store.Path, "./store", "",
          "folder of the disk store; `\"\"`: the outbox in memory only "
          "([Delivery](#delivery-the-outbox-and-its-store))"),
      Row("mq.store.maxMB", &c.MQ.Store.MaxMB, std::to_string(mq::kDefaultStoreMaxMB), "MB",
          "bound of everything held; `0`: the default"),
      Row("mq.store.whenFull", &c.MQ.Store.WhenFull, "dropOldest", "", "or `dropNewest`"),
      // A longer wait only widens what a crash can lose.
      Row("mq.store.commitAfterMs", &c.MQ.Store.CommitAfterMs,
          std::to_string(mq::kDefaultStoreCommitAfterMs), "ms",
          "a sent message unconfirmed this long is written to the store: the crash window; `0`: "
          "the default")
          .WithinOrZero(1, mq::kMaxStoreCommitAfterMs),
  };
  rows.insert(rows.end(), more.begin(), more.end());
  AddTLSRows(rows, "mq.rabbit.tls", c.MQ.Rabbit.TLS);
  more = {
      Row("pprof", &c.Pprof, "false", "",
          "`true`: profiling endpoints on port 10004 under `/debug/pprof/`")
          .Lenient(),
      Row("status.listen", &c.StatusListen, "", "",
          "address of the status page (`/healthz`, `/metrics`, `/status`); empty: off")
          .Lenient(),
      Row("status.deliveryLagSeconds", &c.StatusDeliveryLag, "30", "s",
          "`/healthz` is not ok when the broker has been blocked or has confirmed nothing, or the "
          "outbox's oldest message has waited, this long; `0`: the default"),
      Row("start.file", &c.StartFile, "", "",
          "start configuration from this JSON file instead of the platform (flag `--start`)")
          .Lenient(),
  };
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

namespace {

// ---- output ----------------------------------------------------------------------------

std::string Usage(const std::string& program) {
  std::vector<const Flag*> sorted;
  for (const auto& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return std::strcmp(a->name, b->name) < 0; });
  std::size_t width = 0;
  for (const auto* f : sorted) width = std::max(width, std::strlen(f->name));
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto* f : sorted) {
    out += fmt::format("      --{:<{}}   {}", std::string(f->name) + " string", width + 7, f->help);
    if (*f->def) out += fmt::format(" (default \"{}\")", f->def);
    out += '\n';
  }
  return out;
}

// "2024/01/02 15:04:05 " in local time.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  const std::tm tm = platform::ToLocalTime(now).tm;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

LoadOutcome Fatal(std::ostream& err, std::string_view literal, const utils::Error& cause) {
  LoadOutcome out;
  out.exitStatus = 1;
  out.message = LocalStamp() + std::string(literal) + " " + OneLine(cause.Text()) + "\n";
  err << out.message << std::flush;
  return out;
}

// --name= with nothing after the sign sets an empty value; the parser wants it as two words.
std::vector<std::string> SplitEmptyValues(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    if (a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      args.push_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

LoadOutcome LoadConfig(int argc, const char* const* argv,
                       const std::vector<settings::Section>& sections) {
  return LoadConfig(argc, argv, ProcessEnv(), std::cerr, sections);
}

LoadOutcome LoadConfig(int argc, const char* const* argv, EnvLookup env, std::ostream& err,
                       const std::vector<settings::Section>& sections) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "opcda-driver";

  // 1. Flags.
  CLI::App cli{"", program};
  cli.set_help_flag("-h,--help", "");
  std::map<std::string, std::string> values;
  std::map<std::string, CLI::Option*> options;
  std::vector<std::string> positional;  // not used, accepted like other flag parsers do
  for (const auto& f : kFlags) {
    values[f.name] = f.def;
    options[f.name] = cli.add_option(std::string("--") + f.name, values[f.name], f.help)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  cli.add_option("args", positional)->group("");
  try {
    auto args = SplitEmptyValues(argc, argv);
    std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
    cli.parse(args);
  } catch (const CLI::CallForHelp&) {
    LoadOutcome out{2, Usage(program), {}};
    err << out.message << std::flush;
    return out;
  } catch (const CLI::ParseError& e) {
    LoadOutcome out{2, fmt::format("{}\n{}", OneLine(e.what()), Usage(program)), {}};
    err << out.message << std::flush;
    return out;
  }

  Store s;
  s.env = std::move(env);

  // The frame's keys, then those of each section: bound to their fields, so that filling
  // the record is the same loop for all.
  Config cfg;
  std::vector<const settings::Row*> rows;
  const settings::Section frame = FrameSettings(cfg);
  for (const auto& row : frame) rows.push_back(&row);
  for (const auto& section : sections) {
    for (const auto& row : section) rows.push_back(&row);
  }

  // 2. Built-in defaults; 3. the environment is looked up per key (Lookup).
  std::set<std::string> names;
  for (const auto* row : rows) {
    if (!names.insert(Lower(row->key.name)).second) {
      return Fatal(err, "配置解析错误: ",
                   utils::Error(fmt::format("{}: a key of two settings", row->key.name)));
    }
    if (row->key.def) s.defaults[Lower(row->key.name)] = *row->key.def;
  }
  // 5. Flags as sources: the defaults always, the values when given.
  try {
    for (const auto& f : kFlags) {
      s.flagDefaults[Lower(f.Key())] = f.def;
      if (options.at(f.name)->count() > 0) s.flags[Lower(f.Key())] = values.at(f.name);
    }
  } catch (const std::exception& e) {
    return Fatal(err, "读取命令行参数错误,", utils::Error(e.what()));
  }

  // 4, 6. The file of the configuration directory.
  const std::string dir = values.at("config");
  if (auto e = ReadConfigFile(dir, s.file)) {
    return Fatal(err, "读取配置错误,", *e);
  }

  // A section given as a text or a list ("mq: {mqtt: 10.0.0.5}") would leave every key of it
  // at its default without a word: the error then named another broker than the one meant.
  for (const auto& [key, raw] : s.file) {
    if (raw.kind != Raw::Text && raw.kind != Raw::Sequence) continue;
    if (names.count(key) != 0) continue;  // a setting of its own
    const std::string prefix = key + ".";
    const auto section = std::find_if(rows.begin(), rows.end(), [&](const settings::Row* r) {
      return Lower(r->key.name).rfind(prefix, 0) == 0;
    });
    if (section == rows.end()) continue;
    const std::string name = (*section)->key.name.substr(0, key.size());
    return Fatal(err, "配置解析错误: ",
                 utils::Error(fmt::format("{} is a section of keys ({}, ...), not {}", name,
                                          (*section)->key.name,
                                          raw.kind == Raw::Text ? "a text" : "a list")));
  }

  // 7. The record.
  for (const auto* row : rows) {
    auto raw = Lookup(s, Lower(row->key.name));
    if (!raw) continue;
    if (auto e = SetField(*row, *raw)) return Fatal(err, "配置解析错误: ", *e);
  }
  // TLS asked for in a build without it: said at start, not at the first connection.
  for (const auto& [name, tls] : {std::pair{"driverGrpc.tls", &cfg.DriverGrpc.TLS},
                                  std::pair{"mq.mqtt.tls", &cfg.MQ.MQTT.TLS},
                                  std::pair{"mq.rabbit.tls", &cfg.MQ.Rabbit.TLS}}) {
    if (tls->On() && !mq::TLSAvailable()) {
      return Fatal(
          err, "配置解析错误: ", utils::Error(fmt::format("{}: {}", name, mq::kTLSUnavailable)));
    }
  }
  for (const auto* row : rows) {
    if (auto e = CheckValue(*row)) return Fatal(err, "配置解析错误: ", *e);
  }
  LoadOutcome out;
  out.config = std::move(cfg);
  return out;
}

void ApplyDefaults(const settings::Section& section) {
  for (const auto& row : section) {
    if (row.key.def) (void)SetField(row, Raw{Raw::Text, *row.key.def});
  }
}

const Config& BuiltInDefaults() {
  static const Config defaults = [] {
    Config c;
    ApplyDefaults(FrameSettings(c));
    return c;
  }();
  return defaults;
}

std::string ConfigText(const Config& c) {
  auto mask = [](const std::string& p) { return p.empty() ? std::string() : kPasswordMask; };
  auto tls = [&mask](const mq::TLSConfig& t) {
    return fmt::format(
        "TLS:{{Enable:{} CAFile:{} CertFile:{} KeyFile:{} KeyPassword:{} InsecureSkipVerify:{}}}",
        t.Enable, t.CAFile, t.CertFile, t.KeyFile, mask(t.KeyPassword), t.InsecureSkipVerify);
  };
  const auto& l = c.Log;
  const auto& m = c.MQ.MQTT;
  const auto& r = c.MQ.Rabbit;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{} Timeout:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} {}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} "
      "RotationSize:{} RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} "
      "ConnectTimeout:{} ProtocolVersion:{} BufferSize:{} Qos:{} {}}} "
      "Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} Queue:{} {}}}}}}}",
      c.ServiceID, c.GroupID, c.Project, c.Driver.ID, c.Driver.Name, c.Driver.Timeout,
      c.DriverGrpc.Host, c.DriverGrpc.Port, c.DriverGrpc.Health.RequestTime,
      c.DriverGrpc.Health.Retry, c.DriverGrpc.WaitTime, tls(c.DriverGrpc.TLS),
      static_cast<std::uint32_t>(l.Level), l.Format, l.Output, l.OutputFile, l.MaxAge,
      l.RotationTime, l.RotationSize, l.RotationCount, l.Syslog.ServiceName, l.Syslog.ProjectId,
      c.MQ.Type, m.Host, m.Port, m.Username, mask(m.Password), m.KeepAlive, m.ConnectTimeout,
      m.ProtocolVersion, m.BufferSize, m.Qos, tls(m.TLS), r.Host, r.Port, r.Username,
      mask(r.Password), r.VHost, r.Exchange, r.Queue, tls(r.TLS));
}

}  // namespace driver
