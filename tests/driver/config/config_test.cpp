#include "driver/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  // Loads with the given flags (after the program name), a fake environment and --config
  // pointing at the test directory unless the flags name one.
  driver::LoadOutcome Load(std::vector<std::string> flags = {}, bool withDir = true) {
    std::vector<std::string> words = {"opcda-driver"};
    if (withDir) words.push_back("--config=" + dir_.path().string());
    words.insert(words.end(), flags.begin(), flags.end());
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    err_.str("");
    auto env = env_;
    auto out = driver::LoadConfig(
        static_cast<int>(argv.size()), argv.data(),
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        err_);
    loaded_ = out.config;
    return out;
  }

  driver::Config loaded_;  // of the last successful Load

  testing_support::TempDir dir_{"od-config"};
  std::map<std::string, std::string> env_;
  std::ostringstream err_;
};

TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
  Write("config.yaml", "");
  auto out = Load();
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  const auto& c = loaded_;
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.GroupID, "");
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.Driver.ID, "");
  EXPECT_EQ(c.Driver.Name, "");
  EXPECT_EQ(c.Driver.Timeout, 600u);
  EXPECT_EQ(c.DriverGrpc.Host, "127.0.0.1");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5);
  EXPECT_EQ(c.DriverGrpc.MaxReceiveMB, 64);
  EXPECT_EQ(c.Log.Level, logger::InfoLevel);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.Log.OutputFile, "");
  EXPECT_EQ(c.Log.MaxAge, 0);
  EXPECT_EQ(c.Log.RotationSize, 0);
  EXPECT_EQ(c.Log.RotationCount, 0u);
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.MQTT.BufferSize, 10000);
  EXPECT_EQ(c.MQ.MQTT.Qos, 1);
  EXPECT_EQ(c.MQ.Rabbit.Host, "127.0.0.1");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(c.MQ.Rabbit.Password, "");
  EXPECT_EQ(c.MQ.Rabbit.VHost, "");
  EXPECT_FALSE(c.MQ.Rabbit.Persistent);
  EXPECT_EQ(c.MQ.Store.Path, "./store");
  EXPECT_EQ(c.MQ.Store.MaxMB, 1024u);
  EXPECT_EQ(c.MQ.Store.WhenFull, "dropOldest");
  EXPECT_EQ(c.MQ.Store.CommitAfterMs, 500u);
  EXPECT_FALSE(loaded_.Pprof);
}

TEST_F(ConfigTest, NestedFileKeysFillEveryField) {
  Write("config.yaml", R"(
serviceId: svc
groupId: g1
project: p1
driver: {id: drv1, name: opcda, timeout: 30}
driverGrpc:
  host: 10.0.0.1
  port: 9000
  health: {requestTime: 3, retry: 2}
  waitTime: 7
log: {level: 5, format: text, output: file, outputFile: /tmp/x.log, maxAge: 7,
      rotationTime: 1, rotationSize: 5000000000, rotationCount: 9}
mq:
  type: rabbit
  mqtt: {host: m, port: 1, username: u, password: pw1, keepAlive: 2, connectTimeout: 3,
         protocolVersion: 5, bufferSize: 12, qos: 1}
  rabbit: {host: r, port: 2, username: ru, password: pw2, vHost: vh, exchange: ex, queue: q}
)");
  auto out = Load();
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  const auto& c = loaded_;
  EXPECT_EQ(c.ServiceID, "svc");
  EXPECT_EQ(c.GroupID, "g1");
  EXPECT_EQ(c.Project, "p1");
  EXPECT_EQ(c.Driver.ID, "drv1");
  EXPECT_EQ(c.Driver.Name, "opcda");
  EXPECT_EQ(c.Driver.Timeout, 30u);
  EXPECT_EQ(c.DriverGrpc.Host, "10.0.0.1");
  EXPECT_EQ(c.DriverGrpc.Port, 9000);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 3);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 2);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 7);
  EXPECT_EQ(c.Log.Level, logger::DebugLevel);
  EXPECT_EQ(c.Log.Format, "text");
  EXPECT_EQ(c.Log.Output, "file");
  EXPECT_EQ(c.Log.OutputFile, "/tmp/x.log");
  EXPECT_EQ(c.Log.MaxAge, 7);
  EXPECT_EQ(c.Log.RotationTime, 1);
  EXPECT_EQ(c.Log.RotationSize, 5000000000LL);
  EXPECT_EQ(c.Log.RotationCount, 9u);
  EXPECT_EQ(c.MQ.Type, "rabbit");
  EXPECT_EQ(c.MQ.MQTT.Host, "m");
  EXPECT_EQ(c.MQ.MQTT.Port, 1);
  EXPECT_EQ(c.MQ.MQTT.Username, "u");
  EXPECT_EQ(c.MQ.MQTT.Password, "pw1");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 2u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 3u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 5u);
  EXPECT_EQ(c.MQ.MQTT.BufferSize, 12);
  EXPECT_EQ(c.MQ.MQTT.Qos, 1);
  EXPECT_EQ(c.MQ.Rabbit.Host, "r");
  EXPECT_EQ(c.MQ.Rabbit.Port, 2);
  EXPECT_EQ(c.MQ.Rabbit.Username, "ru");
  EXPECT_EQ(c.MQ.Rabbit.Password, "pw2");
  EXPECT_EQ(c.MQ.Rabbit.VHost, "vh");
  EXPECT_EQ(c.MQ.Rabbit.Exchange, "ex");
  EXPECT_EQ(c.MQ.Rabbit.Queue, "q");
}

// TLS is off unless asked for, and the same keys work in each of the three sections.
TEST_F(ConfigTest, TLSKeysInEachSection) {
  Write("config.yaml", R"(
driverGrpc: {tls: {caFile: /ca.pem}}
mq:
  mqtt:
    tls: {enable: true, certFile: /c.pem, keyFile: /k.pem, keyPassword: kp,
          insecureSkipVerify: true}
)");
  // Every TLS key can come from the environment alone.
  env_ = {{"MQ.RABBIT.TLS.CAFILE", "/env-ca.pem"},
          {"MQ.RABBIT.TLS.CERTFILE", "/env-c.pem"},
          {"MQ.RABBIT.TLS.KEYFILE", "/env-k.pem"},
          {"MQ.RABBIT.TLS.KEYPASSWORD", "from-env"}};
  auto out = Load();
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  const auto& c = loaded_;
  EXPECT_TRUE(c.DriverGrpc.TLS.On()) << "a CA file alone turns TLS on";
  EXPECT_FALSE(c.DriverGrpc.TLS.Enable);
  EXPECT_EQ(c.DriverGrpc.TLS.CAFile, "/ca.pem");
  const auto& m = c.MQ.MQTT.TLS;
  EXPECT_TRUE(m.Enable);
  EXPECT_EQ(m.CertFile, "/c.pem");
  EXPECT_EQ(m.KeyFile, "/k.pem");
  EXPECT_EQ(m.KeyPassword, "kp");
  EXPECT_TRUE(m.InsecureSkipVerify);
  EXPECT_EQ(c.MQ.MQTT.URL(), "ssl://127.0.0.1:1883");
  EXPECT_TRUE(c.MQ.Rabbit.TLS.On());
  EXPECT_EQ(c.MQ.Rabbit.TLS.CAFile, "/env-ca.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.CertFile, "/env-c.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.KeyFile, "/env-k.pem");
  EXPECT_EQ(c.MQ.Rabbit.TLS.KeyPassword, "from-env");
  EXPECT_FALSE(c.MQ.Rabbit.TLS.InsecureSkipVerify);

  Write("config.yaml", "");
  env_.clear();
  out = Load();
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  for (const auto* t : {&loaded_.DriverGrpc.TLS, &loaded_.MQ.MQTT.TLS, &loaded_.MQ.Rabbit.TLS}) {
    EXPECT_FALSE(t->On());
    EXPECT_FALSE(t->InsecureSkipVerify);
  }
  EXPECT_EQ(loaded_.MQ.MQTT.URL(), "tcp://127.0.0.1:1883");
}

TEST_F(ConfigTest, PrecedenceFlagThenEnvThenFileThenDefault) {
  struct Case {
    const char* name;
    bool file;
    const char* env;  // nullptr: unset
    std::vector<std::string> flags;
    const char* want;
  };
  const Case cases[] = {
      {"flag beats env and file", true, "e", {"--serviceId", "abc"}, "abc"},
      {"flag with equals sign", true, "e", {"--serviceId=abc"}, "abc"},
      {"empty flag value still wins", true, "e", {"--serviceId="}, ""},
      {"last flag wins", false, nullptr, {"--serviceId=a", "--serviceId=b"}, "b"},
      {"env beats file", true, "e", {}, "e"},
      {"empty env counts as unset", true, "", {}, "f"},
      {"file alone", true, nullptr, {}, "f"},
      {"env without file value", false, "e", {}, "e"},
      {"nothing", false, nullptr, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write("config.yaml", tc.file ? "serviceId: f\n" : "other: 1\n");
    env_.clear();
    if (tc.env) env_["SERVICEID"] = tc.env;
    auto out = Load(tc.flags);
    ASSERT_EQ(out.exitStatus, 0) << out.message;
    EXPECT_EQ(loaded_.ServiceID, tc.want);
  }
}

TEST_F(ConfigTest, ProjectFallsBackToFlagDefault) {
  Write("config.yaml", "serviceId: s\n");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.Project, "default");
  env_["PROJECT"] = "pe";
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.Project, "pe");
  ASSERT_EQ(Load({"--project", "pf"}).exitStatus, 0);
  EXPECT_EQ(loaded_.Project, "pf");
}

TEST_F(ConfigTest, EnvironmentOnlyForKnownKeys) {
  // MQ.MQTT.PORT has a default, so the text is used and converted.
  Write("config.yaml", "serviceId: s\n");
  env_ = {{"MQ.MQTT.PORT", "1884"},
          {"DRIVER.ID", "drv-env"},
          {"DRIVER.NAME", "n-env"},
          {"MQ.MQTT.PASSWORD", "secret"},
          {"driver.timeout", "1"}};
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.MQ.MQTT.Port, 1884);
  // driver.id has no default and is not in the file: its variable alone does nothing.
  EXPECT_EQ(loaded_.Driver.ID, "");
  EXPECT_EQ(loaded_.Driver.Name, "");
  // The password has an empty default, so it can come from the environment alone.
  EXPECT_EQ(loaded_.MQ.MQTT.Password, "secret");
  // Variable names are the upper-cased key; other spellings are not looked at.
  EXPECT_EQ(loaded_.Driver.Timeout, 600u);

  // Once the file knows the key, the variable overrides it.
  Write("config.yaml", "driver: {id: drv-file}\n");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.Driver.ID, "drv-env");
}

TEST_F(ConfigTest, KeysMatchInAnyLetterCase) {
  Write("config.yaml",
        "SERVICEID: s1\nDriverGrpc:\n  HEALTH:\n    Retry: 2\nMQ:\n  Mqtt:\n    PORT: 7\n");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "s1");
  EXPECT_EQ(loaded_.DriverGrpc.Health.Retry, 2);
  EXPECT_EQ(loaded_.MQ.MQTT.Port, 7);
}

TEST_F(ConfigTest, FileSearchOrder) {
  // config.json comes first and is read as YAML whatever its extension says.
  Write("config.yaml", "serviceId: from-yaml\n");
  Write("config.json", "serviceId: from-json\n");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "from-json");

  fs::remove(dir_ / "config.json");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "from-yaml");

  // A directory with a matching name is not a file.
  fs::create_directory(dir_ / "config.toml");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "from-yaml");

  fs::remove(dir_ / "config.yaml");
  Write("config.ini", "serviceId: from-ini\n");
  Write("config", "serviceId: bare\n");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "from-ini");
  fs::remove(dir_ / "config.ini");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "bare");
}

TEST_F(ConfigTest, ConfigDirectoryFromFlag) {
  fs::create_directories(dir_ / "conf");
  std::ofstream(dir_ / "conf" / "config.yaml") << "serviceId: conf\n";
  ASSERT_EQ(Load({"--config", (dir_ / "conf").string() + "/"}, false).exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "conf");
  // Without a trailing separator too.
  ASSERT_EQ(Load({"--config=" + (dir_ / "conf").string()}, false).exitStatus, 0);
  EXPECT_EQ(loaded_.ServiceID, "conf");
}

TEST_F(ConfigTest, LenientNumbers) {
  struct Case {
    const char* yaml;
    std::int32_t port;
  };
  const Case cases[] = {
      {"mq: {mqtt: {port: '1884'}}", 1884},  // text
      {"mq: {mqtt: {port: 0x75C}}", 1884},   // hexadecimal
      {"mq: {mqtt: {port: 1884.9}}", 1884},  // fraction cut
      {"mq: {mqtt: {port: ' 1884 '}}", 1884},
      {"mq: {mqtt: {port: ~}}", 1883},  // null: the default applies
      {"mq: {mqtt: {port: }}", 1883},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    Write("config.yaml", tc.yaml);
    auto out = Load();
    ASSERT_EQ(out.exitStatus, 0) << out.message;
    EXPECT_EQ(loaded_.MQ.MQTT.Port, tc.port);
  }
  // Empty text is zero (which no port may be).
  Write("config.yaml", "mq: {mqtt: {keepAlive: ''}}");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_EQ(loaded_.MQ.MQTT.KeepAlive, 0);
}

TEST_F(ConfigTest, FatalErrorsAreOneStampedLineAndStatusOne) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no configuration file
    std::map<std::string, std::string> env;
    const char* literal;
  };
  const Case cases[] = {
      {"no file, even with every value elsewhere",
       nullptr,
       {{"SERVICEID", "s"}, {"DRIVER.ID", "d"}},
       "读取配置错误, "},
      {"invalid YAML", "serviceId: [unclosed\n", {}, "读取配置错误, "},
      {"top level is a list", "- a\n- b\n", {}, "读取配置错误, "},
      {"number field with words", "mq: {mqtt: {port: abc}}", {}, "配置解析错误:  "},
      {"number from the environment", "", {{"MQ.MQTT.PORT", "18x4"}}, "配置解析错误:  "},
      {"negative into unsigned", "driver: {timeout: -1}", {}, "配置解析错误:  "},
      {"out of range", "driverGrpc: {port: 3000000000}", {}, "配置解析错误:  "},
      {"mapping where text belongs", "serviceId: {a: 1}", {}, "配置解析错误:  "},
      {"TLS switch that is not a truth value",
       "mq: {mqtt: {tls: {enable: maybe}}}",
       {},
       "配置解析错误:  "},
      {"gRPC port above 65535",
       "driverGrpc: {port: 99999}",
       {},
       "配置解析错误:  driverGrpc.port: 99999 is not a port (1-65535)"},
      {"gRPC port zero",
       "driverGrpc: {port: ''}",
       {},
       "配置解析错误:  driverGrpc.port: 0 is not a port (1-65535)"},
      {"MQTT port negative",
       "",
       {{"MQ.MQTT.PORT", "-1"}},
       "配置解析错误:  mq.mqtt.port: -1 is not a port (1-65535)"},
      {"AMQP port above 65535",
       "mq: {rabbit: {port: 65536}}",
       {},
       "配置解析错误:  mq.rabbit.port: 65536 is not a port (1-65535)"},
      {"store commit wait above ten seconds",
       "mq: {store: {commitAfterMs: 10001}}",
       {},
       "配置解析错误:  mq.store.commitAfterMs: 10001 is out of range (1-10000)"},
      // Every topic has the project as a level: one the broker refuses would stall delivery.
      {"project with a wildcard",
       "project: 'p#'",
       {},
       "配置解析错误:  project: \"p#\" holds '#', which ids may not hold"},
      {"project with a slash",
       "",
       {{"PROJECT", "p/q"}},
       "配置解析错误:  project: \"p/q\" holds '/', which ids may not hold"},
      // A section given as a text was dropped without a word: the broker's address then was
      // the default one.
      {"MQTT section as a text",
       "mq: {type: mqtt, mqtt: 10.0.0.5}",
       {},
       "配置解析错误:  mq.mqtt is a section of keys (mq.mqtt."},
      {"section as a list", "mq: [mqtt]", {}, "配置解析错误:  mq is a section of keys (mq."},
      {"project with a line feed",
       "project: \"p\\n\"",
       {},
       "配置解析错误:  project: \"p\\n\" holds the control character U+000A, which ids may not "
       "hold"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(dir_ / "config.yaml");
    if (tc.file) Write("config.yaml", tc.file);
    env_ = tc.env;
    auto out = Load();
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_EQ(err_.str(), out.message);
    EXPECT_THAT(out.message, MatchesRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          ".*\n$"));
    EXPECT_THAT(out.message.substr(20), testing::StartsWith(tc.literal));
    EXPECT_EQ(out.message.find('\n'), out.message.size() - 1) << "one line only";
  }
}

TEST_F(ConfigTest, FlagErrorsAndHelpPrintUsageWithStatusTwo) {
  Write("config.yaml", "");
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--nope"}, {"--project"}, {"-project", "x"}, {"--Project=x"},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(flags.front());
    auto out = Load(flags);
    EXPECT_EQ(out.exitStatus, 2);
    EXPECT_EQ(err_.str(), out.message);
    EXPECT_THAT(out.message, HasSubstr("Usage of opcda-driver:\n"));
    EXPECT_THAT(out.message, HasSubstr("--config string      配置文件 (default \"./etc/\")\n"));
    EXPECT_THAT(out.message, HasSubstr("--groupId string     组id\n"));
    EXPECT_THAT(out.message, HasSubstr("--project string     项目id (default \"default\")\n"));
    EXPECT_THAT(out.message, HasSubstr("--serviceId string   服务id\n"));
  }
  auto out = Load({"--nope"});
  EXPECT_THAT(out.message, HasSubstr("--nope"));
  out = Load({"--help"});
  EXPECT_THAT(out.message, testing::StartsWith("Usage of"));
}

TEST_F(ConfigTest, PositionalWordsAreIgnored) {
  Write("config.yaml", "serviceId: s\n");
  auto out = Load({"extra", "--project", "p"});
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  EXPECT_EQ(loaded_.Project, "p");
}

TEST_F(ConfigTest, FrameSettingsAreTypedWithDefaultsAndReadLeniently) {
  Write("config.yaml", "");
  ASSERT_EQ(Load().exitStatus, 0);
  EXPECT_FALSE(loaded_.Pprof);
  EXPECT_EQ(loaded_.StatusListen, "");
  EXPECT_EQ(loaded_.StartFile, "");

  // Keys in any letter case; the file, then a flag over it.
  Write("config.yaml", "PPROF: true\nstatus: {listen: ':9100'}\nstart: {file: f.json}\n");
  ASSERT_EQ(Load({"--start", "s.json"}).exitStatus, 0);
  EXPECT_TRUE(loaded_.Pprof);
  EXPECT_EQ(loaded_.StatusListen, ":9100");
  EXPECT_EQ(loaded_.StartFile, "s.json");

  // A value that does not convert counts as zero and the program still starts.
  Write("config.yaml", "pprof: yes\nstatus: {listen: [1]}\n");
  ASSERT_EQ(Load().exitStatus, 0) << err_.str();
  EXPECT_FALSE(loaded_.Pprof);
  EXPECT_EQ(loaded_.StatusListen, "");
}

// A module that owns settings registers its rows; the loader fills its record by the same
// rules as the frame's own keys.
TEST_F(ConfigTest, SectionsFillTheRecordOfTheirOwner) {
  struct Own {
    std::int64_t every = -1;
    std::uint32_t port = 0;
    std::string name = "unset";
    logger::LogLevel level = logger::PanicLevel;
  } own;
  using Row = driver::settings::Row;
  const driver::settings::Section section = {
      Row("own.every", &own.every, "7", "s", "").Lenient(),
      Row("own.port", &own.port, "80", "", "").Within(1, 65535, "is not a port"),
      Row("own.name", &own.name, std::nullopt, "", ""),
      Row("own.level", driver::settings::EnumField(own.level), "2", "", ""),
  };
  auto load = [&](const std::string& yaml, std::map<std::string, std::string> env = {}) {
    own = Own{};
    Write("config.yaml", yaml);
    env_ = std::move(env);
    std::vector<std::string> words = {"opcda-driver", "--config=" + dir_.path().string()};
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    err_.str("");
    auto envCopy = env_;
    return driver::LoadConfig(static_cast<int>(argv.size()), argv.data(),
                              [envCopy](const std::string& name) -> std::optional<std::string> {
                                auto it = envCopy.find(name);
                                if (it == envCopy.end()) return std::nullopt;
                                return it->second;
                              },
                              err_, {section});
  };

  auto out = load("");
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  EXPECT_EQ(own.every, 7);
  EXPECT_EQ(own.port, 80u);
  EXPECT_EQ(own.name, "unset") << "no default, not in the file: left alone";
  EXPECT_EQ(own.level, logger::ErrorLevel);

  out = load("OWN: {Every: soon, name: n}\n", {{"OWN.PORT", "8080"}, {"OWN.LEVEL", "5"}});
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  EXPECT_EQ(own.every, 0) << "a lenient row takes a bad value as zero";
  EXPECT_EQ(own.port, 8080u);
  EXPECT_EQ(own.name, "n");
  EXPECT_EQ(own.level, logger::DebugLevel);

  const std::pair<const char*, const char*> refused[] = {
      {"own: {port: x}", "配置解析错误:  cannot parse 'own.port' as uint32: \"x\" (not a number)"},
      {"own: {port: 70000}", "配置解析错误:  own.port: 70000 is not a port (1-65535)"},
      {"own: {port: 0}", "配置解析错误:  own.port: 0 is not a port (1-65535)"},
  };
  for (const auto& [yaml, want] : refused) {
    SCOPED_TRACE(yaml);
    out = load(yaml);
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_EQ(out.message.substr(20), std::string(want) + "\n");
  }

  own = Own{};
  driver::ApplyDefaults(section);
  EXPECT_EQ(own.every, 7);
  EXPECT_EQ(own.port, 80u);
  EXPECT_EQ(own.name, "unset");
}

TEST_F(ConfigTest, AKeyOfTwoSettingsIsRefused) {
  Write("config.yaml", "");
  std::string type;
  const std::string dir = dir_.path().string();
  const char* argv[] = {"opcda-driver", "--config", dir.c_str()};
  auto out = driver::LoadConfig(3, argv, [](const std::string&) { return std::nullopt; }, err_,
                                {{driver::settings::Row("MQ.Type", &type, "x", "", "")}});
  EXPECT_EQ(out.exitStatus, 1);
  EXPECT_THAT(out.message, HasSubstr("配置解析错误:  MQ.Type: a key of two settings"));
}

TEST(BuiltInDefaults, AreTheTablesDefaults) {
  const auto& d = driver::BuiltInDefaults();
  EXPECT_EQ(d.DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(d.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(d.DriverGrpc.WaitTime, 5);
  EXPECT_EQ(d.DriverGrpc.MaxReceiveMB, 64);
  EXPECT_EQ(d.ServiceID, "");
}

TEST(ConfigText, NamesEveryFieldAndMasksPasswords) {
  driver::Config c;
  c.ServiceID = "s1";
  c.Project = "p1";
  c.Driver = {"drv1", "opcda", 600};
  c.MQ.Type = "mqtt";
  c.MQ.MQTT.Password = "mqtt-secret";
  c.MQ.Rabbit.Password = "amqp-secret";
  c.MQ.MQTT.TLS.KeyPassword = "key-secret";
  c.MQ.Rabbit.TLS.KeyPassword = "key-secret";
  c.DriverGrpc.TLS.KeyPassword = "key-secret";
  c.Log.Syslog = {"p1-s1-drv1", "p1"};
  auto text = driver::ConfigText(c);
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, HasSubstr("MQTT:{Host: Port:0 Username: Password:****** KeepAlive:0"));
  EXPECT_THAT(text, HasSubstr("Rabbit:{Host: Port:0 Username: Password:****** VHost:"));
  EXPECT_THAT(text,
              testing::StartsWith("{ServiceID:s1 GroupID: Project:p1 Driver:{ID:drv1 "
                                  "Name:opcda Timeout:600} DriverGrpc:{Host: Port:0 "
                                  "Health:{RequestTime:0 Retry:0} WaitTime:0 TLS:{Enable:false "
                                  "CAFile: CertFile: KeyFile: KeyPassword:****** "
                                  "InsecureSkipVerify:false}} Log:{Level:4 "));
  EXPECT_THAT(text, HasSubstr("Syslog:{ServiceName:p1-s1-drv1 ProjectId:p1}}"));
  EXPECT_THAT(text, HasSubstr("BufferSize:0 Qos:0 TLS:{Enable:false"));
  EXPECT_THAT(text, testing::EndsWith("Exchange: Queue: TLS:{Enable:false CAFile: CertFile: "
                                      "KeyFile: KeyPassword:****** InsecureSkipVerify:false}}}}"));
  // An empty password is shown as empty: nothing to hide, and it tells the operator.
  c.MQ.MQTT.Password.clear();
  EXPECT_THAT(driver::ConfigText(c), HasSubstr("Username: Password: KeepAlive:"));
}

}  // namespace

namespace {

// The shipped default configuration loads, names services on this machine and holds no
// password.
TEST(ShippedConfig, LoadsWithLoopbackServices) {
  const std::string dir = std::string(OD_SOURCE_DIR) + "/etc/";
  const char* argv[] = {"opcda-driver", "--config", dir.c_str()};
  std::ostringstream err;
  auto out = driver::LoadConfig(
      3, argv, [](const std::string&) { return std::nullopt; }, err);
  ASSERT_EQ(out.exitStatus, 0) << out.message;
  const auto& c = out.config;
  EXPECT_FALSE(c.ServiceID.empty());
  EXPECT_FALSE(c.Driver.ID.empty());
  EXPECT_FALSE(c.Driver.Name.empty());
  EXPECT_EQ(c.DriverGrpc.Host, "127.0.0.1");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.MQ.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.Rabbit.Host, "127.0.0.1");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.Rabbit.Password, "");
  EXPECT_FALSE(c.Pprof);
}

}  // namespace
