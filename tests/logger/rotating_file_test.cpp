#include "logger/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "logger/tz_guard.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using logger::detail::RotatingFile;
using logger::detail::RotationOptions;
using logger::detail::SysClock;

namespace {

constexpr std::int64_t kMB = 1024 * 1024;

using testing_support::ReadFile;

// Returns the unpacked content. zlib reads a file without a gzip header as it is, so matching text
// alone does not show that the file was compressed.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // ASSERT_NE cannot be used in a function that returns a value, hence the check followed by an
  // early return.
  EXPECT_NE(gz, nullptr) << p;
  if (gz == nullptr) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread ends with 0 at the end of the data and with a negative number on an error, so a corrupt
  // stream fails here.
  EXPECT_EQ(n, 0) << p;
  gzclose(gz);
  return out;
}

// Rotated files beside the log, sorted by name (which is by time).
std::vector<fs::path> Rotated(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "driver.log") out.push_back(e.path());
  }
  // A directory is listed in no fixed order, while the tests index the result from oldest to
  // newest.
  std::sort(out.begin(), out.end());
  return out;
}

// The length includes the newline, so a length of 1 is a bare newline. It must be at least 1,
// since len - 1 is unsigned and would wrap.
std::string Record(char c, std::size_t len) { return std::string(len - 1, c) + "\n"; }

}  // namespace

TEST(RotatingFile, SizeAndNames) {
  // The setting is in megabytes. Zero and negative values mean 100, and a product too large for 64
  // bits stops at INT64_MAX instead of overflowing.
  EXPECT_EQ(logger::detail::RotationBytes(0), 100 * kMB);
  EXPECT_EQ(logger::detail::RotationBytes(-5), 100 * kMB);
  EXPECT_EQ(logger::detail::RotationBytes(1), kMB);
  EXPECT_EQ(logger::detail::RotationBytes(INT64_MAX), INT64_MAX);

  // The instant is 678.999 milliseconds into the second; the name cuts this to 678. Hyphens
  // replace the colons of the time, and the stamp goes before the extension, or at the end if
  // there is none.
  auto t =
      time_point_cast<SysClock::duration>(sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 678ms + 999us);
  EXPECT_EQ(logger::detail::RotatedName("logs/driver.log", t),
            fs::path("logs/driver-2024-01-02T03-04-05.678.log"));
  EXPECT_EQ(logger::detail::RotatedName("driver", t), fs::path("driver-2024-01-02T03-04-05.678"));
}

TEST(RotatingFile, RotatesBeforeExceedingAndDropsOversized) {
  TempDir dir;
  // Neither parent folder exists yet; the log has to create them.
  const fs::path log = dir.path() / "new" / "sub" / "driver.log";
  RotationOptions opt{log, kMB, 0, 0};
  {
    RotatingFile f(opt);
    // Ten bytes short of the maximum, so the next record of 10 lands exactly on it.
    const std::string fill = Record('a', kMB - 10);
    f.Write(fill);
    f.Write(Record('b', 10));  // exactly at the maximum: no rotation
    EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(kMB));
    EXPECT_TRUE(Rotated(log.parent_path()).empty());

    f.Write(Record('c', kMB + 1));  // larger than the maximum: lost, nothing rotated
    EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(kMB));
    EXPECT_TRUE(Rotated(log.parent_path()).empty());

    f.Write(Record('d', 5));  // would exceed: rotate first
    // Without this wait the listing could still find the file before its compression is done.
    f.WaitIdle();
    EXPECT_EQ(ReadFile(log), Record('d', 5));
    auto rotated = Rotated(log.parent_path());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_THAT(rotated[0].filename().string(),
                testing::MatchesRegex(R"(driver-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-)"
                                      R"([0-9]{2}\.[0-9]{3}\.log\.gz)"));
    EXPECT_EQ(Gunzip(rotated[0]), fill + Record('b', 10));
  }

  // Reopening appends and counts what is already there.
  {
    RotatingFile f(opt);
    // The 5 bytes already there and these kMB - 5 make exactly the maximum. Had the count
    // restarted at zero, the one-byte record after it would fit and no second rotation would
    // happen.
    f.Write(Record('e', kMB - 5));
    EXPECT_EQ(ReadFile(log), Record('d', 5) + Record('e', kMB - 5));
    f.Write(Record('f', 1));
    f.WaitIdle();
    EXPECT_EQ(ReadFile(log), Record('f', 1));
    EXPECT_EQ(Rotated(log.parent_path()).size(), 2u);
  }
}

// The reason is the first thing that failed: a folder that cannot be made (as on a read-only
// file system) was reported as "No such file or directory".
TEST(RotatingFile, AFileThatCannotBeOpenedIsAnErrorNamingThePathAndTheReason) {
  TempDir dir;
  const fs::path blocker = dir.path() / "plain-file";
  std::ofstream(blocker) << "x";
  const struct {
    fs::path file;
    const char* why;
  } cases[] = {
      {blocker / "driver.log", "Not a directory"},
      // sysfs lets nobody make a folder, root included.
      {"/sys/od-no-such-folder/logs/driver.log", "Operation not permitted"},
  };
  for (const auto& c : cases) {
    RotatingFile f(RotationOptions{c.file, kMB, 0, 0});
    auto err = f.Open();
    ASSERT_TRUE(err) << c.file;
    EXPECT_EQ(err->Text(), "log file " + c.file.string() + " cannot be written: " + c.why);
  }
}

// Once the file cannot be written, one line says why on standard error and the records follow
// it there, not into the void.
TEST(RotatingFile, AFileThatBecomesUnwritableFallsBackToStandardError) {
  TempDir dir;
  const fs::path folder = dir.path() / "logs";
  const fs::path log = folder / "driver.log";
  // The limit here is 100 bytes: one record of 60 fits, and a second would make 120 and forces a
  // rotation.
  RotatingFile f(RotationOptions{log, 100, 0, 0});
  ASSERT_FALSE(f.Open());
  f.Write(Record('a', 60));
  EXPECT_EQ(ReadFile(log), Record('a', 60));
  // The folder goes away and a plain file takes its name: the rotation the next record needs
  // cannot open the file again.
  fs::remove_all(folder);
  std::ofstream(folder) << "x";
  testing::internal::CaptureStderr();
  f.Write(Record('b', 60));
  f.Write(Record('c', 10));
  const std::string err = testing::internal::GetCapturedStderr();
  // The notice comes once and before the record that met the failure, so that record is not lost.
  // The next one follows without a second notice.
  EXPECT_EQ(err, "log file " + log.string() +
                     " cannot be written (Not a directory); logging to standard error from here "
                     "on\n" +
                     Record('b', 60) + Record('c', 10));
}

TEST(RotatingFile, KeepsNewestCountAndCompressesThem) {
  TempDir dir;
  const fs::path log = dir.path() / "driver.log";
  // Keeps two rotated files. Of the five records, e stays in the live log, c and d are kept, and a
  // and b are deleted.
  RotatingFile f(RotationOptions{log, kMB, 2, 0});
  // Each record fills a file, so every write after the first rotates.
  for (char c : std::string("abcde")) f.Write(Record(c, kMB - 100));
  f.WaitIdle();
  EXPECT_EQ(ReadFile(log), Record('e', kMB - 100));
  auto rotated = Rotated(dir.path());
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_EQ(rotated[0].extension(), ".gz");
  EXPECT_EQ(rotated[1].extension(), ".gz");
  EXPECT_EQ(Gunzip(rotated[0]), Record('c', kMB - 100));
  EXPECT_EQ(Gunzip(rotated[1]), Record('d', kMB - 100));
}

TEST(RotatingFile, CleanUpByAgeAndCount) {
  TempDir dir;
  const fs::path log = dir.path() / "driver.log";
  auto touch = [&](const std::string& name, const std::string& body = "x\n") {
    std::ofstream(dir.path() / name, std::ios::binary) << body;
  };
  touch("driver.log");
  touch("driver-2024-03-01T00-00-00.000.log");     // newest, plain
  touch("driver-2024-02-28T00-00-00.000.log");     // a file and its compressed copy count once
  touch("driver-2024-02-28T00-00-00.000.log.gz");  //   (an interrupted earlier compression)
  touch("driver-2024-02-20T00-00-00.000.log.gz");  // older than 7 days
  touch("driver-2024-01-01T00-00-00.000.log");     // beyond the count
  touch("other-2000-01-01T00-00-00.000.log");
  touch("driver-notatime.log");
  touch("driver-2024-13-01T00-00-00.000.log");  // no such month
  touch("driver-2024-01-01T00-00-00.000.txt");

  // Seven days before this moment is noon on 24 February, so the file of 28 February stays and
  // that of 20 February goes. The latter is third by count, so only its age removes it.
  auto now = time_point_cast<SysClock::duration>(sys_days{2024y / 3 / 2} + 12h);
  // The time is passed in, so the ages do not depend on the day the test runs.
  logger::detail::CleanRotated(RotationOptions{log, kMB, 3, 7}, now);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // Only names with the log's own prefix, a valid time and its extension are touched; the others
  // stay, however old. The pair of 28 February ends as a single .gz file.
  EXPECT_THAT(names,
              testing::UnorderedElementsAre(
                  "driver.log", "driver-2024-03-01T00-00-00.000.log.gz",
                  "driver-2024-02-28T00-00-00.000.log.gz", "other-2000-01-01T00-00-00.000.log",
                  "driver-notatime.log", "driver-2024-13-01T00-00-00.000.log",
                  "driver-2024-01-01T00-00-00.000.txt"));
  EXPECT_EQ(Gunzip(dir.path() / "driver-2024-03-01T00-00-00.000.log.gz"), "x\n");
  EXPECT_EQ(Gunzip(dir.path() / "driver-2024-02-28T00-00-00.000.log.gz"), "x\n");
}

TEST(RotatingFile, QuickRotationsKeepEveryFile) {
  TempDir dir;
  const fs::path log = dir.path() / "driver.log";
  RotatingFile f(RotationOptions{log, 1000, 0, 0});
  // Many rotations within one millisecond must not overwrite each other.
  for (int i = 0; i < 20; ++i) f.Write(Record(static_cast<char>('a' + i), 1000));
  f.WaitIdle();
  auto rotated = Rotated(dir.path());
  // Each record fills the 1000 bytes alone, so 20 writes make 19 rotations and the last record
  // stays in the live log.
  ASSERT_EQ(rotated.size(), 19u);
  for (int i = 0; i < 19; ++i) {
    // Name order must equal write order, so a clash of time stamps has to be settled with a later
    // name, not an arbitrary one.
    EXPECT_EQ(Gunzip(rotated[i]), Record(static_cast<char>('a' + i), 1000)) << rotated[i];
  }
}
