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
  const char* name;
  const char* def;
  const char* help;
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

// ---- the keys of the record ------------------------------------------------------------

using Setter = std::function<utils::Status(Config&, std::string_view key, const Raw&)>;

template <class Get>
Setter Bind(Get get) {
  return
      [get](Config& c, std::string_view key, const Raw& raw) { return Convert(raw, key, get(c)); };
}

// The OPC DA driver's settings: a value that does not convert counts as zero (or empty) and
// the driver applies its floors, instead of the program refusing to start.
template <class Get>
Setter Lenient(Get get) {
  return [get](Config& c, std::string_view key, const Raw& raw) -> utils::Status {
    auto& field = get(c);
    if (Convert(raw, key, field)) field = std::remove_reference_t<decltype(field)>{};
    return std::nullopt;
  };
}

// ---- rows of a section ---------------------------------------------------------------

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

utils::Status CheckRange(const settings::Row& row) {
  if (!row.key.range) return std::nullopt;
  const auto v = IntegerOf(row.field);
  const settings::Range& r = *row.key.range;
  if (!v || (r.zeroTakesDefault && *v == 0) || (*v >= r.min && *v <= r.max)) return std::nullopt;
  return utils::Error(fmt::format("{}: {} {} ({}-{})", row.key.name, *v, r.says, r.min, r.max));
}

// Settings no value of their type makes sense for: a port outside 1-65535 would be cut to
// another port by the libraries.
utils::Status CheckRanges(const Config& c) {
  const std::pair<const char*, std::int64_t> ports[] = {
      {"driverGrpc.port", c.DriverGrpc.Port},
      {"mq.mqtt.port", c.MQ.MQTT.Port},
      {"mq.rabbit.port", c.MQ.Rabbit.Port},
  };
  for (const auto& [key, port] : ports) {
    if (port < 1 || port > 65535) {
      return utils::Error(fmt::format("{}: {} is not a port (1-65535)", key, port));
    }
  }
  // Every message's topic (or routing key) has the project as a level.
  if (auto why = mq::LevelFault(c.Project); !why.empty()) {
    if (why.rfind("holds ", 0) == 0) why += ", which ids may not hold";
    return utils::Error(fmt::format("project: {} {}", mq::ShowLevel(c.Project), why));
  }
  // A longer wait only widens what a crash can lose.
  if (c.MQ.Store.CommitAfterMs > mq::kMaxStoreCommitAfterMs) {
    return utils::Error(fmt::format("mq.store.commitAfterMs: {} is out of range (1-{})",
                                    c.MQ.Store.CommitAfterMs, mq::kMaxStoreCommitAfterMs));
  }
  return {};
}

struct Key {
  const char* name;
  std::optional<std::string> def;  // built-in default
  Setter set;                      // empty: no field takes the key
};

// Every key with its built-in default. A default a lower layer also applies to a field left
// at zero comes from that layer's constant.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"serviceId", {}, Bind([](Config & c) -> auto& { return c.ServiceID; })},
      {"groupId", {}, Bind([](Config & c) -> auto& { return c.GroupID; })},
      {"project", {}, Bind([](Config & c) -> auto& { return c.Project; })},
      {"driver.id", {}, Bind([](Config & c) -> auto& { return c.Driver.ID; })},
      {"driver.name", {}, Bind([](Config & c) -> auto& { return c.Driver.Name; })},
      {"driver.timeout", "600", Bind([](Config & c) -> auto& { return c.Driver.Timeout; })},
      {"driverGrpc.host", "127.0.0.1", Bind([](Config & c) -> auto& { return c.DriverGrpc.Host; })},
      {"driverGrpc.port", "9224", Bind([](Config & c) -> auto& { return c.DriverGrpc.Port; })},
      {"driverGrpc.health.requestTime", "10",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.Health.RequestTime; })},
      {"driverGrpc.health.retry", "3",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.Health.Retry; })},
      {"driverGrpc.waitTime", "5", Bind([](Config & c) -> auto& { return c.DriverGrpc.WaitTime; })},
      {"driverGrpc.tls.enable", "false",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.Enable; })},
      {"driverGrpc.tls.caFile", "",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.CAFile; })},
      {"driverGrpc.tls.certFile", "",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.CertFile; })},
      {"driverGrpc.tls.keyFile", "",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.KeyFile; })},
      {"driverGrpc.tls.keyPassword", "",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.KeyPassword; })},
      {"driverGrpc.tls.insecureSkipVerify", "false",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.TLS.InsecureSkipVerify; })},
      {"driverGrpc.maxReceiveMB", "64",
       Bind([](Config & c) -> auto& { return c.DriverGrpc.MaxReceiveMB; })},
      {"log.level", std::to_string(static_cast<int>(logger::Config{}.Level)),
       Bind([](Config & c) -> auto& { return c.Log.Level; })},
      {"log.format", logger::Config{}.Format,
       Bind([](Config & c) -> auto& { return c.Log.Format; })},
      {"log.output", logger::Config{}.Output,
       Bind([](Config & c) -> auto& { return c.Log.Output; })},
      {"log.outputFile", {}, Bind([](Config & c) -> auto& { return c.Log.OutputFile; })},
      {"log.maxAge", {}, Bind([](Config & c) -> auto& { return c.Log.MaxAge; })},
      {"log.rotationTime", {}, Bind([](Config & c) -> auto& { return c.Log.RotationTime; })},
      {"log.rotationSize", {}, Bind([](Config & c) -> auto& { return c.Log.RotationSize; })},
      {"log.rotationCount", {}, Bind([](Config & c) -> auto& { return c.Log.RotationCount; })},
      {"mq.type", "mqtt", Bind([](Config & c) -> auto& { return c.MQ.Type; })},
      {"mq.mqtt.host", "127.0.0.1", Bind([](Config & c) -> auto& { return c.MQ.MQTT.Host; })},
      {"mq.mqtt.port", "1883", Bind([](Config & c) -> auto& { return c.MQ.MQTT.Port; })},
      {"mq.mqtt.username", "admin", Bind([](Config & c) -> auto& { return c.MQ.MQTT.Username; })},
      // No built-in password: it is a deployment setting. The empty default makes the key
      // known, so the password can come from the environment alone.
      {"mq.mqtt.password", "", Bind([](Config & c) -> auto& { return c.MQ.MQTT.Password; })},
      {"mq.mqtt.keepAlive", std::to_string(mq::kDefaultKeepAlive),
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.KeepAlive; })},
      {"mq.mqtt.connectTimeout", std::to_string(mq::kDefaultConnectTimeout),
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.ConnectTimeout; })},
      {"mq.mqtt.protocolVersion", std::to_string(mq::kDefaultProtocolVersion),
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.ProtocolVersion; })},
      {"mq.mqtt.bufferSize", std::to_string(mq::kDefaultBufferSize),
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.BufferSize; })},
      {"mq.mqtt.qos", "1", Bind([](Config & c) -> auto& { return c.MQ.MQTT.Qos; })},
      {"mq.mqtt.tls.enable", "false",
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.Enable; })},
      {"mq.mqtt.tls.caFile", "", Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.CAFile; })},
      {"mq.mqtt.tls.certFile", "",
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.CertFile; })},
      {"mq.mqtt.tls.keyFile", "", Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.KeyFile; })},
      {"mq.mqtt.tls.keyPassword", "",
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.KeyPassword; })},
      {"mq.mqtt.tls.insecureSkipVerify", "false",
       Bind([](Config & c) -> auto& { return c.MQ.MQTT.TLS.InsecureSkipVerify; })},
      {"mq.rabbit.host", "127.0.0.1", Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Host; })},
      {"mq.rabbit.port", "5672", Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Port; })},
      {"mq.rabbit.username", "admin",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Username; })},
      {"mq.rabbit.password", "", Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Password; })},
      {"mq.rabbit.vHost", {}, Bind([](Config & c) -> auto& { return c.MQ.Rabbit.VHost; })},
      {"mq.rabbit.exchange", {}, Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Exchange; })},
      {"mq.rabbit.queue", {}, Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Queue; })},
      {"mq.rabbit.persistent", "false",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.Persistent; })},
      {"mq.store.path", "./store", Bind([](Config & c) -> auto& { return c.MQ.Store.Path; })},
      {"mq.store.maxMB", std::to_string(mq::kDefaultStoreMaxMB),
       Bind([](Config & c) -> auto& { return c.MQ.Store.MaxMB; })},
      {"mq.store.whenFull", "dropOldest",
       Bind([](Config & c) -> auto& { return c.MQ.Store.WhenFull; })},
      {"mq.store.commitAfterMs", std::to_string(mq::kDefaultStoreCommitAfterMs),
       Bind([](Config & c) -> auto& { return c.MQ.Store.CommitAfterMs; })},
      {"mq.rabbit.tls.enable", "false",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.Enable; })},
      {"mq.rabbit.tls.caFile", "",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.CAFile; })},
      {"mq.rabbit.tls.certFile", "",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.CertFile; })},
      {"mq.rabbit.tls.keyFile", "",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.KeyFile; })},
      {"mq.rabbit.tls.keyPassword", "",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.KeyPassword; })},
      {"mq.rabbit.tls.insecureSkipVerify", "false",
       Bind([](Config & c) -> auto& { return c.MQ.Rabbit.TLS.InsecureSkipVerify; })},
      {"pprof", "false", Lenient([](Config & c) -> auto& { return c.Pprof; })},
      {"status.listen", "", Lenient([](Config & c) -> auto& { return c.StatusListen; })},
      {"start.file", "", Lenient([](Config & c) -> auto& { return c.StartFile; })},
  };
  return keys;
}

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

  // 2. Built-in defaults; 3. the environment is looked up per key (Lookup).
  for (const auto& k : Keys()) {
    if (k.def) s.defaults[Lower(k.name)] = *k.def;
  }
  std::set<std::string> names;
  for (const auto& k : Keys()) names.insert(Lower(k.name));
  for (const auto& section : sections) {
    for (const auto& row : section) {
      if (!names.insert(Lower(row.key.name)).second) {
        return Fatal(err, "配置解析错误: ",
                     utils::Error(fmt::format("{}: a key of two settings", row.key.name)));
      }
      if (row.key.def) s.defaults[Lower(row.key.name)] = *row.key.def;
    }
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

  // 7. The record.
  Config cfg;
  for (const auto& k : Keys()) {
    if (!k.set) continue;
    auto raw = Lookup(s, Lower(k.name));
    if (!raw) continue;
    if (auto e = k.set(cfg, k.name, *raw)) return Fatal(err, "配置解析错误: ", *e);
  }
  for (const auto& section : sections) {
    for (const auto& row : section) {
      auto raw = Lookup(s, Lower(row.key.name));
      if (!raw) continue;
      if (auto e = SetField(row, *raw)) return Fatal(err, "配置解析错误: ", *e);
    }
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
  if (auto e = CheckRanges(cfg)) return Fatal(err, "配置解析错误: ", *e);
  for (const auto& section : sections) {
    for (const auto& row : section) {
      if (auto e = CheckRange(row)) return Fatal(err, "配置解析错误: ", *e);
    }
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
    for (const auto& k : Keys()) {
      if (k.set && k.def) (void)k.set(c, k.name, Raw{Raw::Text, *k.def});
    }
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
