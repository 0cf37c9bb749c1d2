#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "logger/record.h"
#include "logger/tz_guard.h"

using namespace std::chrono;
using logger::detail::SysClock;
using testing::ElementsAreArray;

namespace {

// Every record in this binary is stamped 2024-01-02 15:04:05.123456789 at +08:00.
const bool kZoneSet = [] {
  // POSIX zone strings count westward, so CST-8 means eight hours ahead of UTC. As the initialiser
  // of a namespace-scope constant this takes effect before the tests run.
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

// The instant is built in UTC: 07:04:05 plus the eight hours of the zone gives the 15:04:05 in the
// expected records. The cast is there because the clock's own tick may be coarser than a
// nanosecond.
SysClock::time_point FixedNow() {
  return time_point_cast<SysClock::duration>(sys_days{2024y / 1 / 2} + 7h + 4min + 5s +
                                             123456789ns);
}

// JSON records keep all nine fractional digits, while text records cut the same instant to
// milliseconds, .123.
constexpr const char* kJsonTime = R"({"time":"2024-01-02T15:04:05.123456789+08:00",)";
constexpr const char* kTextTime = "time=2024-01-02T15:04:05.123+08:00 ";

logger::Config BaseConfig() {
  logger::Config cfg;
  cfg.Syslog.ServiceName = "p1-s1-d1";
  cfg.Syslog.ProjectId = "p1";
  return cfg;
}

// getline drops the newline and a final one adds no empty entry, so a test that cares about the
// record's last newline has to look at the raw output.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { logger::detail::SetNowForTest(&FixedNow); }
  // The clock and the default logger outlive a test. Without this reset, a level, format or output
  // chosen by one test would carry over into the next.
  void TearDown() override {
    logger::detail::SetNowForTest(nullptr);
    logger::InitLogger(BaseConfig());
  }

  template <class F>
  static std::string Stdout(F&& f) {
    // Only what f writes before returning is captured, so threads started inside it must be joined
    // there. GoogleTest allows one stdout capture at a time, so calls cannot be nested.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace

// Numbers 0 to 2 all collapse to Error, and anything above 5 falls back to Info instead of
// becoming more verbose. The largest 32-bit value checks that it is not taken for a negative
// number.
TEST(LoggerLevel, Mapping) {
  const std::pair<std::uint32_t, logger::Level> cases[] = {
      {0, logger::Level::Error}, {1, logger::Level::Error}, {2, logger::Level::Error},
      {3, logger::Level::Warn},  {4, logger::Level::Info},  {5, logger::Level::Debug},
      {6, logger::Level::Info},  {7, logger::Level::Info},  {0xFFFFFFFFu, logger::Level::Info},
  };
  for (auto [n, want] : cases) {
    EXPECT_EQ(logger::getLevel(static_cast<logger::LogLevel>(n)), want) << n;
  }
}

TEST_F(LoggerTest, ThresholdFromConfig) {
  const std::pair<std::uint32_t, std::vector<std::string>> cases[] = {
      {0, {"ERROR"}},
      {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
  };
  // The four calls go from least to most severe, so the levels that appear show exactly where the
  // threshold lies.
  for (const auto& [n, want] : cases) {
    logger::Config cfg = BaseConfig();
    cfg.Format = "text";
    cfg.Level = static_cast<logger::LogLevel>(n);
    logger::InitLogger(cfg);
    std::string out = Stdout([] {
      logger::Debugf("d");
      logger::Infof("i");
      logger::Warnln("w");
      logger::Errorf("e");
    });
    std::vector<std::string> levels;
    for (const std::string& line : Lines(out)) {
      auto p = line.find("level=");
      // Skips the six characters of "level=" and stops at the next space. With the 35-character
      // time prefix p is 35 and the space after INFO is at 45, so 45 - 35 - 6 leaves 4 characters.
      levels.push_back(line.substr(p + 6, line.find(' ', p) - p - 6));
    }
    EXPECT_EQ(levels, want) << "level " << n;
    EXPECT_EQ(logger::IsLevelEnabled(logger::DebugLevel), n == 5) << n;
    EXPECT_EQ(logger::Default()->Enabled(logger::Level::Debug), n == 5) << n;
    EXPECT_TRUE(logger::Default()->Enabled(logger::Level::Error)) << n;
  }
  // It follows a change of level after the initialisation too.
  logger::SetLevel(logger::DebugLevel);
  EXPECT_TRUE(logger::Default()->Enabled(logger::Level::Debug));
  logger::SetLevel(logger::InfoLevel);
  EXPECT_FALSE(logger::Default()->Enabled(logger::Level::Debug));
}

// Context fields come before those added with WithField. They appear only on loggers made from a
// context: the Println and NewData records carry no service or projectId, although the
// configuration sets both. The ln calls join their arguments with single spaces.
TEST_F(LoggerTest, JsonRecordBytes) {
  logger::InitLogger(BaseConfig());
  auto ctx = logger::NewGroupContext(logger::NewModuleContext(utils::Context(), "启动驱动"), "g1");
  std::string out = Stdout([&] {
    auto log = logger::WithContext(ctx).WithField("clientKey", "opc.host\\Srv", "iter", 3);
    log.Infof("读取 {} 项", 5);
    log.Warnln("写入失败:", utils::Error("timeout"));
    logger::Println();
    logger::Default()->NewData(utils::AnyList{1.5, "x"}).Errorln("a", 2, true);
  });
  // The key holds a single backslash; it shows doubled here because this raw string is the
  // JSON-escaped form. The closing brace of the record is part of this tail.
  const std::string ctxFields =
      R"("logType":"__syslog__","service":"p1-s1-d1","module":"启动驱动","projectId":"p1","group":"g1",)"
      R"("clientKey":"opc.host\\Srv","iter":3})";
  EXPECT_THAT(
      Lines(out),
      ElementsAreArray({
          std::string(kJsonTime) + R"("level":"INFO","msg":"读取 5 项",)" + ctxFields,
          std::string(kJsonTime) + R"("level":"WARN","msg":"写入失败: timeout",)" + ctxFields,
          std::string(kJsonTime) + R"("level":"INFO","msg":""})",
          std::string(kJsonTime) + R"("level":"ERROR","msg":"a 2 true","data":[1.5,"x"]})",
      }));
  EXPECT_EQ(out.back(), '\n');
}

// A text value is quoted when it holds a space, a newline or an equals sign, and stays bare
// otherwise, as false and plain do. The newline is written as an escape, which keeps each record
// on one line.
TEST_F(LoggerTest, TextRecordBytes) {
  logger::Config cfg = BaseConfig();
  cfg.Format = "text";
  logger::InitLogger(cfg);
  std::string out = Stdout([] {
    logger::WithField("deviceKey", "dev 1", "ok", false, "err", utils::Error("a=b"))
        .Infof("line\n{}", "two");
    logger::Infoln("plain");
  });
  EXPECT_THAT(Lines(out),
              ElementsAreArray({
                  std::string(kTextTime) +
                      R"(level=INFO msg="line\ntwo" deviceKey="dev 1" ok=false err="a=b")",
                  std::string(kTextTime) + "level=INFO msg=plain",
              }));
}

TEST_F(LoggerTest, FormatAndOutputSelection) {
  struct Case {
    const char* format;
    const char* output;
    const char* file;
    bool toStderr;
    bool json;
  };
  // Both names are matched exactly: JSON in capitals gives text, and STDERR in capitals gives
  // stdout. File output without a file name also falls back to stdout, as does syslog even when a
  // file name is given.
  const Case cases[] = {
      {"json", "stdout", "", false, true}, {"JSON", "stdout", "", false, false},
      {"", "stdout", "", false, false},    {"json", "stderr", "", true, true},
      {"json", "STDERR", "", false, true}, {"json", "file", "", false, true},
      {"json", "", "", false, true},       {"json", "syslog", "x.log", false, true},
  };
  for (const Case& c : cases) {
    logger::Config cfg = BaseConfig();
    cfg.Format = c.format;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    logger::InitLogger(cfg);
    testing::internal::CaptureStderr();
    std::string out = Stdout([] { logger::Infof("m"); });
    std::string err = testing::internal::GetCapturedStderr();
    const std::string& got = c.toStderr ? err : out;
    EXPECT_TRUE((c.toStderr ? out : err).empty()) << c.format << "/" << c.output;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.rfind(c.json ? "{\"time\":" : "time=", 0), 0u)
        << c.format << "/" << c.output << ": " << got;
  }
}

TEST_F(LoggerTest, ContextFieldOrder) {
  using utils::Context;
  auto keys = [](const Context& ctx) {
    std::vector<std::string> out;
    for (const logger::Field& f : logger::getFields(ctx)) {
      out.push_back(f.key + "=" + utils::ToText(f.value));
    }
    return out;
  };
  logger::InitLogger(BaseConfig());
  const Context bg;
  EXPECT_THAT(keys(bg),
              ElementsAreArray({"logType=__syslog__", "service=p1-s1-d1", "projectId=p1"}));
  EXPECT_THAT(keys(logger::NewGroupContext(logger::NewModuleContext(bg, "启动驱动"), "g1")),
              ElementsAreArray({"logType=__syslog__", "service=p1-s1-d1", "module=启动驱动",
                                "projectId=p1", "group=g1"}));
  // An empty text under a key still counts as set: no fallback to the configured identity.
  EXPECT_THAT(keys(logger::NewServiceContext(bg, "")), ElementsAreArray({"projectId=p1"}));
  // An empty project drops just its own field, whereas the empty service above takes logType away
  // with it.
  EXPECT_THAT(keys(logger::NewProjectContext(bg, "")),
              ElementsAreArray({"logType=__syslog__", "service=p1-s1-d1"}));

  logger::SpanContext span;
  // Ids are printed as hex in byte order, two digits a byte: the last of 16 trace bytes gives a
  // text ending in ab, the first of 8 span bytes one starting with 01.
  span.traceId[15] = 0xab;
  span.spanId[0] = 0x01;
  // The values are added in a different order from the one expected below, which shows that output
  // order is fixed by the logger and not by the nesting of contexts.
  Context all = bg;
  all = logger::NewGroupContext(all, "g");
  all = logger::NewExtraKeyContext(all, "table1");
  all = logger::NewProjectContext(all, "p2");
  all = logger::NewModuleContext(all, "写数据点");
  all = logger::NewServiceContext(all, "svc");
  all = logger::NewSpanContext(all, span);
  // Wrap joins the texts without a separator, so the stack field reads "run stream err,eof".
  all = logger::NewStackContext(all, utils::Error::Wrap("run stream err,", utils::Error("eof")));
  all = logger::NewTagContext(all, "t");
  all = logger::NewUserIDContext(all, "u");
  all = logger::NewTraceIDContext(all, "tr");
  EXPECT_THAT(keys(all), ElementsAreArray({
                             "trace_id=tr",
                             "user_id=u",
                             "tag=t",
                             "stack=run stream err,eof",
                             "traceId=000000000000000000000000000000ab",
                             "spanId=0100000000000000",
                             "logType=__syslog__",
                             "service=svc",
                             "module=写数据点",
                             "projectId=p2",
                             "key=table1",
                             "group=g",
                         }));
  // A span context with no ids set adds neither traceId nor spanId, and the configured identity
  // still appears.
  EXPECT_THAT(keys(logger::NewSpanContext(bg, logger::SpanContext{})),
              ElementsAreArray({"logType=__syslog__", "service=p1-s1-d1", "projectId=p1"}));

  // Without a configured identity, an empty context gives nothing.
  logger::InitLogger(logger::Config{});
  EXPECT_TRUE(keys(bg).empty());
  EXPECT_EQ(logger::FromServiceContext(bg), "");
  EXPECT_FALSE(logger::FromStackContext(bg).has_value());
}

TEST_F(LoggerTest, DerivedLoggersShareThresholdAndKeepTheirWriter) {
  logger::Config cfg = BaseConfig();
  cfg.Format = "text";
  logger::InitLogger(cfg);
  auto base = logger::WithField("a", 1);
  // Repeating key a does not overwrite the parent's value: the child prints a=1 b=2 a=3 in the
  // order added, and base keeps its single field.
  auto child = base.WithField("b", 2, "a", 3);
  std::string out = Stdout([&] {
    child.Debugf("hidden");
    // Both loggers were made before this call, so the child's next debug line shows only if the
    // threshold is shared and not copied at creation.
    logger::SetLevel(logger::DebugLevel);
    child.Debugf("shown");
    base.Infof("base");
    logger::SetLevel(logger::InfoLevel);
    child.Debugf("hidden again");
  });
  EXPECT_THAT(Lines(out), ElementsAreArray({
                              std::string(kTextTime) + "level=DEBUG msg=shown a=1 b=2 a=3",
                              std::string(kTextTime) + "level=INFO msg=base a=1",
                          }));

  // A new initialisation leaves earlier loggers on their writer and threshold.
  cfg.Output = "stderr";
  cfg.Format = "json";
  logger::InitLogger(cfg);
  // This raises only the new default's threshold. The child still follows the old one, left at
  // info above, so its debug line stays hidden and its info line goes to stdout as text.
  logger::SetLevel(logger::DebugLevel);
  testing::internal::CaptureStderr();
  out = Stdout([&] {
    child.Debugf("old threshold");
    child.Infof("old writer");
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, std::string(kTextTime) + "level=INFO msg=\"old writer\" a=1 b=2 a=3\n");
  EXPECT_TRUE(err.empty());
}

// The context passed to a call supplies that record's fields, with service and projectId filled in
// from the configuration. A standard line becomes an INFO record without those fields, and its
// trailing newline is removed so that it does not end up escaped inside the message.
TEST_F(LoggerTest, ContextOperationsAndStandardLines) {
  logger::Config cfg = BaseConfig();
  cfg.Format = "text";
  logger::InitLogger(cfg);
  auto ctx = logger::NewModuleContext(utils::Context(), "调试");
  std::string out = Stdout([&] {
    auto log = logger::Default();
    log->DebugContext(ctx, "hidden {}", 1);
    log->InfoContext(ctx, "i{}", 1);
    log->ErrorContext(ctx, "e{}", 2);
    logger::WriteStandardLine("grpc: transport closing\n");
  });
  const std::string f = " logType=__syslog__ service=p1-s1-d1 module=调试 projectId=p1";
  EXPECT_THAT(Lines(out), ElementsAreArray({
                              std::string(kTextTime) + "level=INFO msg=i1" + f,
                              std::string(kTextTime) + "level=ERROR msg=e2" + f,
                              std::string(kTextTime) + "level=INFO msg=\"grpc: transport closing\"",
                          }));
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  auto run = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        auto log = logger::WithField("t", t);
        const std::string msg(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log.Infof("{}", msg);
      });
    }
    for (auto& th : threads) th.join();
  };
  auto check = [&](const std::string& out) {
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      want.insert(std::string(kJsonTime) + R"("level":"INFO","msg":")" +
                  std::string(3000, static_cast<char>('a' + t)) + R"(","t":)" + std::to_string(t) +
                  "}");
    }
    auto lines = Lines(out);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    std::size_t torn = 0;
    for (const auto& l : lines) torn += want.count(l) == 0;
    EXPECT_EQ(torn, 0u);
  };

  logger::InitLogger(BaseConfig());
  check(Stdout(run));

  logger::Config cfg = BaseConfig();
  cfg.Output = "file";
  cfg.OutputFile = (dir.path() / "logs" / "driver.log").string();
  logger::InitLogger(cfg);
  run();
  check(testing_support::ReadFile(cfg.OutputFile));
}

TEST_F(LoggerTest, ReplacedDefaultLetsGoOfItsFile) {
  TempDir dir;
  auto fileAt = [&](int i) { return (dir.path() / ("d" + std::to_string(i) + ".log")).string(); };
  logger::Config cfg = BaseConfig();
  cfg.Format = "text";
  cfg.Output = "file";
  cfg.OutputFile = fileAt(0);
  logger::InitLogger(cfg);
  const logger::Logger* first = logger::Default();

  // Writers keep logging through the default while it is replaced.
  constexpr int kThreads = 2;
  constexpr int kRecords = 2000;
  constexpr int kFiles = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) logger::Infof("t{} r{}", t, i);
    });
  }
  for (int i = 1; i < kFiles; ++i) {
    cfg.OutputFile = fileAt(i);
    ASSERT_FALSE(logger::InitLogger(cfg));
  }
  for (auto& th : threads) th.join();
  // The first default no longer holds its file: what it writes goes where the default writes.
  first->Infof("late");

  std::vector<std::string> lines;
  for (int i = 0; i < kFiles; ++i) {
    for (auto& l : Lines(testing_support::ReadFile(fileAt(i)))) lines.push_back(std::move(l));
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords + 1));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
  EXPECT_EQ(lines.back(), std::string(kTextTime) + "level=INFO msg=late");
}

// A sink of the caller's own takes whole records in the configured form. Restoring a saved
// default brings back its level and its file; a logger derived meanwhile keeps writing to the
// sink. Saved defaults nest.
TEST_F(LoggerTest, SinkTakesRecordsAndTheSavedDefaultComesBack) {
  struct Sink : logger::RecordSink {
    void Write(std::string_view record) override {
      std::lock_guard lk(mu);
      text.append(record);
    }
    std::mutex mu;
    std::string text;
  };
  TempDir dir;
  logger::Config cfg = BaseConfig();
  cfg.Format = "text";
  cfg.Output = "file";
  cfg.OutputFile = (dir.path() / "d.log").string();
  ASSERT_FALSE(logger::InitLogger(cfg));
  logger::Infof("before");

  const logger::SavedDefault outer = logger::SaveDefault();
  auto sink = std::make_shared<Sink>();
  logger::Config json = BaseConfig();
  json.Level = logger::DebugLevel;
  ASSERT_FALSE(logger::InitLogger(json, sink));
  logger::Debugf("to the sink");
  const logger::Logger derived = logger::WithField("k", 1);
  {
    const logger::SavedDefault inner = logger::SaveDefault();
    ASSERT_FALSE(logger::InitLogger(json, std::make_shared<Sink>()));
    logger::Infof("elsewhere");
    logger::RestoreDefault(inner);
  }
  logger::Infof("sink again");
  logger::RestoreDefault(outer);
  logger::Debugf("below the file's level");
  logger::Infof("after");
  derived.Infof("still the sink");
  // A default restored can be replaced again.
  ASSERT_FALSE(logger::InitLogger(BaseConfig()));

  EXPECT_EQ(sink->text, std::string(kJsonTime) + R"("level":"DEBUG","msg":"to the sink"})" + "\n" +
                            kJsonTime + R"("level":"INFO","msg":"sink again"})" + "\n" + kJsonTime +
                            R"("level":"INFO","msg":"still the sink","k":1})" + "\n");
  EXPECT_EQ(Lines(testing_support::ReadFile(cfg.OutputFile)),
            (std::vector<std::string>{
                std::string(kTextTime) + "level=INFO msg=before",
                std::string(kTextTime) + "level=INFO msg=after",
            }));
}

// The pre-initialisation logger exists only in a fresh process, so these run in a child
// that re-executes the test binary.
TEST(LoggerPreInitDeathTest, WritesInfoToStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so either hidden line would make it fail. This logger
  // has its own layout, with a slashed date and no fraction. The explicit flush is needed because
  // _Exit does not flush stdio buffers.
  EXPECT_EXIT(
      {
        logger::detail::SetNowForTest(&FixedNow);
        logger::Debugf("hidden");
        logger::SetLevel(logger::DebugLevel);  // fixed threshold: no effect
        logger::Debugln("hidden");
        logger::WithField("k", "a b", "n", 1).Infof("版本 {}", "4.1.8");
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^2024/01/02 15:04:05 INFO 版本 4\\.1\\.8 k=\"a b\" n=1\n$");
}

TEST(LoggerFatalDeathTest, WritesErrorRecordAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called inside the death statements, so the clock and the default logger change only in the
  // child process.
  auto init = [](logger::LogLevel level) {
    logger::detail::SetNowForTest(&FixedNow);
    logger::Config cfg = BaseConfig();
    cfg.Format = "text";
    cfg.Output = "stderr";
    cfg.Level = level;
    logger::InitLogger(cfg);
  };
  EXPECT_EXIT(
      {
        init(logger::PanicLevel);
        logger::Fatalf("{}", 1);
      },
      testing::ExitedWithCode(1), "^time=2024-01-02T15:04:05\\.123\\+08:00 level=ERROR msg=1\n$");
  // Any number of busy lines may come first, so this pattern is not anchored at the start. The
  // thread is detached because destroying a joinable std::thread would terminate the process
  // before Fatalln could exit with 1.
  EXPECT_EXIT(
      {
        init(logger::DebugLevel);
        // A busy writer thread must not disturb the exit.
        std::thread([] {
          for (;;) logger::Debugf("busy");
        }).detach();
        logger::WithField("k", "v").Fatalln("mq", "connect", 2);
      },
      testing::ExitedWithCode(1), "level=ERROR msg=\"mq connect 2\" k=v\n");
}
